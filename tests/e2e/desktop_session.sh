#!/usr/bin/env bash
# Runs a command in a desktop of its own: a private HOME, an Xvfb display on a free number, a private
# D-Bus session with an unlocked gnome-keyring, the openbox window manager and a tint2 panel at the
# top of the screen (or where QUORVEL_E2E_PANEL puts it, e.g. "bottom right horizontal") that hosts
# tray icons. Every end-to-end test gets its own, so tests never see
# (or activate) each other's program.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z ${QUORVEL_E2E_INNER:-} ]]; then
  home=$(mktemp -d /tmp/quorvel-e2e-XXXXXX)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$home/display" >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null || true; rm -rf "$home"' EXIT
  for _ in $(seq 1800); do [[ -s $home/display ]] && break; sleep 0.1; done  # a hang, not a busy machine
  [[ -s $home/display ]] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(tr -d '\n' <"$home/display")"
  export QUORVEL_E2E_INNER=1 HOME=$home/home
  export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config XDG_RUNTIME_DIR=$home/run
  export TMPDIR=$home/tmp  # the scenario's own temporary files go with the session
  mkdir -p "$HOME" "$TMPDIR" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  unset DBUS_SESSION_BUS_ADDRESS
  status=0
  dbus-run-session -- "$0" "$@" || status=$?
  exit $status
fi

eval "$(printf '\n' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
openbox >/dev/null 2>&1 &
panel=$here/tint2rc
if [[ -n ${QUORVEL_E2E_PANEL:-} ]]; then
  panel=$HOME/tint2rc
  sed "s/^panel_position = .*/panel_position = $QUORVEL_E2E_PANEL/" "$here/tint2rc" >"$panel"
fi
tint2 -c "$panel" >/dev/null 2>&1 &
status=0
"$@" || status=$?
kill $(jobs -p) 2>/dev/null || true
exit $status
