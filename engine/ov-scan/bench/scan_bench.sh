#!/usr/bin/env bash
# Scan benchmark: builds a synthetic tree (make_tree.py), then measures in one
# run, on the same warm tree, the walk against find, the whole duplicate scan
# against rmlint and jdupes (their groups compared for equality), full-hash
# throughput on a 1 GiB file against b3sum, and peak memory. Figures are
# ratios; nothing here is a pass/fail timing.
#
#   engine/ov-scan/bench/scan_bench.sh [BUILD_DIR] [WORK_DIR] [FILES]
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="${1:-$HERE/../../../build}"
WORK="${2:-/tmp/tarnwell-bench}"
FILES="${3:-200000}"
BENCH="$BUILD/engine/ov-scan/ov_scan_bench"
TREE="$WORK/tree"
CORES="$(nproc)"

[[ -x "$BENCH" ]] || { echo "build ov_scan_bench first ($BENCH)" >&2; exit 2; }

# The peers are needed for this benchmark only.
if ! command -v rmlint >/dev/null || ! command -v jdupes >/dev/null || ! command -v b3sum >/dev/null; then
  apt-get update -qq && apt-get install -y -qq rmlint jdupes b3sum >/dev/null
fi

mkdir -p "$WORK"
[[ -d "$TREE" ]] || python3 "$HERE/make_tree.py" "$TREE" "$FILES"

now() { date +%s.%N; }
# best_of N CMD...: the shortest wall time of N runs, in seconds.
best_of() {
  local n=$1 best="" t0 t1 d; shift
  for ((i = 0; i < n; i++)); do
    t0=$(now); "$@" >/dev/null 2>&1; t1=$(now)
    d=$(echo "$t1 - $t0" | bc -l)
    if [[ -z "$best" ]] || (( $(echo "$d < $best" | bc -l) )); then best=$d; fi
  done
  echo "$best"
}
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }

echo "tree: $TREE ($(find "$TREE" -type f | wc -l) files), $CORES cores"
cat "$TREE" >/dev/null 2>&1 || true
find "$TREE" -type f -exec cat {} + >/dev/null   # warm the page cache

# --- walk against find ------------------------------------------------------
# The tree holds more than one scan may keep in production (200,000 visited
# pairs, 112 MiB of metadata), so the comparison runs with the limits lifted;
# a run under the real limits follows.
t_find=$(best_of 3 find "$TREE" -printf '%s\n')
walk1=$(best_of 3 "$BENCH" scan "$TREE" 1 --metadata-only --unlimited)
walkn=$(best_of 3 "$BENCH" scan "$TREE" "$CORES" --metadata-only --unlimited)
echo "find -printf:            ${t_find}s"
echo "walk, 1 thread:          ${walk1}s  ($(ratio "$walk1" "$t_find") x find)"
echo "walk, $CORES threads:         ${walkn}s  ($(ratio "$walkn" "$t_find") x find)"

# --- duplicate scan against rmlint and jdupes --------------------------------
ours="$WORK/groups.ours" rm_json="$WORK/rmlint.json" rm_groups="$WORK/groups.rmlint"
jd_out="$WORK/jdupes.txt" jd_groups="$WORK/groups.jdupes"
t_ours=$(best_of 2 "$BENCH" scan "$TREE" "$CORES" --unlimited --groups "$ours")
t_rmlint=$(best_of 2 rmlint -T df -o "json:$rm_json" "$TREE")
t_jdupes=$(best_of 2 sh -c "jdupes -r -q '$TREE' > '$jd_out'")
python3 - "$rm_json" "$rm_groups" "$jd_out" "$jd_groups" <<'EOF'
import json, sys, collections
rm_json, rm_out, jd_in, jd_out = sys.argv[1:]
groups = collections.defaultdict(list)
for e in json.load(open(rm_json)):
    if e.get("type") == "duplicate_file":
        groups[(e["size"], e["checksum"])].append(e["path"])
def write(gs, path):
    lines = sorted("\t".join(sorted(g)) for g in gs if len(g) > 1)
    open(path, "w").write("".join(l + "\n" for l in lines))
write(groups.values(), rm_out)
gs, cur = [], []
for line in open(jd_in):
    line = line.rstrip("\n")
    if line: cur.append(line)
    elif cur: gs.append(cur); cur = []
if cur: gs.append(cur)
write(gs, jd_out)
EOF
n_ours=$(wc -l <"$ours")
echo "duplicate scan, ours:    ${t_ours}s  ($n_ours groups)"
echo "rmlint -T df:            ${t_rmlint}s  ($(wc -l <"$rm_groups") groups; ours $(ratio "$t_ours" "$t_rmlint") x)"
echo "jdupes -r:               ${t_jdupes}s  ($(wc -l <"$jd_groups") groups; ours $(ratio "$t_ours" "$t_jdupes") x)"
cmp -s "$ours" "$rm_groups" && echo "groups equal to rmlint's: yes" || echo "groups equal to rmlint's: NO"
cmp -s "$ours" "$jd_groups" && echo "groups equal to jdupes': yes" || echo "groups equal to jdupes': NO"

# --- full-hash throughput -----------------------------------------------------
big="$WORK/one-gib.bin"
[[ -f "$big" ]] || head -c 1073741824 /dev/urandom >"$big"
cat "$big" >/dev/null
t_b3=$(best_of 3 b3sum --num-threads 1 "$big")
best_hash=""
for _ in 1 2 3; do
  s=$(field seconds "$("$BENCH" hash "$big")")
  if [[ -z "$best_hash" ]] || (( $(echo "$s < $best_hash" | bc -l) )); then best_hash=$s; fi
done
[[ "$("$BENCH" hash "$big" | sed -n 's/.*digest=\([0-9a-f]*\).*/\1/p')" == "$(b3sum --no-names "$big")" ]] \
  && same=yes || same=NO
echo "full hash of 1 GiB:      ${best_hash}s  (b3sum --num-threads 1: ${t_b3}s; ours $(ratio "$best_hash" "$t_b3") x; same digest: $same)"

# --- memory -----------------------------------------------------------------
full=$("$BENCH" scan "$TREE" "$CORES" --unlimited)
limited=$("$BENCH" scan "$TREE" "$CORES")
echo "peak RSS, whole tree (limits lifted): $(($(field peak_rss_kib "$full") / 1024)) MiB, metadata estimate $(($(field metadata_bytes "$full") / 1048576)) MiB"
echo "production limits: stopped after $(field files "$limited") files with $(field limit_events "$limited") limit event, peak RSS $(($(field peak_rss_kib "$limited") / 1024)) MiB (budget 112 MiB of metadata)"
