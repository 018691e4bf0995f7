#!/usr/bin/env bash
# The scan worker beside its peers, on one warm, seeded tree, in one run.
# Rounds are interleaved (every tool once per round, in turn), so a busy
# machine slows all of them alike; each figure is the median of its rounds.
#
#   ov-worker --benchmark TREE > /dev/null       the worker, output discarded
#   ov-worker --benchmark TREE | cat > /dev/null  the worker through a pipe, as the engine reads it
#   jdupes -r -q TREE, rdfind -dryrun true TREE   duplicate finders
#   gdu -n -p TREE                                disk usage (the walk's peer)
#   ov-worker --request (metadata only), 1/2/4/8 threads: the walk alone
#
# The whole set runs on every core, then under taskset on 1 and 2 cores.
# Peak memory is /usr/bin/time's maximum resident set. Groups found by the
# worker and by jdupes are compared once. Nothing here passes or fails on a
# time; the figures are ratios against the peers of the same run.
#
#   tools/bench/scan_peers.sh [--build DIR] [--work DIR] [--files N] [--bytes B]
#                             [--rounds R] [--core-rounds R] [--cores "all 1 2"]
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="$HERE/../../build"
WORK="/tmp/tarnwell-scan-peers"
FILES=60000
BYTES=2000000000
ROUNDS=5
CORE_ROUNDS=3
CORE_SETS="all 1 2"
while (($#)); do
  case "$1" in
    --build) BUILD="$2"; shift 2 ;;
    --work) WORK="$2"; shift 2 ;;
    --files) FILES="$2"; shift 2 ;;
    --bytes) BYTES="$2"; shift 2 ;;
    --rounds) ROUNDS="$2"; shift 2 ;;
    --core-rounds) CORE_ROUNDS="$2"; shift 2 ;;
    --cores) CORE_SETS="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
WORKER="$BUILD/engine/scan-worker/ov-worker"
[[ -x "$WORKER" ]] || { echo "build ov-worker first ($WORKER)" >&2; exit 2; }

# The peers are needed for this benchmark only.
missing=()
for tool in jdupes rdfind gdu; do command -v "$tool" >/dev/null || missing+=("$tool"); done
[[ -x /usr/bin/time ]] || missing+=(time)
if ((${#missing[@]})); then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

mkdir -p "$WORK"
TREE="$WORK/tree-$FILES-$BYTES"
[[ -d "$TREE" ]] || python3 "$HERE/peer_tree.py" "$TREE" --files "$FILES" --bytes "$BYTES"
find "$TREE" -type f -print0 | xargs -0 cat >/dev/null  # warm the page cache

for t in 1 2 4 8; do
  printf '{"protocolVersion":1,"jobId":"walk","roots":["%s"],"hashConcurrency":%d,"minimumBytes":18446744073709551615}\n' \
    "$TREE" "$t" >"$WORK/walk-$t.json"
done

# measure NAME CMD...: one timed run; appends "wall cpu rss_kib" to $WORK/runs/NAME.
measure() {
  local name=$1; shift
  /usr/bin/time -f "%e %U %S %M" -o "$WORK/time.out" "$@" >/dev/null 2>"$WORK/stderr.out" \
    || { echo "$name failed:" >&2; cat "$WORK/stderr.out" >&2; exit 1; }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$WORK/time.out" >>"$WORK/runs/$name"
}
# The pipe is timed around the worker alone; the reader only drains it.
measure_pipe() {
  local name=$1; shift
  { /usr/bin/time -f "%e %U %S %M" -o "$WORK/time.out" "$@" 2>"$WORK/stderr.out" | cat >/dev/null; } \
    || { echo "$name failed:" >&2; cat "$WORK/stderr.out" >&2; exit 1; }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$WORK/time.out" >>"$WORK/runs/$name"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v c="$2" '{ print $c }' "$WORK/runs/$1" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

tools=(worker_null worker_pipe jdupes rdfind gdu walk_1 walk_2 walk_4 walk_8)
run_round() {
  local pin=("$@")
  measure worker_null "${pin[@]}" "$WORKER" --benchmark "$TREE"
  measure_pipe worker_pipe "${pin[@]}" "$WORKER" --benchmark "$TREE"
  measure jdupes "${pin[@]}" jdupes -r -q "$TREE"
  measure rdfind "${pin[@]}" rdfind -dryrun true -outputname "$WORK/rdfind.txt" "$TREE"
  measure gdu "${pin[@]}" gdu -n -p "$TREE"
  for t in 1 2 4 8; do measure "walk_$t" "${pin[@]}" "$WORKER" --request "$WORK/walk-$t.json"; done
}

report() {
  local label=$1
  printf '\n== %s ==\n' "$label"
  printf '%-12s %9s %9s %10s\n' run wall_s cpu_s peak_MiB
  for n in "${tools[@]}"; do
    printf '%-12s %9s %9s %10s\n' "$n" "$(col "$n" 1)" "$(col "$n" 2)" "$(awk -v k="$(col "$n" 3)" 'BEGIN { printf "%.0f", k / 1024 }')"
  done
  local wn wp jd rd gd w1 w8
  wn=$(col worker_null 1) wp=$(col worker_pipe 1) jd=$(col jdupes 1) rd=$(col rdfind 1)
  gd=$(col gdu 1) w1=$(col walk_1 1) w8=$(col walk_8 1)
  echo "worker to /dev/null / jdupes:   $(ratio "$wn" "$jd")"
  echo "worker through pipe / jdupes:   $(ratio "$wp" "$jd")   (target at most 1.0)"
  echo "worker CPU / jdupes CPU:        $(ratio "$(col worker_pipe 2)" "$(col jdupes 2)")"
  echo "worker through pipe / rdfind:   $(ratio "$wp" "$rd")"
  for t in 1 2 4 8; do echo "walk, $t threads / gdu:          $(ratio "$(col "walk_$t" 1)" "$gd")"; done
  echo "walk speed-up, 1 to 8 threads:  $(ratio "$w1" "$w8")   (walk at 8 threads: target at most 2.0 x gdu)"
}

echo "tree: $TREE: $(find "$TREE" -type f | wc -l) files, $(du -sb "$TREE" | cut -f1) bytes; $(nproc) cores"

# The same groups, or the comparison means nothing.
"$WORKER" --benchmark "$TREE" 2>/dev/null | python3 -c '
import json, sys
groups = []
for line in sys.stdin:
    e = json.loads(line)
    if e["type"] == "duplicateGroup":
        groups.append("\t".join(sorted(m["path"] for m in e["members"])))
print("\n".join(sorted(groups)))' >"$WORK/groups.worker"
jdupes -r -q "$TREE" | python3 -c '
import sys
groups, cur = [], []
for line in sys.stdin:
    line = line.rstrip("\n")
    if line: cur.append(line)
    elif cur: groups.append("\t".join(sorted(cur))); cur = []
if cur: groups.append("\t".join(sorted(cur)))
print("\n".join(sorted(groups)))' >"$WORK/groups.jdupes"
echo "duplicate groups: worker $(wc -l <"$WORK/groups.worker"), jdupes $(wc -l <"$WORK/groups.jdupes"), equal: $(cmp -s "$WORK/groups.worker" "$WORK/groups.jdupes" && echo yes || echo NO)"

for cores in $CORE_SETS; do
  rm -rf "$WORK/runs" && mkdir -p "$WORK/runs"
  case "$cores" in
    all) pin=(); rounds=$ROUNDS; label="all $(nproc) cores, $rounds rounds" ;;
    *) pin=(taskset -c "0-$((cores - 1))"); rounds=$CORE_ROUNDS; label="taskset $cores core(s), $rounds rounds" ;;
  esac
  for ((r = 0; r < rounds; r++)); do run_round "${pin[@]}"; done
  report "$label"
done
