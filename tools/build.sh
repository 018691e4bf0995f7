#!/usr/bin/env bash
# Sets up the machine, configures build/ (Ninja, RelWithDebInfo) when it has
# not been yet, and builds the targets named as arguments, or everything.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

tools/setup.sh

if [[ "${CI:-}" == true ]]; then
  # CI builds a fresh clone in a new folder each time; let ccache reuse
  # objects across folders (nobody debugs CI objects, so their paths don't matter).
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
fi

configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
# CI never debugs its objects; without -g a cold build takes about half the time.
[[ "${CI:-}" == true ]] && configure+=(-DTARNWELL_DEBUG_INFO=OFF)
if [[ ! -f build/build.ninja ]]; then
  cmake -S . -B build -G Ninja "${configure[@]}"
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build build -j"$(nproc)" "${targets[@]}"
