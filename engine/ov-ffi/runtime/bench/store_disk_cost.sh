#!/usr/bin/env bash
# What a scan costs the disk, an earlier build against this one in one run:
# for each tree size, interleaved rounds of one engine scan into a fresh
# database with each build (and, with PAGE_SIZES, this build on a database
# file made beforehand with each of those page sizes), then the preparation
# of a cleanup of the scan's first 20,000 findings, its completion (every
# copy moved into the Trash with its receipts) and its full restore (this
# build only). Prints the medians per scanned file: the database's bytes and
# the bytes the engine wrote to storage, the scan's wall and CPU seconds (the
# engine and its worker), the preparation's seconds and the load average at
# each run's start; then, per step, how far the database and its journal
# together grew at their largest over their size when the step began, and the
# bytes handed to them (what the free-space reserve must hold); then the share
# of each table and index in the last round's file (dbstat,
# read with Python's sqlite3 module). The tree lies in the home's Documents
# folder, as deep as a real one: every snapshot and finding carries the
# chain of its parents up to "/", which adds to each scanned file's bytes.
#
# Usage: store_disk_cost.sh BEFORE_BUILD AFTER_BUILD [FILE_COUNTS] [ROUNDS]
#   BEFORE_BUILD: a Release build folder of the earlier tree (its
#   ov_engine_scan_bench and ov-worker); AFTER_BUILD: this tree's (its
#   ov_store_disk_bench and ov-worker). FILE_COUNTS defaults to
#   "20000 100000", ROUNDS to 3. PAGE_SIZES (for example
#   "4096 8192 16384 32768 65536") adds the page-size sweep; EXTRA_BUILDS
#   ("name=BUILD ...") adds runs of other builds' ov_store_disk_bench, such as
#   one with a setting changed to measure what it costs; CLEANUP_ENTRIES
#   (default 20000) bounds the cleanup and MOVED (all of them) how many of its
#   entries are moved and restored (MOVED=0 measures the preparation
#   alone); TREE=home
#   scans the home-shaped tree of tools/bench/memory_tree.py in place of
#   make_tree.py's; REVERSED=1 starts with the
#   order that even rounds take (variants run in the reverse order there, so
#   no variant always runs first); CPUS pins every run (taskset -c "$CPUS");
#   TMPDIR picks the disk. A before build that has ov_store_disk_bench runs
#   it, with the same job as the after build (a longer job id makes every
#   finding and event longer).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../.." && pwd)"
before="$1"
after="$2"
counts="${3:-20000 100000}"
rounds="${4:-3}"
work="$(mktemp -d "${TMPDIR:-/tmp}/ov-disk-cost-XXXXXX")"
trap 'rm -rf "$work"' EXIT
pin=()
[[ -n "${CPUS:-}" ]] && pin=(taskset -c "$CPUS")
cleanup="${CLEANUP_ENTRIES:-20000}"
disk_bench=engine/ov-ffi/runtime/ov_store_disk_bench
before_args=()
if [[ -x "$before/$disk_bench" ]]; then
    before_bench="$before/$disk_bench"
    before_args=(0 "$cleanup" ${MOVED:+"$MOVED"})
else
    before_bench="$before/engine/ov-ffi/scan-jobs/ov_engine_scan_bench"
fi
after_bench="$after/$disk_bench"
declare -A build_of=([before]="$before" [after]="$after")
variants=(before after)
for size in ${PAGE_SIZES:-}; do
    variants+=("page-$size")
    build_of["page-$size"]="$after"
done
for extra in ${EXTRA_BUILDS:-}; do
    variants+=("${extra%%=*}")
    build_of["${extra%%=*}"]="${extra#*=}"
done
for variant in "${variants[@]}"; do
    for program in "${build_of[$variant]}/engine/scan-worker/ov-worker" \
        "$([[ $variant == before ]] && echo "$before_bench" || echo "${build_of[$variant]}/$disk_bench")"; do
        [[ -x "$program" ]] || { echo "missing $program" >&2; exit 2; }
    done
done

# one line per run: "<variant> <files> key=value..." (the keys the program printed)
results="$work/results"
run() {
    local variant="$1" files="$2"
    shift 2
    rm -rf "$work/db-$variant" && mkdir -m 700 "$work/db-$variant"
    local figures page load
    load="$(cut -d' ' -f1 /proc/loadavg)"
    figures="$("${pin[@]}" "$@" | grep -o '[a-z_]*=[^ ]*' | tr '\n' ' ')"
    # the page size in the file's header (bytes 16 and 17; 1 stands for 65536)
    page="$(od -An -j16 -N2 -tu1 "$work/db-$variant/engine.sqlite" | awk '{ s = $1 * 256 + $2; print s == 1 ? 65536 : s }')"
    echo "$variant $files file_page_size=$page load=$load $figures" >>"$results"
}

home="$work/home/user"
tree="$home/Documents"
for files in $counts; do
    rm -rf "$work/home" && mkdir -p -m 700 "$home" "$home/.Trash"
    if [[ "${TREE:-}" == home ]]; then
        python3 "$ROOT/tools/bench/memory_tree.py" "$home" "$files" >/dev/null
        tree="$home/Documents/tree"
    else
        tree="$home/Documents"
        python3 "$ROOT/engine/ov-scan/bench/make_tree.py" "$tree" "$files" >/dev/null
    fi
    "$after/engine/scan-worker/ov-worker" --benchmark "$tree" >/dev/null 2>&1  # warm the page cache
    for ((round = 1; round <= rounds; round++)); do
        order=("${variants[@]}")
        if (((round + ${REVERSED:-0}) % 2 == 0)); then
            order=()
            for ((i = ${#variants[@]} - 1; i >= 0; i--)); do order+=("${variants[i]}"); done
        fi
        for variant in "${order[@]}"; do
            build="${build_of[$variant]}"
            db="$work/db-$variant/engine.sqlite"
            case "$variant" in
            before) run before "$files" "$before_bench" "$db" "$build/engine/scan-worker/ov-worker" "$home" "$tree" \
                "${before_args[@]}" ;;
            page-*) run "$variant" "$files" "$after_bench" "$db" "$build/engine/scan-worker/ov-worker" "$home" "$tree" \
                "${variant#page-}" "$cleanup" ${MOVED:+"$MOVED"} ;;
            *) run "$variant" "$files" "$build/$disk_bench" "$db" "$build/engine/scan-worker/ov-worker" "$home" "$tree" \
                0 "$cleanup" ${MOVED:+"$MOVED"} ;;
            esac
        done
    done
    # the share of each table and index in the last round's files
    for db in "$work"/db-*/engine.sqlite; do
        variant="$(basename "$(dirname "$db")")"
        python3 - "$db" "${variant#db-}" "$files" <<'EOF'
import sqlite3, sys
path, variant, files = sys.argv[1], sys.argv[2], int(sys.argv[3])
db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
page = db.execute("PRAGMA page_size").fetchone()[0]
rows = db.execute("SELECT name, count(*), sum(pgsize), sum(unused), sum(payload) FROM dbstat GROUP BY name "
                  "ORDER BY sum(pgsize) DESC").fetchall()
total = sum(r[2] for r in rows)
print(f"{variant}, {files} files, {page}-byte pages, {total / 1048576:.1f} MiB in tables and indexes:")
print(f"  {'table or index':<34} {'pages':>8} {'MiB':>8} {'share':>6} {'unused':>7} {'bytes/file':>10}")
for name, pages, size, unused, payload in rows:
    print(f"  {name:<34} {pages:>8} {size / 1048576:>8.1f} {100 * size / total:>5.1f}% {100 * unused / size:>6.1f}% "
          f"{size / files:>10.0f}")
EOF
    done
    rm -rf "$work/home"
done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%.3f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
keyed() {
    awk -v n="$1" -v f="$2" -v k="$3" '$1 == n && $2 == f { for (i = 3; i <= NF; i++) if (index($i, k "=") == 1) print substr($i, length(k) + 2) }' \
        "$results" | median
}
echo
echo "runs:"
cat "$results"
echo
echo "medians of $rounds rounds${CPUS:+, cpus $CPUS}; bytes per scanned file"
printf "%-11s %7s %6s %10s %12s %9s %9s %10s %12s %5s\n" variant files page db_b/file written_b/file scan_s \
    scan_cpu_s cleanup_s cleanup_written_b load
for files in $counts; do
    for variant in "${variants[@]}"; do
        store=$(keyed "$variant" "$files" store_bytes)
        written=$(keyed "$variant" "$files" scan_write_bytes)
        [[ -z "$written" ]] && written=$(keyed "$variant" "$files" write_bytes)
        seconds=$(keyed "$variant" "$files" scan_seconds)
        [[ -z "$seconds" ]] && seconds=$(keyed "$variant" "$files" seconds)
        page=$(keyed "$variant" "$files" file_page_size)
        printf "%-11s %7s %6.0f %10.0f %12.0f %9.2f %9.2f %10s %12s %5.2f\n" "$variant" "$files" "$page" \
            "$(echo "$store / $files" | bc -l)" "$(echo "$written / $files" | bc -l)" "$seconds" \
            "$(keyed "$variant" "$files" scan_cpu_seconds)" "$(keyed "$variant" "$files" cleanup_seconds)" \
            "$(keyed "$variant" "$files" cleanup_write_bytes)" "$(keyed "$variant" "$files" load)"
    done
done

# the room each step needs: MiB the database and its journal grew at their
# largest over their total when the step began, the journal counted from
# empty as when the engine has just opened the database (it keeps its
# largest size while open), then MiB handed to them; batch = the scan's
# largest transaction, end = its last two (the last batch and the final
# event with the status change)
mib() { [[ -z "$1" ]] && echo "-" || echo "scale=2; $1 / 1048576" | bc -l; }
echo
echo "medians of $rounds rounds; MiB of database and journal at their peak over the step's start (and written)"
printf "%-11s %7s %6s %7s %7s %15s %15s %15s %15s %9s\n" variant files page batch end cleanup_plan receipts \
    restore_plan restore all_four
for files in $counts; do
    for variant in after $(for s in ${PAGE_SIZES:-}; do echo "page-$s"; done); do
        # a build whose bench gives no such figures leaves them empty
        last=$(keyed "$variant" "$files" scan_last_transaction_bytes | cut -d. -f1)
        previous=$(keyed "$variant" "$files" scan_previous_transaction_bytes | cut -d. -f1)
        end=""
        [[ -n "$last$previous" ]] && end=$((${last:-0} + ${previous:-0}))
        step() {
            printf "%6s (%6s)" "$(mib "$(keyed "$variant" "$files" "${1}_cold_peak_growth_bytes")")" \
                "$(mib "$(keyed "$variant" "$files" "${1}_vfs_write_bytes")")"
        }
        printf "%-11s %7s %6.0f %7s %7s %15s %15s %15s %15s %9s\n" "$variant" "$files" \
            "$(keyed "$variant" "$files" file_page_size)" \
            "$(mib "$(keyed "$variant" "$files" scan_transaction_cold_peak_bytes)")" "$(mib "$end")" \
            "$(step cleanup)" "$(step receipts)" "$(step restore_plan)" "$(step restore)" \
            "$(mib "$(keyed "$variant" "$files" cleanup_to_restore_cold_peak_growth_bytes)")"
    done
done
