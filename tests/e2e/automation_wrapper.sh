#!/usr/bin/env bash
# Started by WebKitWebDriver in place of a browser: runs the program with page automation allowed
# (test builds only read this variable). The driver's own arguments are not the program's.
export QUORVEL_TEST_AUTOMATION=1
exec "$QUORVEL_APP"
