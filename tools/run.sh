#!/usr/bin/env bash
# Builds everything, then runs the scan worker's benchmark on FOLDER
# (default: the current folder).
set -euo pipefail

target="${1:-$PWD}"
[[ "$target" == /* ]] || target="$PWD/$target"
[[ -d "$target" ]] || { echo "run: $target is not a folder" >&2; exit 2; }

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

tools/build.sh

worker="build/engine/scan-worker/ov-worker"
if [[ -x "$worker" ]]; then
  exec "$worker" --benchmark "$target"
fi
echo "run: build done. The scan worker ($worker) is not built yet; once it is, this runs its benchmark on $target."
