#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, clang with libFuzzer, AddressSanitizer and UBSan) in build/fuzz
# and runs every target on its seed corpus for a fixed time, all targets at once. Fails when any
# target reports a finding (crash, sanitizer report, leak, time-out or out-of-memory); the
# input that caused it is left in build/fuzz/findings/<target>/ and the report in
# build/fuzz/logs/<target>.log.
# Usage: scripts/fuzz.sh [--long]   (20 s per target; --long: 10 min per target)
#   TOLM_FUZZ_BUILD_DIR  build folder (default build/fuzz)
#   TOLM_FUZZ_SECONDS    run time per target, overriding the above
#   TOLM_FUZZ_TARGETS    space-separated subset of targets (names without _fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${TOLM_FUZZ_BUILD_DIR:-$root/build/fuzz}

seconds=20
[ "${1:-}" = "--long" ] && seconds=600
seconds=${TOLM_FUZZ_SECONDS:-$seconds}

command -v clang++ > /dev/null || bash scripts/setup.sh

mkdir -p "$build"
cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target fuzz_targets

if [ -n "${TOLM_FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<< "$TOLM_FUZZ_TARGETS"
else
  targets=()
  for exe in "$build"/*_fuzz; do
    [ -x "$exe" ] && targets+=("$(basename "$exe" _fuzz)")
  done
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets built" >&2; exit 1; }

# libFuzzer adds what it learns to the first corpus folder: a scratch copy in the build folder,
# so the seeds in fuzz/corpus stay as committed. -close_fd_mask=3 silences the targets' own
# diagnostics (checksum and mismatch messages by the million); the fuzzer's and the
# sanitizers' reports still reach the log.
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/findings/$t" "$build/logs"
  seeds="$root/fuzz/corpus/$t"
  [ -d "$seeds" ] || seeds=""
  "$build/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/findings/$t/" \
    "$build/corpus/$t" $seeds > "$build/logs/$t.log" 2>&1 &
  pids+=($!)
done
echo "fuzz: ${#targets[@]} targets for ${seconds} s each: ${targets[*]}"

failed=()
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$build/logs/$t.log" | grep -o '[0-9]*$' || true)
    echo "fuzz: $t: no finding (${runs:-?} inputs)"
  else
    failed+=("$t")
    echo "fuzz: $t: FINDING, see $build/logs/$t.log and $build/findings/$t/" >&2
    grep -E -A25 '^==[0-9]+==ERROR|runtime error|deadly signal|Test unit written' "$build/logs/$t.log" | head -60 >&2 || true
  fi
done

[ ${#failed[@]} -eq 0 ] || { echo "fuzz: findings in: ${failed[*]}" >&2; exit 1; }
echo "fuzz: all targets clean"
