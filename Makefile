# The two entry points on a fresh Debian 12 machine: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Tests at once: one per core, at least four (most of them spend their time waiting on a child
# process, a window or a disk rather than computing) and at most eight (each end-to-end scenario
# holds a desktop session and a web view in memory).
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n < 4 ? 4 : n > 8 ? 8 : n )))

.PHONY: deps run test bench fuzz build-dev build-release package ui ui-test e2e-loop clean

deps:
	@bash scripts/install-deps.sh

build-dev: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

build-release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build-release
	./build/release/quorvel_vault

# The installable Debian package (build/package/quorvel-vault_<version>_<arch>.deb): a stripped
# release build installed under /usr with its adapter, then checked as a packager would check it.
package: deps
	cmake --preset package
	cmake --build --preset package -j $(JOBS)
	rm -f build/package/*.deb
	cpack --preset package
	scripts/check-package.sh build/package/quorvel-vault_*.deb

# The front end's unit tests, then its browser suite: headless Chromium against the stand-in
# bridge checks layout, gestures and keyboard use, and saves a screenshot of every view in
# build/ui-shots/ for review. A failure in either fails the target.
ui-test: deps
	@if [[ -f ui/package.json ]]; then cd ui && npm test && npm run browser; fi

# The front end's suite first, so that ctest's summary closes the output. The package is built
# first too: one end-to-end test installs it (in a private mount namespace) and runs it.
test: build-dev
	@$(MAKE) --no-print-directory package
	@$(MAKE) --no-print-directory ui-test
	scripts/test-session.sh ctest --preset dev -j $(TEST_JOBS)

# Every fuzz target for FUZZ_SECONDS seconds (default 60); FUZZ_JOBS of them at a time (default 1).
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	FUZZ_SECONDS=$${FUZZ_SECONDS:-60} scripts/fuzz.sh

# Benchmarks run inside a private desktop session too: the start-up one opens real windows. Their
# output is kept in build/bench-output.txt and ends with one table of every figure beside its goal.
bench: build-release
	@: > build/bench-output.txt
	@for b in build/release/bench/bench_*; do \
	  if [[ -x $$b ]]; then scripts/test-session.sh $$b 2>&1 | tee -a build/bench-output.txt; fi; \
	done
	@echo
	@python3 bench/goals_table.py bench/goals.txt build/bench-output.txt

# One end-to-end scenario RUNS times in a row (default 20) on the optimised build, e.g. the import
# through the open dialog: make e2e-loop RUNS=20 SCENARIO=dialog_import
e2e-loop: deps
	scripts/test-session.sh tests/e2e/loop.sh $${RUNS:-20} $${SCENARIO:-dialog_import}

clean:
	rm -rf build
