#!/usr/bin/env bash
# Builds the application bundle (the program, its helpers, its strings
# tables and media tools; not the tests or benchmarks), then starts tarnwell
# on the desktop. Without a display it runs on Qt's offscreen platform (the
# window exists but is not shown). Without a session bus (a console or SSH
# login) it starts one for the run, with gnome-keyring as the Secret Service
# that holds the companion's keys. Arguments are passed to tarnwell.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

program="build/native/app/tarnwell.app/Contents/MacOS/tarnwell"

if [[ -n "${TARNWELL_RUN_KEYRING_SESSION:-}" ]]; then
  # Inside the bus started below: unlock the login keyring (gnome-keyring
  # makes it with this password the first time) and start the program.
  unset TARNWELL_RUN_KEYRING_SESSION
  password="${TARNWELL_KEYRING_PASSWORD:-}"
  unset TARNWELL_KEYRING_PASSWORD
  if [[ -z "$password" && -t 0 ]]; then
    read -r -s -p "run: password of your login keyring (it is made with it the first time): " password
    echo >&2
  fi
  if [[ -n "$password" ]]; then
    printf '%s' "$password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  else
    # An empty password would leave the keys unprotected on disk, and a
    # locked keyring would wait for a prompt nobody sees: no keyring at all.
    echo "run: no keyring password; pairing the companion will say secure storage is unavailable" >&2
  fi
  unset password
  exec "$program" "$@"
fi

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
    echo "run: no session bus; starting one with gnome-keyring for this run" >&2
    TARNWELL_RUN_KEYRING_SESSION=1 exec dbus-run-session -- "$ROOT/tools/run.sh" "$@"
  fi
  echo "run: no session bus and no dbus-run-session or gnome-keyring-daemon; the companion's pairing will be unavailable" >&2
fi
exec "$program" "$@"
