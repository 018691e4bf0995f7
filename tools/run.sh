#!/usr/bin/env bash
# Builds the application bundle (the program, its helpers, its strings
# tables and media tools; not the tests or benchmarks), then starts tarnwell
# on the desktop. Without a display it runs on Qt's offscreen platform (the
# window exists but is not shown). Without a session bus (a console or SSH
# login) it starts one for the run (tools/keyring_session.sh), with
# gnome-keyring as the Secret Service that holds the companion's keys when the
# login keyring's password is given. Arguments are passed to tarnwell.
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

has_session_bus() {
  [[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && return 0
  [[ -S "${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/bus" ]]
}

if ! has_session_bus; then
  if command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null; then
    echo "run: no session bus; starting one for this run" >&2
    exec tools/keyring_session.sh "$program" "$@"
  fi
  echo "run: no session bus and no dbus-run-session or gnome-keyring-daemon; the companion's pairing will be unavailable" >&2
fi
exec "$program" "$@"
