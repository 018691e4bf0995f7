#!/usr/bin/env bash
# What two builds' stores hold after ingesting the same recorded scan: replays
# one `ov-worker --benchmark` output into a fresh store with each build's
# ov_ingest_replay_bench and compares every row of jobs, events, findings,
# checkpoints and digest_cache (job times aside, which are the clock's), and
# what the store's reads give back for them.
#
# Usage: compare_scan_store.sh BEFORE_BUILD AFTER_BUILD [FILES]   (default 5000 files)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
before="$1"
after="$2"
files="${3:-5000}"
work="$(mktemp -d /tmp/ov-store-compare-XXXXXX)"
trap 'rm -rf "$work"' EXIT

python3 "$ROOT/engine/ov-scan/bench/make_tree.py" "$work/tree" "$files" >/dev/null
mkdir -p "$work/home/history"
"$after/engine/scan-worker/ov-worker" --benchmark "$work/tree" >"$work/lines" 2>/dev/null
for side in before after; do
    build="${!side}"
    mkdir -m 700 "$work/$side"
    "$build/engine/ov-ffi/scan-jobs/ov_ingest_replay_bench" "$work/$side/engine.sqlite" "$work/lines" "$work/tree" \
        "$work/home" >/dev/null
done

python3 - "$work/before/engine.sqlite" "$work/after/engine.sqlite" <<'PY'
import json, sqlite3, sys

def rows(path):
    db = sqlite3.connect(path)
    out = {}
    jobs = []
    for key, data in db.execute("SELECT id, data FROM jobs ORDER BY id"):
        job = json.loads(data)
        for k in ("created_ms", "updated_ms", "createdMs", "updatedMs"):
            job.pop(k, None)
        jobs.append((key, job))
    out["jobs"] = jobs
    out["events"] = db.execute("SELECT sequence, job_id, data FROM events ORDER BY sequence").fetchall()
    out["findings"] = db.execute("SELECT job_id, id, data FROM findings ORDER BY job_id, id").fetchall()
    out["checkpoints"] = db.execute("SELECT job_id, data FROM checkpoints ORDER BY job_id").fetchall()
    out["digest_cache"] = db.execute("SELECT key, identity, digest FROM digest_cache ORDER BY key").fetchall()
    # the reads' own filters, as the store runs them
    out["visible"] = db.execute(
        "SELECT id FROM findings WHERE json_type(data,'$.internal') IS NOT 'true' AND "
        "json_type(data,'$.visibleFinding') IS NOT 'false' ORDER BY job_id, id").fetchall()
    out["actionable"] = db.execute(
        "SELECT id FROM findings WHERE json_extract(data,'$.action') IN ('trash','tool') "
        "ORDER BY job_id, json_extract(data,'$.path'), id").fetchall()
    return out

a, b = rows(sys.argv[1]), rows(sys.argv[2])
failed = False
for table in a:
    same = a[table] == b[table]
    failed |= not same
    print(f"{table}: {len(a[table])} rows before, {len(b[table])} after: {'same' if same else 'DIFFERENT'}")
    if not same:
        for x, y in zip(a[table], b[table]):
            if x != y:
                print("  first difference:\n   before", str(x)[:400], "\n   after ", str(y)[:400])
                break
sys.exit(1 if failed else 0)
PY
