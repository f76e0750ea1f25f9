"""The program at a real terminal, through a pseudo-terminal."""

import fcntl
import os
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest

from host import WINDOWS, command


class Terminal:
    """The program running with a pseudo-terminal as its console."""

    def __init__(self):
        self.master, self.slave = os.openpty()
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

        self.process = subprocess.Popen(
            command(), stdin=self.slave, stdout=self.slave,
            stderr=self.slave, start_new_session=True,
            preexec_fn=take_terminal, cwd=self.cwd)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for fd in (self.master, self.slave):
            if fd >= 0:
                os.close(fd)
        self.master = self.slave = -1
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
        os.write(self.master, keys.encode())

    def finish(self, timeout=10):
        status = self.process.wait(timeout=timeout)
        while self._read(0.1):
            pass
        return status

    def still_waiting(self, seconds=0.5):
        time.sleep(seconds)
        return self.process.poll() is None


@unittest.skipIf(WINDOWS, "the Windows pause belongs to its interpreter")
class AtATerminal(unittest.TestCase):
    def setUp(self):
        self.term = Terminal()
        self.addCleanup(lambda: self.term.close())

    def reach_pause(self, last_line):
        term = self.term
        term.expect("What name may I call you? ")
        term.type("Rook\n")
        term.expect("Do you want me to gauge your strength? Y or N? ")
        term.type("y\n")
        term.expect("Is this about right? Y or N? ")
        term.type("y\n")
        term.expect("Save this record, Rook? Y or N? ")
        term.type(last_line)
        term.expect("Press any key to continue . . . ")

    def test_prompts_show_before_each_wait_and_echo_stays_on_their_line(self):
        term = self.term
        self.reach_pause("n\n")
        self.assertIn(b"What name may I call you? Rook\r\n\r\n"
                      b"Tournamaster: I see. Rook, is it?\r\n", term.screen)
        self.assertIn(b"Save this record, Rook? Y or N? n\r\n\r\n\r\n"
                      b"Press any key", term.screen)
        term.type("k")
        self.assertEqual(term.finish(), 0)

    def test_every_prompt_is_shown_before_its_wait(self):
        term = self.term
        for prompt, answer in [
                ("What name may I call you? ", "Rook\n"),
                ("Do you want me to gauge your strength? Y or N? ", "n\n"),
                ("Health points (1 to 100): ", "lots\n"),
                ("Tournamaster: Please enter a whole number: ", "80\n"),
                ("Attack strength (1 to 10): ", "5\n"),
                ("Defense strength (1 to 10): ", "5\n"),
                ("Speed (1 to 10): ", "5\n"),
                ("Luck (1 to 5): ", "3\n"),
                ("Is this about right? Y or N? ", "x\n"),
                ("Tournamaster: Please enter Y or N: ", "y\n"),
                ("Save this record, Rook? Y or N? ", "y\n"),
                ("Please enter a name for the file: ", "rook.txt\n"),
                ("Filename rook.txt. Is this okay? Y or N? ", "y\n"),
                ("Press any key to continue . . . ", "k")]:
            term.expect(prompt)
            term.type(answer)
        self.assertEqual(term.finish(), 0)
        with open(os.path.join(term.cwd, "rook.txt")) as f:
            self.assertEqual(f.read(), "Rook\n80\n5\n5\n5\n3\n0\n")

    def test_pause_takes_one_key_without_enter(self):
        term = self.term
        # The rest of this line was typed before the pause and is no key.
        self.reach_pause("n but not yet\n")
        self.assertTrue(term.still_waiting())
        during = term.settings()
        self.assertFalse(during[3] & (termios.ICANON | termios.ECHO))
        term.type("k")
        self.assertEqual(term.finish(), 0)
        self.assertTrue(term.screen.endswith(
            b"Press any key to continue . . . \r\n"), term.screen)
        self.assertEqual(term.settings(), term.before)

    def test_ctrl_c_ends_the_run_and_leaves_the_terminal_as_it_was(self):
        for where in ["prompt", "pause"]:
            with self.subTest(where):
                if where == "pause":
                    self.reach_pause("n\n")
                else:
                    self.term.expect("What name may I call you? ")
                self.term.type("\x03")
                self.assertEqual(self.term.finish(), -signal.SIGINT)
                self.assertEqual(self.term.settings(), self.term.before)
                self.term.close()
                self.term = Terminal()


if __name__ == "__main__":
    unittest.main()
