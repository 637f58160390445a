# Shared by the scripts that run Windows programs under wine: a wine prefix and an Xvfb of
# the run's own, removed when the script ends, so that nothing can wait for a person's answer.
# Sourced after `program` and `root` are set and scripts/steps.sh, whose at_exit ends the
# session; start_wine_session sets `wine` to the program
# that runs the 64-bit executables. A script with other work to do meanwhile calls
# begin_wine_session, then await_wine_session before it runs a program in the prefix.

start_wine_session() {
  begin_wine_session
  await_wine_session
}

begin_wine_session() {
  scratch="$(mktemp -d /tmp/endsnip-ferrit-wine.XXXXXX)"
  export WINEPREFIX="$scratch/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # wineserver makes its folder in TMPDIR and leaves it there when it ends: in the session's.
  mkdir "$scratch/tmp"
  export TMPDIR="$scratch/tmp"
  xvfb_pid=""
  stop_all() {
    # Every wine process of the prefix ends, and the server with them.
    wineserver -k 2>/dev/null || true
    timeout 30 wineserver -w 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$scratch"
  }
  at_exit stop_all

  # wine's X11 driver needs a display; this one is private to the run.
  exec {display_fd}<> <(:)
  Xvfb -displayfd "$display_fd" -nolisten tcp -screen 0 640x480x24 >"$scratch/xvfb.log" 2>&1 &
  xvfb_pid=$!
  display=""
  # Xvfb tries display numbers until one is free, which takes a while on a loaded machine with
  # many servers; a minute bounds it, and an Xvfb that has given up ends the wait at once.
  for _ in $(seq 600); do
    read -r -t 0.1 display <&"$display_fd" && break || true
    kill -0 "$xvfb_pid" 2>/dev/null || break
  done
  exec {display_fd}<&-
  if [ -z "$display" ]; then
    echo "Xvfb did not start:" >&2
    cat "$scratch/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$display"

  wine="$(command -v /usr/lib/wine/wine64 || command -v wine64 || command -v wine)"
  # The prefix is made in the background, since that takes seconds of waiting on wine.
  timeout 300 "$wine" wineboot --init >"$scratch/wineboot.log" 2>&1 &
  wineboot_pid=$!
}

await_wine_session() {
  if ! wait "$wineboot_pid"; then
    cat "$scratch/wineboot.log" >&2
    echo "$program: this step failed: $wine wineboot --init" >&2
    exit 1
  fi
  keep_wine_session
}

# Keeps one program of the prefix running until the session ends: without one, the end of each
# test's last process starts the prefix's desktop and services shutting down, and a program
# started meanwhile waits seconds for a desktop and an RPC service that are going away.
keep_wine_session() {
  mkfifo "$scratch/keeper-input"
  # Open both ways, so that neither end waits for the other and the keeper's input never ends.
  exec {keeper_fd}<>"$scratch/keeper-input"
  "$wine" cmd.exe <&"$keeper_fd" >"$scratch/keeper.log" 2>&1 &
}
