#!/usr/bin/env bash
# A scan through the program's path (the window's plugins, the engine facade,
# bridge, engine and ov-worker, events polled as the window polls them)
# beside the engine alone and `ov-worker --benchmark` alone, interleaved on
# the same seeded tree, at each size: median wall and CPU time, peak memory,
# and the ratios the scan is judged by; the engine's and the program's peak
# memory each apart from their worker's.
#
# Usage: program_scan.sh [SIZES] [ROUNDS]   (defaults: "10000 30000 100000", 3 rounds)
# BUILD names the build folder (default: build-release, configured Release
# here); FULL, a list of sizes, also runs the program at those sizes with every
# findings refresh reading all the job's findings (as before the changes
# call); LIMIT caps each program run in seconds (default 900), FULL_LIMIT the
# full-refresh runs (default LIMIT);
# CPUS pins every run (taskset -c); JOBS limits the build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
BUILD="${BUILD:-$ROOT/build-release}"
sizes="${1:-10000 30000 100000}"
rounds="${2:-3}"
limit="${LIMIT:-900}"
full_limit="${FULL_LIMIT:-$limit}"
work="$(mktemp -d /tmp/tw-program-scan-XXXXXX)"
trap 'rm -rf "$work"' EXIT

if [[ ! -f "$BUILD/build.ninja" ]]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD" ${JOBS:+-j"$JOBS"} --target ov-worker ov_engine_scan_bench tarnwell_program_scan_bench >/dev/null
worker="$BUILD/engine/scan-worker/ov-worker"
engine="$BUILD/engine/ov-ffi/scan-jobs/ov_engine_scan_bench"
program="$BUILD/native/app/bench/program-scan.app/Contents/MacOS/tarnwell_program_scan_bench"
pin=()
[[ -n "${CPUS:-}" ]] && pin=(taskset -c "$CPUS")

# one line per run: "<name> <files> <wall s> <cpu s, children included> <peak KiB> [key=value...]"
measure() {
    local name="$1" files="$2" cap="$limit"
    shift 2
    [[ "$name" == program_full ]] && cap="$full_limit"
    local status=0
    /usr/bin/time -o "$work/time" -f "%e %U %S %M" timeout "$cap" "$@" >"$work/out" 2>/dev/null || status=$?
    local wall user sys peak
    read -r wall user sys peak < <(tail -n 1 "$work/time")
    [[ $status -ne 0 ]] && wall=">$wall"
    echo "$name $files $wall $(echo "$user + $sys" | bc) $peak $(grep -o '[a-z_]*=[^ ]*' "$work/out" | tr '\n' ' ')" |
        tee -a "$work/results" >&2
}

for files in $sizes; do
    rm -rf "$work/tree" "$work/home"
    python3 "$ROOT/engine/ov-scan/bench/make_tree.py" "$work/tree" "$files" >/dev/null
    mkdir -p "$work/home"
    "$worker" --benchmark "$work/tree" >/dev/null 2>&1  # warm the page cache
    for ((round = 1; round <= rounds; round++)); do
        measure worker "$files" "${pin[@]}" "$worker" --benchmark "$work/tree"
        rm -rf "$work/db" && mkdir -m 700 "$work/db"
        measure engine "$files" "${pin[@]}" "$engine" "$work/db/engine.sqlite" "$worker" "$work/home" "$work/tree"
        rm -rf "$work/db" && mkdir -m 700 "$work/db"
        measure program "$files" env HOME="$work/home" "${pin[@]}" "$program" "$work/db/engine-v1.sqlite" \
            "$work/home" "$work/tree"
        if [[ " ${FULL:-} " == *" $files "* ]]; then
            rm -rf "$work/db" && mkdir -m 700 "$work/db"
            measure program_full "$files" env HOME="$work/home" "${pin[@]}" "$program" "$work/db/engine-v1.sqlite" \
                "$work/home" "$work/tree" --full-refresh
        fi
    done
done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%.2f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# a column of a figure at a size; a run cut off by LIMIT counts as LIMIT
figure() { awk -v n="$1" -v f="$2" -v c="$3" '$1 == n && $2 == f { v = $c; sub(">", "", v); print v }' "$work/results" | median; }
keyed() { awk -v n="$1" -v f="$2" -v k="$3" '$1 == n && $2 == f { for (i = 6; i <= NF; i++) if (index($i, k "=") == 1) print substr($i, length(k) + 2) }' "$work/results" | median; }
ratio() { [[ -n "$1" && -n "$2" ]] && echo "scale=2; $1 / $2" | bc || echo "-"; }
cut_off() { grep -q "^$1 $2 >" "$work/results" && echo " (cut off)" || true; }

echo "median of $rounds rounds${CPUS:+, cpus $CPUS}; wall and CPU in seconds, peak RSS in MiB"
printf "%-8s %-13s %9s %9s %9s %10s %s\n" files run wall cpu peak_mib worker_mib note
for files in $sizes; do
    names="worker engine program"
    [[ " ${FULL:-} " == *" $files "* ]] && names="$names program_full"
    for name in $names; do
        peak=$(figure "$name" "$files" 5) worker_peak=""
        # each process's own peak: the engine's or the program's, and the worker it spawned
        if [[ "$name" != worker ]]; then
            peak=$(keyed "$name" "$files" peak_rss_kib)
            worker_peak=$(keyed "$name" "$files" worker_peak_rss_kib)
        fi
        printf "%-8s %-13s %9s %9s %9s %10s %s\n" "$files" "$name" "$(figure "$name" "$files" 3)" "$(figure "$name" "$files" 4)" \
            "$(echo "scale=1; ${peak:-0} / 1024" | bc)" "${worker_peak:+$(echo "scale=1; $worker_peak / 1024" | bc)}" \
            "$(cut_off "$name" "$files")"
    done
    w=$(figure worker "$files" 3) e=$(figure engine "$files" 3) p=$(figure program "$files" 3)
    echo "  $files files: program / engine alone $(ratio "$p" "$e")x; engine / worker $(ratio "$e" "$w")x;" \
        "engine CPU / worker CPU $(ratio "$(figure engine "$files" 4)" "$(figure worker "$files" 4)")x" \
        "(to the job's end, without the read-back of the events: $(ratio "$(keyed engine "$files" scan_cpu_seconds)" "$(figure worker "$files" 4)")x);" \
        "program's own CPU $(keyed program "$files" cpu_s) s"
    [[ " ${FULL:-} " == *" $files "* ]] &&
        echo "  $files files, full refresh: $(ratio "$(figure program_full "$files" 3)" "$e")x the engine alone$(cut_off program_full "$files")"
done
first=$(echo "$sizes" | awk '{ print $1 }') last=$(echo "$sizes" | awk '{ print $NF }')
if [[ "$first" != "$last" ]]; then
    echo "  $last against $first files ($(ratio "$last" "$first")x the files): program $(ratio "$(figure program "$last" 3)" "$(figure program "$first" 3)")x the time," \
        "engine $(ratio "$(figure engine "$last" 3)" "$(figure engine "$first" 3)")x"
fi
