#!/usr/bin/env bash
# Engine scan (worker + ingestion into the store) against ov-worker's
# benchmark mode alone, on the same synthetic tree. Usage: engine_scan.sh [FILES]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../.." && pwd)"
BUILD="${BUILD:-$ROOT/build-rel}"
files="${1:-200000}"
work="$(mktemp -d /tmp/ov-engine-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target ov-worker ov_engine_scan_bench >/dev/null
python3 "$ROOT/engine/ov-scan/bench/make_tree.py" "$work/tree" "$files" >/dev/null
mkdir -p "$work/home" "$work/db"
worker="$BUILD/engine/scan-worker/ov-worker"
# warm the page cache once so both runs read the same way
"$worker" --benchmark "$work/tree" >/dev/null 2>&1 || true
t0=$(date +%s.%N)
/usr/bin/time -f "worker_peak_rss_kib=%M" "$worker" --benchmark "$work/tree" >/dev/null 2>"$work/worker.err"
t1=$(date +%s.%N)
worker_s=$(echo "$t1 - $t0" | bc)
tail -n 2 "$work/worker.err"
engine_line=$("$BUILD/engine/ov-ffi/runtime/ov_engine_scan_bench" "$work/db/engine.sqlite" "$worker" "$work/home" "$work/tree")
echo "$engine_line"
engine_s=$(echo "$engine_line" | sed -E 's/.*seconds=([0-9.]+).*/\1/')
echo "worker_alone_seconds=$worker_s engine_scan_seconds=$engine_s ratio=$(echo "scale=2; $engine_s / $worker_s" | bc)"
