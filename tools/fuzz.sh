#!/usr/bin/env bash
# Runs every fuzz target of a build folder over its corpus with mutations:
#   tools/fuzz.sh BUILD_FOLDER [RUNS] [SEED]
# RUNS defaults to 100000 per target, SEED to the current time. Configure the
# folder with -DTARNWELL_SANITIZE=address,undefined and build the targets with
# `cmake --build BUILD_FOLDER --target tarnwell_fuzz_targets` first. Failing
# inputs are left as crash-<seed>-<run> in BUILD_FOLDER/fuzz-artifacts.
set -euo pipefail
build=${1:?build folder}
runs=${2:-100000}
seed=${3:-$(date +%s)}
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
status=0
# The mutate tests carry each target's program and corpus.
while IFS=$'\t' read -r name program corpus; do
  echo "== $name: $runs runs, seed $seed"
  if ! "$program" --runs="$runs" --seed="$seed" --artifacts="$artifacts" "$corpus"; then
    echo "== $name FAILED"
    status=1
  fi
done < <(ctest --test-dir "$build" -R '^fuzz\..*\.mutate$' --show-only=json-v1 | python3 -c '
import json, sys
for test in json.load(sys.stdin)["tests"]:
    command = test["command"]
    print(test["name"][len("fuzz."):-len(".mutate")], command[0], command[-1], sep="\t")
')
exit $status
