#!/usr/bin/env bash
# A cleanup of N exact-duplicate copies on the engine's move road, one run
# per build and size: a tree of duplicate groups in a home's Documents folder
# (one copy in most groups, two in every fourth, 4 KiB each), scanned into a
# fresh database, a plan of every copy of each group but its first, each copy
# moved as the native side moves it, then the restore plan and every copy
# moved back; beside it, in the same process and on the same files, the
# floor of the same moves out and back: a no-replace rename with one fsync
# of its destination folder, and one with a durable SQLite receipt under the
# store's settings. Prints each phase in seconds, the time per item, the whole
# over each floor, and the growth of the time per item from the smallest size.
#
# Usage: cleanup_road.sh AFTER_BUILD [COUNTS] [BEFORE_BUILD]
#   AFTER_BUILD and BEFORE_BUILD: Release build folders (their
#   ov_cleanup_road_bench and ov-worker). COUNTS defaults to
#   "500 2000 8000 20000". BEFORE_MOVED ("20000=50 ...") moves only the first
#   copies of those sizes with the before build (its 20,000 take hours); the
#   floor is then of as many moves. CPUS pins every run (taskset -c "$CPUS");
#   TMPDIR picks the disk. RESULTS=FILE prints the tables of an earlier run's
#   lines ("<build> cleanup_road key=value ...", as each run printed them)
#   and runs nothing.
set -euo pipefail
after="$1"
counts="${2:-500 2000 8000 20000}"
before="${3:-}"
work="$(mktemp -d "${TMPDIR:-/tmp}/ov-cleanup-road-XXXXXX")"
trap 'rm -rf "$work"' EXIT
pin=()
[[ -n "${CPUS:-}" ]] && pin=(taskset -c "$CPUS")
bench=engine/ov-ffi/runtime/ov_cleanup_road_bench
builds=(after)
[[ -n "$before" ]] && builds=(before after)
declare -A build_of=([before]="$before" [after]="$after")
declare -A limit_of=()
for pair in ${BEFORE_MOVED:-}; do limit_of["${pair%%=*}"]="${pair#*=}"; done
for b in "${builds[@]}"; do
    [[ -n "${RESULTS:-}" ]] && break
    for program in "${build_of[$b]}/$bench" "${build_of[$b]}/engine/scan-worker/ov-worker"; do
        [[ -x "$program" ]] || { echo "missing $program" >&2; exit 2; }
    done
done

results="$work/results"
: >"$results"
[[ -n "${RESULTS:-}" ]] && grep -E '^[a-z]+ cleanup_road ' "$RESULTS" >"$results" && counts=""
home="$work/home/user"
for copies in $counts; do
    for b in "${builds[@]}"; do
        rm -rf "$work/home" "$work/db" && mkdir -p -m 700 "$home/.Trash" "$work/db"
        python3 - "$home/Documents/tree" "$copies" <<'EOF'
import hashlib, os, sys
root, copies = sys.argv[1], int(sys.argv[2])
group = made = 0
while made < copies:
    extra = 2 if group % 4 == 3 else 1
    extra = min(extra, copies - made)
    body = hashlib.sha256(str(group).encode()).digest() * 128
    folder = os.path.join(root, f"g{group // 100:04d}")
    for i in range(extra + 1):
        sub = os.path.join(folder, "kept" if i == 0 else f"copies{i}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"f{group:06d}.bin"), "wb") as f:
            f.write(body)
    made += extra
    group += 1
EOF
        limit=()
        [[ $b == before && -n "${limit_of[$copies]:-}" ]] && limit=("${limit_of[$copies]}")
        line="$("${pin[@]}" "${build_of[$b]}/$bench" "$work/db/engine.sqlite" \
            "${build_of[$b]}/engine/scan-worker/ov-worker" "$home" "$home/Documents/tree" "${limit[@]}")"
        echo "$b $line" | tee -a "$results" >&2
    done
done
rm -rf "$work/home"

echo
echo "copies, seconds per phase; per item = (plan + moves + restore plan + restore) / moved, or moves / moved"
echo "when only the first copies were moved (and not restored);"
echo "floors = the same moves out and back (2 per item) with one fsync, or one durable receipt, each"
printf "%-7s %7s %7s %8s %9s %8s %9s %8s %9s %10s %9s %9s %8s %8s\n" build copies moved plan moves willMove \
    rest_plan restore total ms/item fsync_fl rcpt_fl ÷fsync ÷rcpt
awk '
function v(k,   i) { for (i = 3; i <= NF; i++) if (index($i, k "=") == 1) return substr($i, length(k) + 2) + 0; return 0 }
{
    total = v("plan_seconds") + v("moves_seconds") + v("restore_plan_seconds") + v("restore_seconds")
    partial = v("moved") < v("copies")
    # a run that moved only its first copies: the time per move alone, and no floor of the whole
    per = partial ? 1000 * v("moves_seconds") / v("moved") : 1000 * total / v("moved")
    key = $1
    if (!(key in first)) { first[key] = per; firstn[key] = v("copies") }
    ratios = partial ? sprintf("%8s %8s", "-", "-") : sprintf("%7.1f× %7.1f×", total / v("floor_fsync_seconds"),
        total / v("floor_receipt_seconds"))
    printf "%-7s %7d %7d %8.2f %9.2f %8.2f %9.2f %8.2f %9.2f %10.2f %9.2f %9.2f %s\n", $1, v("copies"), v("moved"),
        v("plan_seconds"), v("moves_seconds"), v("will_move_seconds"), v("restore_plan_seconds"), v("restore_seconds"),
        partial ? v("moves_seconds") : total, per, v("floor_fsync_seconds"), v("floor_receipt_seconds"), ratios
    growth[NR] = sprintf("%s %d: %.2f× the time per item at %d, %.2f× at %d", $1, v("copies"), per / first[key],
        firstn[key], per / (key in last ? last[key] : per), key in lastn ? lastn[key] : v("copies"))
    last[key] = per
    lastn[key] = v("copies")
}
END { print ""; for (i = 1; i <= NR; i++) print growth[i] }' "$results"
echo
echo "steps of the moves (seconds): owners, validate, willMove, rename, didMove | validate, willRestore, rename, didRestore"
awk '
function v(k,   i) { for (i = 3; i <= NF; i++) if (index($i, k "=") == 1) return substr($i, length(k) + 2) + 0; return 0 }
{ printf "%-7s %7d  %7.2f %7.2f %8.2f %7.2f %7.2f | %7.2f %7.2f %7.2f %7.2f\n", $1, v("copies"), v("owners_seconds"),
    v("validate_seconds"), v("will_move_seconds"), v("rename_seconds"), v("did_move_seconds"),
    v("restore_validate_seconds"), v("will_restore_seconds"), v("restore_rename_seconds"), v("did_restore_seconds") }' \
    "$results"
