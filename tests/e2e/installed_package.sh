#!/usr/bin/env bash
# Runs the installed_package scenario against the built package: the package is unpacked into a
# temporary folder and laid over /usr in a mount namespace of this test's own, so the program finds
# everything at the paths compiled into it, and nothing is installed on the machine.
#   installed_package.sh <folder holding the .deb> <python> <e2e.py>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
debs=("$1"/quorvel-vault_*.deb)
if [[ ! -f ${debs[0]} ]]; then
  echo "no package in $1: build it with 'make package' (make test does)" >&2
  exit 77
fi
if [[ -z ${QUORVEL_PACKAGE_ROOT:-} ]]; then
  root=$(mktemp -d /tmp/quorvel-package-XXXXXX)
  trap 'rm -rf "$root"' EXIT
  dpkg-deb -x "${debs[0]}" "$root"
  status=0
  # As root a mount namespace of its own; otherwise inside a user namespace too, which may mount.
  namespace=(unshare --mount --propagation private)
  [[ $(id -u) -eq 0 ]] || namespace=(unshare --user --map-root-user --mount --propagation private)
  QUORVEL_PACKAGE_ROOT=$root "${namespace[@]}" -- "$0" "$@" || status=$?
  exit $status
fi
mount -t overlay overlay -o "lowerdir=$QUORVEL_PACKAGE_ROOT/usr:/usr" /usr
export QUORVEL_APP=/usr/bin/quorvel_vault
exec "$here/desktop_session.sh" "$2" "$3" installed_package
