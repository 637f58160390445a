#!/usr/bin/env python3
"""The completion scripts as a user meets them: an interactive bash or zsh on a terminal of its
own, where a test types a line and a Tab, and a key of the test's own then writes the line as
it stands into a file. bash loads the scripts as bash-completion finds them in a user's
~/.local/share, or, without bash-completion, by source; zsh finds them on its fpath.

usage: completions_test.py COMPLETIONS_DIRECTORY
"""
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Each answer of the shell comes within a fraction of a second; a loaded machine gets more.
ANSWER_SECONDS = 20
# A shell that does not end by itself after its input has closed is ended.
END_SECONDS = 10

# The folder's files: names with a space, a quote and a leading dash among them.
FILES = ("notes.txt", "ferrit-build", "my notes.txt", "my ferrit", "it's-ferrit", "-dash.txt")

# (name, typed, the line after the Tab, or the lines it may be): in a folder that holds FILES.
ROWS = [
    ("endsnip's file", "endsnip no\t", "endsnip notes.txt "),
    ("endsnip's option", "endsnip notes.txt -\t", "endsnip notes.txt -p "),
    # Quoted: unquoted, -? is a pattern that zsh refuses when no file matches it, and that
    # bash turns into the name of a file that does.
    ("endsnip's usage option", "endsnip -\t", "endsnip -\\? "),
    ("nothing after endsnip's usage option", "endsnip -\\? -\t", "endsnip -\\? -"),
    ("endsnip's file with a space", "endsnip my\\ no\t", "endsnip my\\ notes.txt "),
    ("endsnip's file in quotes", "endsnip \"my no\t", "endsnip \"my notes.txt\" "),
    ("endsnip's file with a quote", "endsnip it\\'\t", "endsnip it\\'s-ferrit "),
    ("endsnip's file with a leading dash", "endsnip -d\t", "endsnip -dash.txt "),
    ("endsnip's option after a file with a space", "endsnip my\\ notes.txt -\t", "endsnip my\\ notes.txt -p "),
    ("nothing after endsnip's option", "endsnip notes.txt -p no\t", "endsnip notes.txt -p no"),
    ("ferrit-call's option with a value", "ferrit-call --ti\t", "ferrit-call --timeout="),
    ("ferrit-call's option without one", "ferrit-call --vers\t", "ferrit-call --version "),
    ("ferrit-call's program after =", "ferrit-call --ferrit=./ferrit-b\t", "ferrit-call --ferrit=./ferrit-build "),
    ("ferrit-call's program as the next word", "ferrit-call --ferrit ./ferrit-b\t",
     "ferrit-call --ferrit ./ferrit-build "),
    ("ferrit-call's program with a space after =", "ferrit-call --ferrit=./my\\ fe\t",
     "ferrit-call --ferrit=./my\\ ferrit "),
    ("ferrit-call's program with a space as the next word", "ferrit-call --ferrit ./my\\ fe\t",
     "ferrit-call --ferrit ./my\\ ferrit "),
    ("ferrit-call's program with a quote after =", "ferrit-call --ferrit=./it\\'\t",
     "ferrit-call --ferrit=./it\\'s-ferrit "),
    # zsh writes the option out in full, or the value in its own quoting: either line runs alike.
    ("ferrit-call's program after a shortened option", "ferrit-call --fer=./ferrit-b\t",
     ("ferrit-call --fer=./ferrit-build ", "ferrit-call --ferrit=./ferrit-build ")),
    ("ferrit-call's program in quotes after =", "ferrit-call --ferrit=\"./my fe\t",
     ("ferrit-call --ferrit=\"./my ferrit\" ", "ferrit-call --ferrit=./my\\ ferrit ")),
    ("ferrit-call's option after a program with a space", "ferrit-call --ferrit=./my\\ ferrit --ro\t",
     "ferrit-call --ferrit=./my\\ ferrit --room="),
    ("no file as a room", "ferrit-call --room=no\t", "ferrit-call --room=no"),
    ("no file as a room after a program with a space", "ferrit-call --ferrit ./my\\ ferrit --room=no\t",
     "ferrit-call --ferrit ./my\\ ferrit --room=no"),
    ("nothing after --help", "ferrit-call --help no\t", "ferrit-call --help no"),
]


class Shell:
    """An interactive shell on a terminal of its own."""

    def __init__(self, command, environment, folder):
        self.pid, self.terminal = pty.fork()
        if self.pid == 0:
            os.chdir(folder)
            os.execvpe(command[0], command, environment)
        self.output = b""

    def type(self, text):
        os.write(self.terminal, text.encode())

    def drain(self):
        while select.select([self.terminal], [], [], 0)[0]:
            try:
                self.output += os.read(self.terminal, 65536)
            except OSError:
                return

    def end(self):
        try:
            os.write(self.terminal, b"\x04")
        except OSError:
            pass
        deadline = time.monotonic() + END_SECONDS
        while time.monotonic() < deadline:
            self.drain()
            if os.waitpid(self.pid, os.WNOHANG)[0] == self.pid:
                break
            time.sleep(0.05)
        else:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.terminal)


def line_after(shell, typed, line_file):
    """The shell's line once `typed` is in, as its Ctrl-T key writes it; None when it never does."""
    if os.path.exists(line_file):
        os.unlink(line_file)
    shell.type(typed)
    # The key that writes the line, then Ctrl-U to clear it for the next row.
    shell.type("\x14")
    deadline = time.monotonic() + ANSWER_SECONDS
    while time.monotonic() < deadline:
        shell.drain()
        if os.path.exists(line_file):
            with open(line_file, encoding="utf-8") as written:
                text = written.read()
            if text.endswith("\n"):
                shell.type("\x15")
                return text[:-1]
        time.sleep(0.02)
    return None


def run_rows(name, shell, line_file, failures):
    for row, typed, wanted in ROWS:
        got = line_after(shell, typed, line_file)
        if got not in (wanted if isinstance(wanted, tuple) else (wanted,)):
            failures.append("%s, %s: typed %r, the line is %r, not %r" % (name, row, typed, got, wanted))


def shell_environment(home):
    return {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "dumb", "LC_ALL": "C.UTF-8"}


def main():
    completions = os.path.realpath(sys.argv[1])
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        folder = os.path.join(scratch, "work")
        os.mkdir(folder)
        for name in FILES:
            open(os.path.join(folder, name), "w").close()
        line_file = os.path.join(scratch, "line")
        home = os.path.join(scratch, "home")
        os.mkdir(home)

        bash = shutil.which("bash")
        loader = "/usr/share/bash-completion/bash_completion"
        if bash:
            # Where bash-completion looks for a user's own: ~/.local/share/bash-completion/completions,
            # under the names the install gives them.
            user_completions = os.path.join(home, ".local", "share", "bash-completion", "completions")
            os.makedirs(user_completions)
            for command in ("endsnip", "ferrit-call"):
                shutil.copy(os.path.join(completions, command + ".bash"), os.path.join(user_completions, command))
            if os.path.exists(loader):
                load = ". %s" % loader
                how = "bash with bash-completion"
            else:
                load = ". %s/endsnip; . %s/ferrit-call" % (user_completions, user_completions)
                how = "bash without bash-completion"
            rc = os.path.join(scratch, "bashrc")
            with open(rc, "w") as written:
                written.write("%s\nPS1='$ '\nbind -x '\"\\C-t\": printf \"%%s\\n\" \"$READLINE_LINE\" > %s'\n"
                              "bind 'set bell-style none'\n" % (load, line_file))
            shell = Shell([bash, "--noprofile", "--rcfile", rc, "-i"], shell_environment(home), folder)
            run_rows(how, shell, line_file, failures)
            shell.end()
        else:
            print("skipped: bash is not installed")

        zsh = shutil.which("zsh")
        if zsh:
            rc_folder = os.path.join(scratch, "zdot")
            os.mkdir(rc_folder)
            with open(os.path.join(rc_folder, ".zshrc"), "w") as written:
                written.write("fpath=(%s $fpath)\nautoload -Uz compinit\ncompinit -u -D\nPS1='$ '\n"
                              "write-line() { print -r -- \"$BUFFER\" > %s }\nzle -N write-line\n"
                              "bindkey '^T' write-line\nunsetopt beep\n" % (completions, line_file))
            environment = shell_environment(home)
            environment["ZDOTDIR"] = rc_folder
            shell = Shell([zsh, "-i"], environment, folder)
            run_rows("zsh", shell, line_file, failures)
            shell.end()
        else:
            print("skipped: zsh is not installed")

    for failure in failures:
        print("FAILED: " + failure, file=sys.stderr)
    if failures:
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
