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

work=$(mktemp -d /tmp/tolm-world-XXXXXX)
cp -r examples/world/. "$work/"
cd "$work"
"$root/build/release/src/tolm" -s "$@"
