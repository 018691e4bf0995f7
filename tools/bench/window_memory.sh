#!/usr/bin/env bash
# The whole program's memory through a scan: the real window on the offscreen
# platform scans a seeded home (memory_tree.py) and shows its findings; per
# size, the resident size of the program alone (not its workers) before the
# scan, at its peak, once the findings show and settled, the findings and the
# settled growth per finding. Run by hand.
#
# Usage: window_memory.sh [SIZES] [ROUNDS]   (defaults: "10000 100000", 1 round)
# BUILD names the build folder (default: build-release, configured Release
# here); OTHER, a second build folder, runs beside it on the same home, round
# by round, so two trees compare in one run; SETTLE is the seconds the window
# idles before its settled size (default 5); JOBS limits the build. Then the
# review table is scrolled to its end a page at a time, each page painted
# (a build whose benchmark does not scroll leaves those columns empty).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD:-$ROOT/build-release}"
sizes="${1:-10000 100000}"
rounds="${2:-1}"
work="$(mktemp -d /tmp/tw-window-memory-XXXXXX)"
trap 'rm -rf "$work"' EXIT

builds=("$BUILD")
[[ -n "${OTHER:-}" ]] && builds+=("$OTHER")
for build in "${builds[@]}"; do
    if [[ ! -f "$build/build.ninja" ]]; then
        cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
    cmake --build "$build" ${JOBS:+-j"$JOBS"} --target tarnwell_window_memory_bench >/dev/null
done
program() { echo "$1/native/app/bench/window-memory.app/Contents/MacOS/tarnwell_window_memory_bench"; }

key() { grep -oE "(^| )$1=[^ ]*" "$work/out" | cut -d= -f2; }
mib() { echo "scale=1; ${1:-0} / 1024" | bc; }
printf "%-7s %-5s %-30s %8s %9s %9s %9s %9s %8s %8s %8s %s\n" files round build findings before_mib peak_mib \
    shown_mib settled_mib B/find seconds skipped "scroll: pages, last row, median/p99/max ms"
for files in $sizes; do
    rm -rf "$work/seed"
    python3 "$ROOT/tools/bench/memory_tree.py" "$work/seed" "$files" >/dev/null
    for ((round = 1; round <= rounds; round++)); do
        for build in "${builds[@]}"; do
            # a fresh copy of the seeded home: no database, Trash or preferences from the last run
            rm -rf "$work/home" && cp -a "$work/seed" "$work/home"
            status=0
            env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
                XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache" \
                XDG_RUNTIME_DIR="$work" LANGUAGE=en_US:en LANG=C.UTF-8 QT_QPA_PLATFORM=offscreen \
                "$(program "$build")" "${SETTLE:-5}" >"$work/out" 2>"$work/err" || status=$?
            if [[ $status -ne 0 ]]; then
                echo "$files $round $build: failed ($status): $(tail -n 3 "$work/err")" >&2
                continue
            fi
            printf "%-7s %-5s %-30s %8s %9s %9s %9s %9s %8s %8s %8s %s\n" "$files" "$round" "${build#"$ROOT"/}" \
                "$(key findings)" "$(mib "$(key before_kib)")" "$(mib "$(key peak_kib)")" \
                "$(mib "$(key shown_kib)")" "$(mib "$(key settled_kib)")" "$(key bytes_per_finding)" "$(key seconds)" \
                "$(key coverage_issues)" "$(key scroll_pages) $(key scroll_last_row) $(key scroll_median_ms)/$(key scroll_p99_ms)/$(key scroll_max_ms)"
        done
    done
done
