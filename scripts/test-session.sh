#!/usr/bin/env bash
# Runs a command inside a private desktop session: its own HOME, an X display (Xvfb) when none is
# set, a private D-Bus session bus and an unlocked gnome-keyring login collection. Nothing of the
# caller's own keyring or display is touched.
set -euo pipefail

if [[ -z ${QUORVEL_IN_TEST_SESSION:-} ]]; then
  export QUORVEL_IN_TEST_SESSION=1
  session_home=$(mktemp -d /tmp/quorvel-session-XXXXXX)
  trap 'rm -rf "$session_home"' EXIT
  export HOME=$session_home XDG_DATA_HOME=$session_home/.local/share XDG_RUNTIME_DIR=$session_home/run
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  if [[ -z ${DISPLAY:-} ]]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$0" "$@"
  fi
  exec dbus-run-session -- "$0" "$@"
fi

# Inside the bus: a keyring whose login collection is created unlocked with an empty password.
eval "$(printf '\n' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
# Each vault keeps its own device seed (its file, and an entry named by its folder), so tests that
# open vaults in parallel need no seed stored beforehand.
"$@"
