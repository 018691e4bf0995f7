#!/usr/bin/env bash
# keyring_session.sh PROGRAM [ARGS]: runs PROGRAM on a session bus of its own
# (tools/keyring-session.conf), with gnome-keyring as the Secret Service only
# when the login keyring's password is given: TARNWELL_KEYRING_PASSWORD, or
# typed at the prompt on a terminal. Without a password no keyring runs, and
# the program finds no secure storage.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [[ -z "${TARNWELL_RUN_KEYRING_SESSION:-}" ]]; then
  TARNWELL_RUN_KEYRING_SESSION=1 exec dbus-run-session --config-file="$HERE/keyring-session.conf" \
    -- "$HERE/keyring_session.sh" "$@"
fi

# Inside the bus: unlock the login keyring (gnome-keyring makes it with this
# password the first time) and start the program.
unset TARNWELL_RUN_KEYRING_SESSION
password="${TARNWELL_KEYRING_PASSWORD:-}"
unset TARNWELL_KEYRING_PASSWORD
if [[ -z "$password" && -t 0 ]]; then
  read -r -s -p "run: password of your login keyring (it is made with it the first time): " password
  echo >&2
fi
keyring=
if [[ -n "$password" ]]; then
  # In the foreground, so that it ends with the run instead of outliving it.
  printf '%s' "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
  keyring=$!
  trap 'kill "$keyring" 2>/dev/null || true' EXIT
  # Served before the program's first call, not some moments after it.
  for _ in $(seq 50); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
    sleep 0.1
  done
else
  # An empty password would leave the keys unprotected on disk, and a
  # locked keyring would wait for a prompt nobody sees: no keyring at all.
  echo "run: no keyring password; pairing the companion will say secure storage is unavailable" >&2
fi
unset password
if [[ -z "$keyring" ]]; then
  exec "$@"
fi
status=0
"$@" || status=$?
exit "$status"
