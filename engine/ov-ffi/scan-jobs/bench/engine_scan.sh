#!/usr/bin/env bash
# An engine scan (worker, line intake, ingestion into the store) against
# `ov-worker --benchmark` alone on the same seeded tree, interleaved with the
# same engine scan on a store on tmpfs, with the median of each figure and
# their ratios; the store's size against the event text it holds and the bytes
# written per batch (/proc/self/io of the engine); the store's syncs (count
# and median cost, from one traced run); then ingestion alone, replaying the
# worker's recorded output into a fresh store.
#
# Usage: engine_scan.sh [FILES] [ROUNDS]      (defaults: 60000 files, 5 rounds)
# BUILD names the build folder (default: build-rel, configured Release here);
# CPUS, when set, pins every run to those processors (taskset -c "$CPUS");
# JOBS, when set, limits the build to that many jobs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../.." && pwd)"
BUILD="${BUILD:-$ROOT/build-rel}"
files="${1:-60000}"
rounds="${2:-5}"
work="$(mktemp -d /tmp/ov-engine-bench-XXXXXX)"
shm="$(mktemp -d /dev/shm/ov-engine-bench-XXXXXX)"
trap 'rm -rf "$work" "$shm"' EXIT

if [[ ! -f "$BUILD/build.ninja" ]]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD" ${JOBS:+-j"$JOBS"} --target ov-worker ov_engine_scan_bench ov_ingest_replay_bench >/dev/null
worker="$BUILD/engine/scan-worker/ov-worker"
engine="$BUILD/engine/ov-ffi/scan-jobs/ov_engine_scan_bench"
replay="$BUILD/engine/ov-ffi/scan-jobs/ov_ingest_replay_bench"
pin=()
[[ -n "${CPUS:-}" ]] && pin=(taskset -c "$CPUS")

python3 "$ROOT/engine/ov-scan/bench/make_tree.py" "$work/tree" "$files" >/dev/null
mkdir -p "$work/home/history"
# warm the page cache so that every run reads the tree the same way
"$worker" --benchmark "$work/tree" >/dev/null 2>&1

# one figure per line: "<name> <wall seconds> <cpu seconds, children included> <peak KiB> [key=value...]"
# (the keys are what the engine itself printed)
measure() {
    local name="$1"
    shift
    local t0 t1 user sys peak
    t0=$(date +%s.%N)
    /usr/bin/time -o "$work/time" -f "%U %S %M" "$@" >"$work/out" 2>/dev/null
    t1=$(date +%s.%N)
    read -r user sys peak <"$work/time"
    echo "$name $(echo "$t1 - $t0" | bc) $(echo "$user + $sys" | bc) $peak $(grep -o '[a-z_]*=[^ ]*' "$work/out" | tr '\n' ' ')"
}

results="$work/results"
for ((round = 1; round <= rounds; round++)); do
    measure worker "${pin[@]}" "$worker" --benchmark "$work/tree" >>"$results"
    measure worker_pipe "${pin[@]}" sh -c "'$worker' --benchmark '$work/tree' | cat >/dev/null" >>"$results"
    rm -rf "$work/db" && mkdir -m 700 "$work/db"
    measure engine "${pin[@]}" "$engine" "$work/db/engine.sqlite" "$worker" "$work/home" "$work/tree" >>"$results"
    rm -rf "$shm/db" && mkdir -m 700 "$shm/db"
    measure engine_tmpfs "${pin[@]}" "$engine" "$shm/db/engine.sqlite" "$worker" "$work/home" "$work/tree" \
        >>"$results"
done
rm -rf "$shm/db"
# the syncs of one engine scan on disk: their count and median cost (only the
# traced calls stop the engine, so the trace does not slow every write)
rm -rf "$work/db" && mkdir -m 700 "$work/db"
strace -f -qq -T --seccomp-bpf -e trace=fsync,fdatasync -o "$work/syncs" "$engine" "$work/db/engine.sqlite" "$worker" \
    "$work/home" "$work/tree" >/dev/null 2>&1 || true
"$worker" --benchmark "$work/tree" >"$work/lines" 2>/dev/null
for ((round = 1; round <= rounds; round++)); do
    rm -rf "$work/db" && mkdir -m 700 "$work/db"
    measure ingest_replay "${pin[@]}" "$replay" "$work/db/engine.sqlite" "$work/lines" "$work/tree" "$work/home" \
        >>"$results"
done

median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.2f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
figure() { awk -v n="$1" -v c="$2" '$1 == n { print $c }' "$results" | median; }
echo "tree: $files files, $(du -sh "$work/tree" | cut -f1), $(wc -l <"$work/lines") event lines; $rounds rounds${CPUS:+, cpus $CPUS}"
printf "%-14s %10s %10s %12s\n" figure wall_s cpu_s peak_kib
for name in worker worker_pipe engine engine_tmpfs ingest_replay; do
    printf "%-14s %10s %10s %12.0f\n" "$name" "$(figure "$name" 2)" "$(figure "$name" 3)" "$(figure "$name" 4)"
done
echo "engine / worker alone (wall): $(echo "scale=2; $(figure engine 2) / $(figure worker 2)" | bc)x" \
    "(through a pipe: $(echo "scale=2; $(figure engine 2) / $(figure worker_pipe 2)" | bc)x)"
echo "engine on tmpfs / worker alone (wall): $(echo "scale=2; $(figure engine_tmpfs 2) / $(figure worker 2)" | bc)x;" \
    "engine CPU / worker CPU: $(echo "scale=2; $(figure engine 3) / $(figure worker 3)" | bc)x"
# a key=value figure of the engine's own line
keyed() { awk -v n="$1" -v k="$2" '$1 == n { for (i = 5; i <= NF; i++) if (index($i, k "=") == 1) print substr($i, length(k) + 2) }' "$results" | median; }
# the process figure holds the read-back of every event after the job ends;
# the scan's own CPU stops at the job's end
echo "engine scan CPU (to the job's end) / worker CPU: $(echo "scale=2; $(keyed engine scan_cpu_seconds) / $(figure worker 3)" | bc)x" \
    "($(keyed engine scan_cpu_seconds) s of the process's $(figure engine 3) s)"
lines=$(wc -l <"$work/lines")
batches=$(((lines + 127) / 128))
store=$(keyed engine store_bytes)
text=$(keyed engine event_bytes)
echo "store: $(echo "scale=1; $store / 1048576" | bc) MiB for $(echo "scale=1; $text / 1048576" | bc) MiB of event text" \
    "($(echo "scale=2; $store / $text" | bc)x); written to storage: $(echo "scale=1; $(keyed engine write_bytes) / 1048576" | bc) MiB" \
    "($(echo "scale=2; $(keyed engine write_bytes) / $store" | bc)x the store)"
echo "per batch of 128 events (~$batches batches): $(echo "$(keyed engine write_bytes) / $batches" | bc) bytes to storage," \
    "$(echo "$(keyed engine wchar) / $batches" | bc) bytes through write calls on disk," \
    "$(echo "$(keyed engine_tmpfs wchar) / $batches" | bc) on tmpfs"
syncs=$(grep -c 'sync(' "$work/syncs" || true)
if [[ "$syncs" -gt 0 ]]; then
    cost=$(grep -o '<[0-9.]*>' "$work/syncs" | tr -d '<>' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    echo "syncs on disk: $syncs, median $(echo "$cost * 1000" | bc) ms each: $(echo "scale=2; $syncs * $cost" | bc) s" \
        "of the engine's $(figure engine 2) s"
fi
