#!/usr/bin/env bash
# A SIGTERM to scripts/test, or a Ctrl-C (SIGINT to its process group), while every step runs
# ends it by that signal with all its steps and all they started: the builds, ctest, wine and
# Xvfb. It runs on a copy of the tree, in which cmake, cpack and ctest stand in for themselves
# (ctest and the clang build wait without end, each with a child) and every package counts as
# installed; wine and Xvfb are real. A harness that adopts every orphan (a child subreaper)
# then sees whether anything of the run is left, and the run's /tmp must be as it was.
#   scripts/tests/interrupt_test.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
# Outside /tmp, which the run gets a private one of; nobody must reach the stand-ins.
scratch_parent=/var/tmp
[ -d "$scratch_parent" ] && [ -w "$scratch_parent" ] || scratch_parent="${TMPDIR:-/tmp}"
scratch="$(mktemp -d "$scratch_parent/endsnip-ferrit-interrupt.XXXXXX")"
chmod 755 "$scratch"
trap 'rm -rf "$scratch"' EXIT

if ! command -v python3 >/dev/null; then
  echo "skipped: python3 is not installed"
  exit 0
fi

tree="$scratch/tree"
mkdir "$tree"
tar -C "$root" --exclude='./build*' --exclude=./.git --exclude=./bench/results -cf - . | tar -C "$tree" -xf -
# What the stand-ins have started, as each one tells it here; nobody writes here too.
marks="$scratch/marks"
mkdir -m 777 "$marks"
stubs="$scratch/stubs"
mkdir "$stubs"
cat >"$stubs/cmake" <<'STUB'
#!/bin/sh
# A build of the clang step waits without end, with a child; every other call does nothing.
case " $* " in
  *" --build "*build-clang*) touch "$MARKS/build-clang"; sleep 600 & wait ;;
esac
exit 0
STUB
cat >"$stubs/ctest" <<'STUB'
#!/bin/sh
# A suite that waits without end, with a child; the mark names its user and build folder.
for argument in "$@"; do
  case "$previous" in --test-dir) touch "$MARKS/ctest-$(id -u)-$(basename "$argument")" ;; esac
  previous="$argument"
done
sleep 600 & wait
STUB
cat >"$stubs/cpack" <<'STUB'
#!/bin/sh
sleep 600 & wait
STUB
printf '#!/bin/sh\necho "install ok installed"\n' >"$stubs/dpkg-query"
chmod 755 "$stubs"/*

options=()
wanted=(build-clang)
if command -v wine >/dev/null || command -v wine64 >/dev/null; then
  # The Windows suite's stand-in starts once its wine prefix and Xvfb are up.
  wanted+=(ctest-0-build-windows)
  [ "$(id -u)" -eq 0 ] && wanted+=(ctest-65534-build-windows)
else
  options+=(--no-windows)
  echo "wine is not installed: the run goes without the Windows suite"
fi
[ "$(id -u)" -eq 0 ] || wanted=("${wanted[@]/#ctest-0-/ctest-$(id -u)-}")

# The harness: starts the run in a session of its own, waits until every wanted step runs,
# sends the signal, and then waits for the run and for every orphan it leaves.
cat >"$scratch/harness.py" <<'HARNESS'
import ctypes, os, signal, subprocess, sys, time

marks, log_path, signal_name, target = sys.argv[1:5]
wanted = sys.argv[5].split()
command = sys.argv[6:]
def children():
    found = []
    for task in os.listdir("/proc/self/task"):
        with open("/proc/self/task/%s/children" % task) as listed:
            found += [int(pid) for pid in listed.read().split()]
    return found


def reap():
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def end_children(failures=None):
    """Kills each process left (and, in turn, what it started); names each in `failures`."""
    named = set()
    for _ in range(100):
        reap()
        left = children()
        if not left:
            return
        for pid in left:
            try:
                if failures is not None and pid not in named:
                    with open("/proc/%d/cmdline" % pid, "rb") as line:
                        command_line = line.read().replace(b"\0", b" ").decode(errors="replace")
                    failures.append("left running: %d %s" % (pid, command_line))
                    named.add(pid)
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.1)


# Orphans of the run become this process's children instead of init's.
if ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
    sys.exit("cannot adopt orphans")
number = getattr(signal, "SIG" + signal_name)
with open(log_path, "wb") as log:
    # As at a terminal: SIGINT and SIGQUIT are not ignored, whoever started the harness.
    run = subprocess.Popen(command, start_new_session=True, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                           preexec_fn=lambda: [signal.signal(n, signal.SIG_DFL) for n in (signal.SIGINT, signal.SIGQUIT)])
failures = []


def stop_run(number, frame):
    """Stopped itself (the suite around it is), the harness stops the run the same way first."""
    os.kill(run.pid, signal.SIGTERM)
    try:
        run.wait(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)
    end_children()
    sys.exit(1)


for caught in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(caught, stop_run)
# The steps that make the marks start within a minute or two even on a loaded machine.
deadline = time.monotonic() + 300
while not set(wanted) <= set(os.listdir(marks)):
    if run.poll() is not None or time.monotonic() > deadline:
        failures.append("the steps never all ran: only " + " ".join(sorted(os.listdir(marks))))
        break
    time.sleep(0.1)
# The signal goes in any case: whatever ran must end with the run.
time.sleep(0.5)
if run.poll() is None:
    if target == "group":
        os.killpg(run.pid, number)
    else:
        os.kill(run.pid, number)
try:
    status = run.wait(timeout=180)
except subprocess.TimeoutExpired:
    failures.append("scripts/test did not end")
    os.killpg(run.pid, signal.SIGKILL)
    status = run.wait()
if not failures and status != -number:
    failures.append("scripts/test ended with %d, not by SIG%s" % (status, signal_name))


# Whatever the run left adopts this process as its parent; it may take a moment to end.
left_deadline = time.monotonic() + 30
while children() and time.monotonic() < left_deadline:
    reap()
    time.sleep(0.1)
end_children(failures)
for failure in failures:
    print("FAILED: SIG%s to the %s: %s" % (signal_name, target, failure), file=sys.stderr)
sys.exit(1 if failures else 0)
HARNESS

failures=0
while read -r signal target; do
  rm -f "$marks"/*
  rm -rf "$tree"/build-*
  if ! MARKS="$marks" PATH="$stubs:$PATH" CMAKE_BUILD_PARALLEL_LEVEL=2 \
       bash "$root/scripts/tests/in_private_tmp.sh" python3 "$scratch/harness.py" "$marks" "$scratch/run.log" \
       "$signal" "$target" "${wanted[*]}" "$tree/scripts/test" "${options[@]}"; then
    echo "what scripts/test wrote:" >&2
    sed 's/^/  | /' "$scratch/run.log" >&2
    failures=$((failures + 1))
  fi
done <<'ROWS'
TERM process
INT group
ROWS

if [ "$failures" -ne 0 ]; then
  echo "$failures checks failed" >&2
  exit 1
fi
echo "all checks passed"
