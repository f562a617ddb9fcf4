#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: a normal build, then the same suite with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the threaded suites (the window's among
# them) with ThreadSanitizer, then a short run of every fuzz target. --quick stops after the
# normal build's tests.
# Window tests run under a private Xvfb display. Usage: scripts/test.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

jobs=$(nproc)
quick=0
[ "${1:-}" = "--quick" ] && quick=1

# Window tests need a display; start our own so nothing depends on the caller's.
source scripts/xvfb.sh
start_xvfb

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > "$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
}

run_tests() {  # run_tests DIR [ctest args...]
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 180 "$@")
}

mkdir -p build
build build/release
run_tests build/release

if [ $quick -eq 0 ]; then
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/ubsan.supp"
  build build/asan -DTOLM_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
  run_tests build/asan

  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp"
  build build/tsan -DTOLM_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
  # Qt's GLib event loop (used by its D-Bus thread too) locks in GLib, where the sanitizer sees
  # none of it; Qt's own loop keeps the window tests' event handling inside libQt6Core.
  QT_NO_GLIB=1 run_tests build/tsan -L threaded

  # Every fuzz target for a short fixed time on its seeds; any finding fails the run.
  bash scripts/fuzz.sh
fi
