"""The program at a pseudo-terminal, for the suites that need one: typed
keys, the screen as shown, the terminal's settings, and a parent that
does job control as a shell would.
"""

import fcntl
import os
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

from host import command

JOB_CONTROL = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                           "job_control.py")


class Terminal:
    """The program running with a pseudo-terminal as its console.

    With `job_control`, it runs as the job of a parent that stops and
    continues it as a shell would, and restores nothing of the terminal.
    `preexec` runs in the program's process before it starts.
    """

    def __init__(self, job_control=False, preexec=None, env=None,
                 user_settings=True, background=False, tracer=None):
        self.master, self.slave = os.openpty()
        if user_settings:
            attrs = termios.tcgetattr(self.slave)
            # Settings a user might have chosen, so that a restore to some
            # default instead of to what was there would show.
            attrs[3] &= ~termios.ECHOCTL
            attrs[6][termios.VMIN] = 3
            termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self.before = termios.tcgetattr(self.slave)
        self.screen = b""
        self.seen = 0
        self.cwd = tempfile.mkdtemp(prefix="tournamaster-")

        def take_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            # Fatal signals that dump core leave nothing in the folder.
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            if preexec:
                preexec()

        argv, fds = command(), ()
        self.reports = self.commands = None
        if job_control:
            commands_read, self.commands = os.pipe()
            reports_read, reports_write = os.pipe()
            fds = (commands_read, reports_write)
            argv = [sys.executable, JOB_CONTROL, str(commands_read),
                    str(reports_write)] + (
                        ["--background"] if background else []) + argv
        if tracer:
            # Before the parent, so that a stop still reaches it.
            argv = tracer(os.ttyname(self.slave)) + argv
        self.process = subprocess.Popen(
            argv, stdin=self.slave, stdout=self.slave, stderr=self.slave,
            start_new_session=True, preexec_fn=take_terminal, cwd=self.cwd,
            pass_fds=fds, env=env)
        self.pid = self.process.pid
        if job_control:
            for fd in fds:
                os.close(fd)
            self.reports = os.fdopen(reports_read, "r")
            self.pid = int(self.report().split()[1])

    def report(self, timeout=10):
        """The job-control parent's next report on its job."""
        ready, _, _ = select.select([self.reports], [], [], timeout)
        if not ready:
            raise AssertionError(f"no report; screen: {self.screen!r}")
        line = self.reports.readline().strip()
        if not line:
            # What it wrote before it ended, a traceback say, is on the
            # terminal.
            while self._read(0.1):
                pass
            raise AssertionError(
                f"the job-control parent ended without a report (status "
                f"{self.process.poll()}); screen: {self.screen!r}")
        return line

    def fg(self):
        os.write(self.commands, b"fg\n")

    def bg(self):
        os.write(self.commands, b"bg\n")

    def key_press_mode(self):
        flags = self.settings()[3]
        return not flags & (termios.ICANON | termios.ECHO)

    def await_key_press_mode(self, timeout=10):
        """Waits until the program has set the terminal to one key, and
        raises AssertionError if it does not within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while not self.key_press_mode():
            if time.monotonic() > deadline:
                raise AssertionError("the terminal never took one key")
            time.sleep(0.01)

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        for fd in (self.master, self.slave):
            if fd >= 0:
                os.close(fd)
        self.master = self.slave = -1
        if self.reports:
            self.reports.close()
            os.close(self.commands)
            self.reports = None
        shutil.rmtree(self.cwd, ignore_errors=True)

    def settings(self):
        return termios.tcgetattr(self.slave)

    def _read(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if ready:
            self.screen += os.read(self.master, 4096)
            return True
        return False

    def expect(self, text, timeout=10):
        """Waits until `text` is on the screen after what was expected last:
        the program has flushed it."""
        deadline = time.monotonic() + timeout
        while (found := self.screen.find(text.encode(), self.seen)) < 0:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{text!r} never shown; screen: "
                                     f"{self.screen!r}")
            self._read(left)
        self.seen = found + len(text)

    def type(self, keys):
        os.write(self.master, keys.encode("utf-8"))

    def finish(self, timeout=10):
        status = self.process.wait(timeout=timeout)
        while self._read(0.1):
            pass
        return status

    def still_waiting(self, seconds=0.5):
        time.sleep(seconds)
        return self.process.poll() is None
