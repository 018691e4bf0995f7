#!/usr/bin/env bash
# tests/keyring_session_test.sh TOOLS_FOLDER: the session bus of a run outside
# a desktop session starts no keyring without a password, and has the
# Secret Service when the login keyring's password is given.
set -euo pipefail

tools="$1"
work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/home/.local/share"
mkdir -m 0700 -p "$HOME" "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS TARNWELL_RUN_KEYRING_SESSION

# What the program would meet: whether the Secret Service can be started,
# and whether a call to it is answered.
cat > "$work/probe.sh" <<'PROBE'
#!/usr/bin/env bash
bus() { dbus-send --session --print-reply --dest=org.freedesktop.DBus / "org.freedesktop.DBus.$1" "${@:2}"; }
if bus ListActivatableNames | grep -q '"org.freedesktop.secrets"'; then echo activatable; else echo not-activatable; fi
if dbus-send --session --print-reply --reply-timeout=5000 --dest=org.freedesktop.secrets \
     /org/freedesktop/secrets org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1; then
  echo answered
else
  echo unanswered
fi
PROBE
chmod +x "$work/probe.sh"

failures=0
expect() {  # expect NAME WANTED GOT
  if [[ "$2" == "$3" ]]; then
    echo "ok: $1"
  else
    echo "FAILED: $1: wanted '$2', got '$3'"
    failures=$((failures + 1))
  fi
}

got="$(TARNWELL_KEYRING_PASSWORD= "$tools/keyring_session.sh" "$work/probe.sh" </dev/null 2>"$work/stderr" | tr '\n' ' ')"
expect "without a password no keyring starts, even when called" "not-activatable unanswered " "$got"
grep -q "no keyring password" "$work/stderr" || { echo "FAILED: the run does not say why pairing is unavailable"; failures=$((failures + 1)); }
[[ ! -e "$HOME/.local/share/keyrings" ]] || { echo "FAILED: a keyring was made without a password"; failures=$((failures + 1)); }

got="$(TARNWELL_KEYRING_PASSWORD=run-test-password "$tools/keyring_session.sh" "$work/probe.sh" </dev/null 2>/dev/null | tr '\n' ' ')"
expect "with a password the keyring answers" "not-activatable answered " "$got"

((failures == 0))
