#!/usr/bin/env bash
# Builds the application bundle (the program, its helpers, its strings
# tables and media tools; not the tests or benchmarks), then starts tarnwell
# on the desktop. Without a display it runs on Qt's offscreen platform (the
# window exists but is not shown). Arguments are passed to tarnwell.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

program="build/native/app/tarnwell.app/Contents/MacOS/tarnwell"

tools/build.sh tarnwell

[[ -x "$program" ]] || { echo "run: $program was not built" >&2; exit 1; }
if [[ -z "${QT_QPA_PLATFORM:-}" && -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run: no display; starting on Qt's offscreen platform (stop it with Ctrl-C)" >&2
  export QT_QPA_PLATFORM=offscreen
fi

exec "$program" "$@"
