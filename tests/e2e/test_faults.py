"""Ways a careful user, or a careless script, could try to break a run."""

import os
import select
import signal
import subprocess
import threading
import time
import unittest

from host import (CLOSE, GREETING, WINDOWS, InFolder, command, record, run,
                  text)

# Hand entry, a rejected sheet, a bad number, a failed save and a retry:
# every kind of read and every phase in one session.
FULL_SESSION = ("Iron Maw\nn\n80 5 5 5 3\nn\n90\nabc\n6\n6\n6\n4\ny\n"
                "y\nnodir/x.txt\ny\ny\nmaw.txt\ny\nk")
SAVED = record("Iron Maw", (90, 6, 6, 6, 4))


class Faults(InFolder):
    def setUp(self):
        super().setUp()
        self.saved = os.path.join(self.cwd, "maw.txt")

    def test_input_cut_at_every_byte_still_closes(self):
        for cut in range(len(FULL_SESSION) + 1):
            with self.subTest(cut=cut):
                result = run(FULL_SESSION[:cut], self.cwd)
                self.assertEqual(result.returncode, 0, result.stderr)
                output = text(result.stdout)
                self.assertTrue(output.startswith(GREETING), output)
                self.assertTrue(output.endswith(CLOSE), output)
                said_saved = "Tournamaster: File saved.\n" in output
                self.assertEqual(os.path.exists(self.saved), said_saved)
                if said_saved:
                    with open(self.saved, "rb") as f:
                        self.assertEqual(text(f.read()), SAVED)
                    os.remove(self.saved)

    def assert_only_the_record(self):
        self.assertEqual(os.listdir(self.cwd), ["maw.txt"])
        with open(self.saved, "rb") as f:
            self.assertEqual(text(f.read()), SAVED)

    @unittest.skipIf(WINDOWS, "no /dev/full or SIGPIPE there")
    def test_output_that_cannot_be_written_is_reported_once_at_exit(self):
        def pipe_closed_sigpipe_ignored():
            read_end, write_end = os.pipe()
            os.close(read_end)
            return write_end, lambda: signal.signal(signal.SIGPIPE,
                                                    signal.SIG_IGN)

        def full_device():
            return os.open("/dev/full", os.O_WRONLY), None

        for label, open_output, reason in [
                ("a full device", full_device, "No space left on device"),
                ("a closed pipe, SIGPIPE ignored", pipe_closed_sigpipe_ignored,
                 "Broken pipe")]:
            with self.subTest(label):
                output, preexec = open_output()
                try:
                    result = run(FULL_SESSION, self.cwd, stdout=output,
                                 preexec_fn=preexec)
                finally:
                    os.close(output)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr,
                                 f"tournamaster: write error: {reason}\n"
                                 .encode())
                self.assert_only_the_record()
                os.remove(self.saved)

    @unittest.skipUnless(WINDOWS, "the Windows pipe errors")
    def test_a_closed_output_pipe_is_a_broken_pipe(self):
        # The C runtime calls it EINVAL; the user is told what it is.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = run(FULL_SESSION, self.cwd, stdout=write_end,
                         preexec_fn=lambda: signal.signal(signal.SIGPIPE,
                                                          signal.SIG_IGN))
        finally:
            os.close(write_end)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(text(result.stderr),
                         "tournamaster: write error: Broken pipe\n")
        self.assert_only_the_record()

    @unittest.skipIf(WINDOWS, "POSIX descriptors")
    def test_closed_standard_descriptors_never_take_the_record(self):
        for closed in [(1,), (2,), (1, 2)]:
            with self.subTest(closed=closed):
                result = run(FULL_SESSION, self.cwd,
                             preexec_fn=lambda fds=closed: [os.close(fd)
                                                            for fd in fds])
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr, b"")
                if 1 not in closed:
                    self.assertTrue(text(result.stdout).endswith(CLOSE))
                self.assert_only_the_record()
                os.remove(self.saved)

    @unittest.skipIf(WINDOWS, "POSIX non-blocking descriptors")
    def test_non_blocking_standard_streams_wait_and_lose_nothing(self):
        # Hand-entry rounds: well past what a pipe holds at once.
        rounds = "80 5 5 5 3\nn\n" * 1500
        script = f"Iron Maw\nn\n{rounds}90 6 6 6 4\ny\ny\nmaw.txt\ny\nk"
        expected = run(script, self.cwd).stdout
        os.remove(self.saved)
        self.assertGreater(len(expected), 4 * 65536)

        in_read, in_write = os.pipe()
        out_read, out_write = os.pipe()
        os.set_blocking(in_read, False)
        os.set_blocking(out_write, False)
        process = subprocess.Popen(command(), stdin=in_read,
                                   stdout=out_write, cwd=self.cwd)

        def slow_writer():
            data = script.encode()
            for at in range(0, len(data), 4096):
                os.write(in_write, data[at:at + 4096])
                time.sleep(0.002)
            os.close(in_write)

        writer = threading.Thread(target=slow_writer)
        writer.start()
        time.sleep(0.5)  # a slow reader: the program must wait for room
        received = b""
        while True:
            ready, _, _ = select.select([out_read], [], [], 0.2)
            if ready:
                received += os.read(out_read, 65536)
            elif process.poll() is not None:
                break
        writer.join()
        self.assertEqual(process.wait(timeout=20), 0)
        # Shared with the program, so its flags are the ones it ran with.
        self.assertFalse(os.get_blocking(in_read))
        self.assertFalse(os.get_blocking(out_write))
        for fd in (in_read, out_read, out_write):
            os.close(fd)
        self.assertEqual(received, expected)
        self.assert_only_the_record()

    @unittest.skipIf(WINDOWS, "no SIGPIPE there")
    def test_a_closed_output_pipe_ends_the_run(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        with subprocess.Popen(command(), stdin=subprocess.PIPE,
                              stdout=write_end, cwd=self.cwd) as process:
            os.close(write_end)
            # The process may die before it reads a byte of this.
            try:
                process.communicate(FULL_SESSION.encode(), timeout=20)
            except BrokenPipeError:
                process.wait(timeout=20)
        self.assertEqual(process.returncode, -signal.SIGPIPE)

    def test_no_standard_input_at_all(self):
        for label, stdin, preexec in [
                ("the null device", subprocess.DEVNULL, None),
                ("a closed descriptor", None, lambda: os.close(0))]:
            with self.subTest(label):
                result = run(None, self.cwd, stdin=stdin,
                             preexec_fn=preexec)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(text(result.stdout), GREETING + CLOSE)


    @unittest.skipIf(WINDOWS or not os.path.exists("/proc/self/status"),
                     "reads the program's peak memory from /proc")
    def test_memory_stays_flat_however_long_the_name_line(self):
        def peak_kib(name_length):
            """The program's peak resident memory, read while it waits at
            the pause: its own, from its exec on."""
            with subprocess.Popen(command(), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE,
                                  cwd=self.cwd) as process:
                chunk = b"n" * 65536
                for _ in range(name_length // len(chunk)):
                    process.stdin.write(chunk)
                process.stdin.write(b"n\ny\ny\nn")
                process.stdin.flush()
                shown = b""
                while not shown.endswith(b"Press any key to continue . . . "):
                    more = process.stdout.read1(65536)
                    self.assertTrue(more, shown[-200:])
                    shown += more[-200:]
                with open(f"/proc/{process.pid}/status") as status:
                    peak = next(int(line.split()[1]) for line in status
                                if line.startswith("VmHWM:"))
                process.stdin.close()
                self.assertEqual(process.wait(timeout=20), 0)
                return peak

        short, long = peak_kib(0), peak_kib(256 * 1024 * 1024)
        self.assertLess(long - short, 2048, (short, long))


if __name__ == "__main__":
    unittest.main()
