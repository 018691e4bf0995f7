#!/usr/bin/env bash
# One whole compression job beside ffmpeg doing the same encode and full
# decode, same run: the job runs through tools that log their arguments, then
# those very invocations are replayed on the system's ffmpeg. Medians of
# interleaved rounds.
#   tools/bench/compress_peers.sh [build-dir] [clip-seconds] [rounds]
set -euo pipefail
build="${1:-build}"
clip_seconds="${2:-60}"
rounds="${3:-1}"
bench="$build/native/media/ov_media_bench"
[[ -x "$bench" ]] || { echo "build ov_media_bench first" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=$clip_seconds" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$clip_seconds" \
  -c:v libx264 -preset veryfast -crf 16 -pix_fmt yuv420p -c:a aac -shortest "$work/clip.mp4"

mkdir -p "$work/tools"
for tool in ffmpeg ffprobe; do
  cat > "$work/tools/$tool" <<SCRIPT
#!/bin/sh
printf '%s\0' "\$@" > "$work/log.\$\$.$tool"
exec /usr/bin/$tool "\$@"
SCRIPT
  chmod 755 "$work/tools/$tool"
done

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Replays one logged ffmpeg call; an encode writes to a fresh file of its own.
replay() {
  local -a args
  mapfile -d '' args < "$1"
  local last=$((${#args[@]} - 1))
  if [[ "${args[$last]}" == file:* ]]; then args[$last]="file:$work/peer.mp4"; rm -f "$work/peer.mp4"; fi
  /usr/bin/ffmpeg "${args[@]}" >/dev/null
}

ours=() peer=()
for ((i = 0; i < rounds; i++)); do
  rm -rf "$work/out" "$work"/log.*
  line="$("$bench" job "$work/clip.mp4" "$work/tools" "$work/out")"
  ours+=("$(sed 's/.*"seconds":\([0-9.]*\).*/\1/' <<<"$line")")
  encode="$(grep -l -- 'comment=Orvane' "$work"/log.*.ffmpeg)"
  decode="$(grep -L -- 'comment=Orvane' "$work"/log.*.ffmpeg)"
  start=$(date +%s.%N)
  replay "$encode"
  replay "$decode"
  end=$(date +%s.%N)
  peer+=("$(echo "$end - $start" | bc -l)")
done
o=$(printf '%s\n' "${ours[@]}" | median); p=$(printf '%s\n' "${peer[@]}" | median)
echo "job on ${clip_seconds}s 1080p: ours ${o}s, ffmpeg encode + decode ${p}s, time ratio $(echo "$o / $p" | bc -l | cut -c1-5) (target <= 1.1)"
