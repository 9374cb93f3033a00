#!/usr/bin/env bash
# Checks a built package as a packager would: the desktop entry and the AppStream metadata against
# their specifications, and the package against Debian's policy (lintian). Any error fails.
set -euo pipefail
cd "$(dirname "$0")/.."
deb=${1:?usage: check-package.sh <package.deb>}

desktop-file-validate icons/app.quorvel.vault.desktop
appstreamcli validate --no-net --pedantic packaging/app.quorvel.vault.metainfo.xml
# lintian reports warnings as well; only errors fail.
lintian --fail-on error "$deb"
