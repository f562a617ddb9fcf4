# Sourced: start_xvfb gives this shell a private X display (kept when one is already set) and,
# when none is set, a private runtime folder for Qt. What it starts or makes goes when the shell
# exits.
start_xvfb() {
  trap stop_xvfb EXIT
  if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    TOLM_RUNTIME_DIR=$(mktemp -d /tmp/tolm-runtime-XXXXXX)
    chmod 700 "$TOLM_RUNTIME_DIR"
    export XDG_RUNTIME_DIR=$TOLM_RUNTIME_DIR
  fi
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    return 0
  fi
  local n
  for n in $(seq 90 120); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
      TOLM_XVFB_PID=$!
      export DISPLAY=":$n"
      for _ in $(seq 1 50); do
        [ -e "/tmp/.X11-unix/X$n" ] && return 0
        sleep 0.1
      done
      echo "Xvfb did not start on :$n" >&2
      return 1
    fi
  done
  echo "no free X display number" >&2
  return 1
}

stop_xvfb() {
  if [ -n "${TOLM_XVFB_PID:-}" ]; then
    kill "$TOLM_XVFB_PID" 2>/dev/null || true
  fi
  if [ -n "${TOLM_RUNTIME_DIR:-}" ]; then
    rm -rf "$TOLM_RUNTIME_DIR"
  fi
}
