"""The close's pause: at a real terminal, through a pseudo-terminal, and
from input that is not one."""

import fcntl
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from host import (ABOUT_RIGHT, CLOSE, GAUGE, LEAD_IN, WINDOWS, InFolder,
                  command, opening, save_question, sheet, started_nothing,
                  text, traced_env)
from terminal import Terminal


class FromAPipe(InFolder):
    """Input that is not a terminal: the pause's key is the next character
    of the input, on every system."""

    def run_held_open(self, script, timeout=30):
        """Runs the program with `script` written to its standard input, a
        pipe that stays open, as a program driving this one holds it. The
        output once the program ends, or an AssertionError if it has not
        ended within `timeout` seconds."""
        process = subprocess.Popen(command(), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=self.cwd)

        def end():
            if process.poll() is None:
                process.kill()
            process.wait()
            for stream in (process.stdin, process.stdout, process.stderr):
                stream.close()
        self.addCleanup(end)
        process.stdin.write(script.encode())
        process.stdin.flush()
        said = {process.stdout: b"", process.stderr: b""}
        open_streams = list(said)
        deadline = time.monotonic() + timeout
        while open_streams:
            left = deadline - time.monotonic()
            ready, _, _ = select.select(open_streams, [], [], max(left, 0))
            if not ready:
                raise AssertionError(
                    f"still running after {timeout} s with its input open; "
                    f"it said {said[process.stdout][-200:]!r}")
            for stream in ready:
                more = os.read(stream.fileno(), 65536)
                said[stream] += more
                if not more:
                    open_streams.remove(stream)
        result = subprocess.CompletedProcess(
            process.args, process.wait(timeout=max(left, 1)),
            said[process.stdout], said[process.stderr])
        if started_nothing(result):
            return self.run_held_open(script, timeout)
        return result

    def test_a_key_already_sent_ends_the_pause_though_the_input_stays_open(
            self):
        # The key is the line end after the last answer: read ahead with
        # it, and no more to come.
        result = self.run_held_open("Rook\ny\ny\nn\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(
            text(result.stdout),
            opening("Rook") + LEAD_IN + sheet("Rook", GAUGE[0]) + ABOUT_RIGHT +
            "\n" + save_question("Rook") + CLOSE)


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
        # Typed before the pause, so no key: the rest of the last line read,
        # and a key still in the terminal's queue behind it.
        for typed_ahead in ["n but not yet\n", "n\nk"]:
            with self.subTest(typed_ahead=typed_ahead):
                self.term.close()
                self.term = term = Terminal()
                self.reach_pause(typed_ahead)
                self.assertTrue(term.still_waiting())
                self.assertTrue(term.key_press_mode())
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


    def test_every_fatal_signal_at_the_pause_restores_the_terminal_first(self):
        fatal = [signal.SIGHUP, signal.SIGQUIT, signal.SIGTERM,
                 signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM,
                 signal.SIGPIPE, signal.SIGXCPU, signal.SIGVTALRM,
                 signal.SIGPROF, signal.SIGABRT, signal.SIGSEGV,
                 signal.SIGSYS, signal.SIGIO, signal.SIGRTMIN,
                 signal.SIGRTMAX]
        for sig in fatal:
            with self.subTest(signal.Signals(sig).name
                              if sig in signal.Signals.__members__.values()
                              else sig):
                self.term.close()
                self.term = term = Terminal()
                self.reach_pause("n\n")
                self.assertTrue(term.key_press_mode())
                os.kill(term.pid, sig)
                self.assertEqual(term.finish(), -sig)
                self.assertEqual(term.settings(), term.before)

    def test_signals_ignored_at_start_stay_ignored_at_the_pause(self):
        def ignore():
            for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGUSR1):
                signal.signal(sig, signal.SIG_IGN)

        self.term.close()
        self.term = term = Terminal(preexec=ignore)
        self.reach_pause("n\n")
        term.type("\x03")
        os.kill(term.pid, signal.SIGHUP)
        os.kill(term.pid, signal.SIGUSR1)
        self.assertTrue(term.still_waiting())
        self.assertTrue(term.key_press_mode())
        term.type("k")
        self.assertEqual(term.finish(), 0)
        self.assertEqual(term.settings(), term.before)

    def test_a_stop_at_the_pause_restores_and_a_continue_waits_again(self):
        ways = [("Ctrl-Z", signal.SIGTSTP, lambda term: term.type("\x1a")),
                ("SIGTTIN", signal.SIGTTIN,
                 lambda term: os.kill(term.pid, signal.SIGTTIN)),
                ("SIGTTOU", signal.SIGTTOU,
                 lambda term: os.kill(term.pid, signal.SIGTTOU))]
        def non_blocking():
            flags = fcntl.fcntl(0, fcntl.F_GETFL)
            fcntl.fcntl(0, fcntl.F_SETFL, flags | os.O_NONBLOCK)

        for (label, sig, stop), preexec in [
                (way, preexec) for way in ways
                for preexec in (None, non_blocking)]:
            with self.subTest(label, non_blocking=preexec is not None):
                self.term.close()
                self.term = term = Terminal(job_control=True, preexec=preexec)
                self.reach_pause("n\n")
                self.assertTrue(term.key_press_mode())
                for _ in range(2):  # stopped twice, continued twice
                    stop(term)
                    self.assertEqual(term.report(), f"stopped {sig}")
                    # The parent restores nothing: this is the program's.
                    self.assertEqual(term.settings(), term.before)
                    term.fg()
                    term.await_key_press_mode()
                    self.assertTrue(term.still_waiting(0.2))
                term.type("k")
                self.assertEqual(term.report(), "exited 0")
                self.assertEqual(term.settings(), term.before)

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_a_stop_while_the_terminal_is_set_up_again_is_waited_out(self):
        # Continued after a stop, the pause sets the terminal up again; a
        # second stop that comes right then must not leave it in line mode.
        # strace, tracing the job-control parent so that stops still reach
        # it, holds that call while the second stop is sent.
        logs = tempfile.TemporaryDirectory(prefix="tournamaster-log-")
        self.addCleanup(logs.cleanup)
        log = os.path.join(logs.name, "terminal.log")

        def stopped_and_continued(tracer):
            self.term.close()
            self.term = term = Terminal(job_control=True, tracer=tracer,
                                        env=traced_env())
            self.reach_pause("n\n")
            term.await_key_press_mode()
            os.kill(term.pid, signal.SIGTTIN)
            self.assertEqual(term.report(), f"stopped {signal.SIGTTIN}")
            term.fg()
            return term

        # Which of the program's terminal calls sets it up after the
        # continue: the first to set it (TCSETSF) after SIGCONT.
        term = stopped_and_continued(lambda tty: [
            "strace", "-f", "-qq", "-o", log, "-e", "trace=ioctl", "-P", tty])
        term.await_key_press_mode()
        term.type("k")
        self.assertEqual(term.report(), "exited 0")
        program, calls, setup = str(term.pid), 0, None
        with open(log) as f:
            continued = False
            for line in f:
                if not line.startswith(program + " "):
                    continue
                continued = continued or "--- SIGCONT" in line
                if " ioctl(" in line:
                    calls += 1
                    if continued and "TCSETS" in line and setup is None:
                        setup = calls
        self.assertIsNotNone(setup)

        term = stopped_and_continued(lambda tty: [
            "strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=ioctl",
            "-P", tty, "-e",
            f"inject=ioctl:delay_exit=1500000:when={setup}"])
        time.sleep(0.5)  # inside the held call
        os.kill(term.pid, signal.SIGTTIN)
        self.assertEqual(term.report(), f"stopped {signal.SIGTTIN}")
        self.assertEqual(term.settings(), term.before)
        term.fg()
        term.await_key_press_mode()
        self.assertTrue(term.still_waiting(0.2))
        term.type("k")
        self.assertEqual(term.report(), "exited 0")
        self.assertEqual(term.settings(), term.before)

    def test_continued_in_the_background_then_brought_back_waits_again(self):
        # Ctrl-Z, bg, fg: in the background the wait stops at its read with
        # the terminal untouched; back in front, the one-key wait returns.
        self.term.close()
        self.term = term = Terminal(job_control=True)
        self.reach_pause("n\n")
        self.assertTrue(term.key_press_mode())
        term.type("\x1a")
        self.assertEqual(term.report(), f"stopped {signal.SIGTSTP}")
        term.bg()
        self.assertEqual(term.report(), f"stopped {signal.SIGTTIN}")
        self.assertEqual(term.settings(), term.before)
        term.fg()
        term.await_key_press_mode()
        term.type("k")
        self.assertEqual(term.report(), "exited 0")
        self.assertEqual(term.settings(), term.before)

    def test_from_the_background_the_terminal_is_left_alone(self):
        # The input is the terminal the job may not read: its end.
        self.term.close()
        self.term = term = Terminal(job_control=True, background=True)
        term.expect("Press any key to continue . . . ")
        self.assertEqual(term.report(), "exited 0")
        self.assertEqual(term.settings(), term.before)


if __name__ == "__main__":
    unittest.main()
