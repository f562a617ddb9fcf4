#!/usr/bin/env bash
# Installs what is missing, builds, and runs the robot program in the simulator on the example
# world. Without a display it starts a private Xvfb server (the window is then not visible; the
# program's progress still shows on the console) and ends with the robot program's result once
# the program has ended.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
cmake -S "$root" -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build/release -j "$(nproc)" --target tolm

source scripts/xvfb.sh
if [ -z "${DISPLAY:-}" ]; then
  # Nobody could close the invisible window: the run ends with the robot program's result.
  echo "No display: running under a private Xvfb server; the run ends with the program." >&2
  export TOLM_EXIT_AT_END=1
fi
start_xvfb

# One folder for the run's files ("error_log.txt", device logs), made afresh from the example
# world each time, so nothing piles up from run to run.
work="$root/build/world"
rm -rf "$work"
mkdir -p "$work"
cp -r examples/world/. "$work/"
echo "Running in $work (the run's error_log.txt is there; the next run starts it afresh)." >&2
cd "$work"
"$root/build/release/src/tolm" -s "$@"
