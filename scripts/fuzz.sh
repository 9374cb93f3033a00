#!/usr/bin/env bash
# Runs every fuzz target (or those named) for FUZZ_SECONDS each, FUZZ_JOBS at a time, inside the
# private test session (the restore target needs the credential store). Each run starts from the
# committed seeds in fuzz/corpus/<target> and grows a working corpus in build/fuzz/work/<target>;
# crashes land in build/fuzz/findings/<target>/. Logs: build/fuzz/logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

run_one() {
  local target=$1
  local work=build/fuzz/work/$target findings=build/fuzz/findings/$target
  mkdir -p "$work" "$findings" build/fuzz/logs
  "$bin/fuzz_$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "fuzz/corpus/$target" >"build/fuzz/logs/$target.log" 2>&1
}

seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
bin=build/fuzz/fuzz
if [[ ${1:-} == --one ]]; then
  run_one "$2" && echo "$2: ok" || { echo "$2: FAILED (see build/fuzz/logs/$2.log)"; exit 1; }
  exit 0
fi
targets=("$@")
if ((${#targets[@]} == 0)); then
  for program in "$bin"/fuzz_*; do targets+=("$(basename "$program" | sed 's/^fuzz_//')"); done
fi

export FUZZ_SECONDS=$seconds

failed=0
printf '%s\n' "${targets[@]}" |
  scripts/test-session.sh xargs -P "$jobs" -I{} scripts/fuzz.sh --one {} ||
  failed=1
for target in "${targets[@]}"; do
  log=build/fuzz/logs/$target.log
  [[ -f $log ]] || continue
  echo "== $target: $(grep -E '^stat::number_of_executed_units' "$log" | tail -1 | awk '{print $2}') executions," \
    "$(grep -oE 'cov: [0-9]+' "$log" | tail -1) edges, findings: $(find "build/fuzz/findings/$target" -type f | wc -l)"
done
exit $failed
