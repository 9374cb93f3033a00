#!/usr/bin/env bash
# Runs one end-to-end scenario many times in a row against the optimised build that tests can drive
# (preset e2e-release), each run in a desktop session of its own; stops at the first failure.
#
#   tests/e2e/loop.sh [runs] [scenario]        defaults: 20 dialog_import
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
runs=${1:-20}
scenario=${2:-dialog_import}

cd "$root"
cmake --preset e2e-release >/dev/null
cmake --build --preset e2e-release
export QUORVEL_APP=$root/build/e2e-release/quorvel_vault
export QUORVEL_FIXTURES=$root/tests/fixtures/samples
rm -rf "$root/build/e2e-loop"
for ((n = 1; n <= runs; n++)); do
  # Each run keeps its program's output and screenshots in a folder of its own.
  export QUORVEL_E2E_OUT=$root/build/e2e-loop/run-$n
  mkdir -p "$QUORVEL_E2E_OUT"
  if ! "$here/desktop_session.sh" python3 "$here/e2e.py" "$scenario" >"$QUORVEL_E2E_OUT/scenario.log" 2>&1; then
    echo "run $n of $runs failed; its output is in $QUORVEL_E2E_OUT" >&2
    exit 1
  fi
  echo "run $n of $runs passed"
done
