#!/usr/bin/env bash
# Builds everything (the application, tests and benchmarks) and runs the whole
# test suite; exits with ctest's status.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

tools/build.sh

log="build/ctest.log"
# --no-tests=error: a suite that found no tests must not pass.
# --timeout: default cap per test so one that hangs cannot use up a CI run.
set +e
ctest --test-dir build --output-on-failure --no-tests=error --timeout 600 -j"$(nproc)" \
  2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e

summary="$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || true)"
echo
echo "${summary:-ctest printed no summary (exit status $status)}"
exit "$status"
