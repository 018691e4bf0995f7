#!/usr/bin/env bash
# 12-megapixel JPEG and HEIC: decode to 768 and the whole analyser, ms per
# photo and peak resident memory, each mode in its own process; the JPEG's
# reduced-scale decode against a full-size decode then resize.
#
#   tools/bench/vision.sh [build folder (default build)] [runs (default 5)]
set -euo pipefail
build="${1:-build}"
runs="${2:-5}"
bench="$build/native/photo-adapters/ov_apple_vision_bench"
[[ -x "$bench" ]] || { echo "build ov_apple_vision_bench first" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bench" prepare "$work"
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
for file in photo.jpg photo.heic; do
  for mode in read decode768 analyze; do
    "$bench" "$mode" "$work/$file" "$runs"
  done
done
read_line="$("$bench" read "$work/photo.jpg" 1)"
reduced="$("$bench" decode768 "$work/photo.jpg" "$runs")"
full="$("$bench" full768 "$work/photo.jpg" "$runs")"
echo "$full"
floor="$(field peak_rss_kib "$read_line")"
awk -v rt="$(field best_ms "$reduced")" -v ft="$(field best_ms "$full")" \
    -v rm="$(field peak_rss_kib "$reduced")" -v fm="$(field peak_rss_kib "$full")" -v f="$floor" 'BEGIN {
  printf "reduced/full time %.3f (target <= 0.5)\n", rt / ft
  printf "reduced/full peak memory above the file alone %.3f (target <= 0.333); whole-process %.3f\n", (rm - f) / (fm - f), rm / fm
}'
