"""A parent that does its own job control and restores nothing, as dash.

Usage: job_control.py COMMANDS REPORTS [--background] PROGRAM [ARG...]

Run as the leader of a session whose controlling terminal is standard
input. Starts PROGRAM as the foreground job in a process group of its own
and waits for it. When the job stops, it takes the terminal back, leaving
its settings exactly as the job left them, and writes "stopped SIGNAL" to
the descriptor REPORTS (after "started PID" at the start); a line "fg" on
the descriptor COMMANDS gives the terminal back to the job and continues
it, a line "bg" continues it in the background. At the end it writes
"exited STATUS" or "killed SIGNAL". With --background the job starts in
the background instead, with SIGTTIN and SIGTTOU ignored, as
`trap '' TTIN TTOU; PROGRAM &` starts it in dash.
"""

import os
import signal
import sys


def main():
    commands = os.fdopen(int(sys.argv[1]), "r")
    reports = os.fdopen(int(sys.argv[2]), "w", buffering=1)
    program = sys.argv[3:]
    background = program[0] == "--background"
    if background:
        program = program[1:]
    terminal = sys.stdin.fileno()
    # A shell with job control ignores these, to take the terminal back.
    for stop in (signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU):
        signal.signal(stop, signal.SIG_IGN)

    pid = os.fork()
    if pid == 0:
        try:
            os.setpgid(0, 0)
            if not background:
                os.tcsetpgrp(terminal, os.getpid())
            for stop in (signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU):
                if not background or stop == signal.SIGTSTP:
                    signal.signal(stop, signal.SIG_DFL)
            os.execv(program[0], program)
        finally:
            os._exit(127)
    # The child may have set its group and run the program already, as a
    # loaded machine often lets it: its group is then set, and its own.
    try:
        os.setpgid(pid, pid)
    except PermissionError:
        pass
    if not background:
        os.tcsetpgrp(terminal, pid)
    reports.write(f"started {pid}\n")

    while True:
        _, status = os.waitpid(pid, os.WUNTRACED)
        os.tcsetpgrp(terminal, os.getpgrp())
        if os.WIFSTOPPED(status):
            reports.write(f"stopped {os.WSTOPSIG(status)}\n")
            command = commands.readline().strip()
            if command not in ("fg", "bg"):
                os.killpg(pid, signal.SIGKILL)
                continue
            if command == "fg":
                os.tcsetpgrp(terminal, pid)
            os.killpg(pid, signal.SIGCONT)
        elif os.WIFSIGNALED(status):
            reports.write(f"killed {os.WTERMSIG(status)}\n")
            return
        else:
            reports.write(f"exited {os.WEXITSTATUS(status)}\n")
            return


if __name__ == "__main__":
    main()
