#!/usr/bin/env bash
# The media checks beside their peers on the same files, same run: the digest
# against `openssl dgst -sha256`, the full decode against
# `ffmpeg -v error -i clip -f null -`. Medians of interleaved rounds.
#   tools/bench/media_peers.sh [build-dir] [hash-GiB] [clip-seconds] [rounds]
set -euo pipefail
build="${1:-build}"
gib="${2:-4}"
clip_seconds="${3:-600}"
rounds="${4:-3}"
bench="$build/native/media/ov_media_bench"
[[ -x "$bench" ]] || { echo "build ov_media_bench first" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

head -c "$((gib * 1024 * 1024 * 1024))" /dev/urandom > "$work/data.bin"
ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=$clip_seconds" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$clip_seconds" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest "$work/clip.mp4"

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

ours_hash=() peer_hash=() ours_decode=() peer_decode=() cancel=()
for ((i = 0; i < rounds; i++)); do
  line="$("$bench" hash "$work/data.bin")"
  ours_hash+=("$(sed 's/.*"seconds":\([0-9.]*\).*/\1/' <<<"$line")")
  cancel+=("$(sed 's/.*"cancelSeconds":\([-0-9.]*\).*/\1/' <<<"$line")")
  peer_hash+=("$(seconds openssl dgst -sha256 "$work/data.bin")")
  ours_decode+=("$(seconds "$bench" decode "$work/clip.mp4")")
  peer_decode+=("$(seconds ffmpeg -v error -i "$work/clip.mp4" -f null -)")
done
oh=$(printf '%s\n' "${ours_hash[@]}" | median); ph=$(printf '%s\n' "${peer_hash[@]}" | median)
od=$(printf '%s\n' "${ours_decode[@]}" | median); pd=$(printf '%s\n' "${peer_decode[@]}" | median)
oc=$(printf '%s\n' "${cancel[@]}" | median)
echo "hash ${gib} GiB: ours ${oh}s, openssl ${ph}s, speed ratio $(echo "$ph / $oh" | bc -l | cut -c1-5) (target >= 0.95); cancel to Cancelled ${oc}s"
echo "decode ${clip_seconds}s 1080p: ours ${od}s, ffmpeg ${pd}s, time ratio $(echo "$od / $pd" | bc -l | cut -c1-5) (target <= 1.1)"
