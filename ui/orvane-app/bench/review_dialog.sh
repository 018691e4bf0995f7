#!/usr/bin/env bash
# The cleanup review dialog opened on many selected findings, this tree's
# beside another revision's (the whole tree of that revision, with this
# benchmark added to it), round by round in one run: the time until the
# dialog shows, the window's resident size before, once it shows, at its
# peak, after it closed and once the heap's free pages went back; the floor
# of the same work (collecting the selected findings it is handed); then the
# list scrolled a page at a time, its end, "Show all details" and one item
# dropped. Run by hand.
#
# Usage: review_dialog.sh [COUNTS] [ROUNDS]   (defaults: "2593 35000", 1 round)
# BUILD names this tree's build folder (default: build); BEFORE, the other
# revision (default: main), built in WORK (default: a temporary folder, kept
# when named); FINDINGS, the findings of the scan (default 100000); the other
# revision only opens and closes its dialog above FULL_UP_TO selected items
# (default 5000: its scrolling, details and drops rebuild every entry);
# JOBS limits the builds.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
BEFORE="${BEFORE:-main}"
counts="${1:-2593 35000}"
rounds="${2:-1}"
findings="${FINDINGS:-100000}"
full_up_to="${FULL_UP_TO:-5000}"
if [[ -n "${WORK:-}" ]]; then
    work="$WORK"
    mkdir -p "$work"
else
    work="$(mktemp -d /tmp/tw-review-dialog-XXXXXX)"
    trap 'rm -rf "$work"' EXIT
fi

# This tree's build, and the other revision's tree with the benchmark added.
if [[ ! -f "$BUILD/build.ninja" ]]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" ${JOBS:+-j"$JOBS"} --target orvane_review_dialog_bench >/dev/null
cache() { grep -E "^$1:" "$BUILD/CMakeCache.txt" | cut -d= -f2; }
before_src="$work/before"
if [[ ! -d "$before_src" ]]; then
    mkdir -p "$before_src"
    git -C "$ROOT" archive "$BEFORE" | tar -x -C "$before_src"
fi
for file in review_dialog_bench.cpp bench_controller.hpp frame_figures.hpp; do
    cp "$ROOT/ui/orvane-app/bench/$file" "$before_src/ui/orvane-app/bench/$file"
done
if ! grep -q orvane_review_dialog_bench "$before_src/ui/orvane-app/CMakeLists.txt"; then
    cat >>"$before_src/ui/orvane-app/CMakeLists.txt" <<'EOF'
if(TARNWELL_BUILD_BENCH)
  add_executable(orvane_review_dialog_bench bench/review_dialog_bench.cpp)
  target_link_libraries(orvane_review_dialog_bench PRIVATE orvane_app platform_channel_qt platform_process platform_system)
endif()
EOF
fi
if [[ ! -f "$before_src/build/build.ninja" ]]; then
    # configured as this tree's build, so that the compiler cache serves the files both share
    CCACHE_BASEDIR="$before_src" cmake -S "$before_src" -B "$before_src/build" -G Ninja \
        -DCMAKE_BUILD_TYPE="$(cache CMAKE_BUILD_TYPE)" -DTARNWELL_DEBUG_INFO="$(cache TARNWELL_DEBUG_INFO)" \
        -DTARNWELL_BUILD_BENCH=ON >/dev/null
fi
CCACHE_BASEDIR="$before_src" cmake --build "$before_src/build" ${JOBS:+-j"$JOBS"} --target orvane_review_dialog_bench >/dev/null

key() { grep -oE "(^| )$1=[^ ]*" "$work/out" | cut -d= -f2; }
mib() { [[ -n "${1:-}" ]] && echo "scale=1; $1 / 1024" | bc || echo "-"; }
or_dash() { echo "${1:--}"; }
printf "%-8s %-5s %-8s %9s %9s %10s %9s %9s %10s %11s %s\n" selected round build show_ms floor_ms before_mib \
    shown_mib peak_mib closed_mib trimmed_mib "pages median/p99/max ms, end ms, details ms, drop ms"
for selected in $counts; do
    for ((round = 1; round <= rounds; round++)); do
        for which in before after; do
            if [[ $which == before ]]; then
                program="$before_src/build/ui/orvane-app/orvane_review_dialog_bench"
                mode=$([[ $selected -gt $full_up_to ]] && echo open || echo all)
            else
                program="$BUILD/ui/orvane-app/orvane_review_dialog_bench"
                mode=all
            fi
            status=0
            env -i PATH=/usr/bin:/bin HOME="$work" TMPDIR="$work" XDG_RUNTIME_DIR="$work" LANG=C.UTF-8 \
                QT_QPA_PLATFORM=offscreen "$program" "$selected" "$findings" "$mode" >"$work/out" 2>"$work/err" ||
                status=$?
            if [[ $status -ne 0 ]]; then
                echo "$selected $round $which: failed ($status): $(tail -n 3 "$work/err")" >&2
                continue
            fi
            printf "%-8s %-5s %-8s %9s %9s %10s %9s %9s %10s %11s %s\n" "$selected" "$round" "$which" \
                "$(key show_ms)" "$(key floor_ms)" "$(mib "$(key before_kib)")" "$(mib "$(key shown_kib)")" \
                "$(mib "$(key peak_kib)")" "$(mib "$(key closed_kib)")" "$(mib "$(key trimmed_kib)")" \
                "$(or_dash "$(key page_median_ms)")/$(or_dash "$(key page_p99_ms)")/$(or_dash "$(key page_max_ms)"), $(or_dash "$(key end_ms)"), $(or_dash "$(key details_ms)"), $(or_dash "$(key remove_ms)")"
        done
    done
done
