"""Ways a careful user, or a careless script, could try to break a run."""

import os
import signal
import subprocess
import tempfile
import unittest

from host import CLOSE, GREETING, WINDOWS, command, console, record, run, text

# Hand entry, a rejected sheet, a bad number, a failed save and a retry:
# every kind of read and every phase in one session.
FULL_SESSION = ("Iron Maw\nn\n80 5 5 5 3\nn\n90\nabc\n6\n6\n6\n4\ny\n"
                "y\nnodir/x.txt\ny\ny\nmaw.txt\ny\nk")
SAVED = record("Iron Maw", (90, 6, 6, 6, 4))


class Faults(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="tournamaster-")
        self.cwd = self._dir.name
        self.saved = os.path.join(self.cwd, "maw.txt")

    def tearDown(self):
        self._dir.cleanup()

    def test_input_cut_at_every_byte_still_closes(self):
        for cut in range(len(FULL_SESSION) + 1):
            with self.subTest(cut=cut):
                result = run(FULL_SESSION[:cut], self.cwd)
                self.assertEqual(result.returncode, 0, result.stderr)
                output = console(result.stdout)
                self.assertTrue(output.startswith(GREETING), output)
                self.assertTrue(output.endswith(CLOSE), output)
                said_saved = "Tournamaster: File saved.\n" in output
                self.assertEqual(os.path.exists(self.saved), said_saved)
                if said_saved:
                    with open(self.saved, "rb") as f:
                        self.assertEqual(text(f.read()), SAVED)
                    os.remove(self.saved)

    @unittest.skipIf(WINDOWS, "no /dev/full there")
    def test_output_to_a_full_device_still_saves_what_was_asked(self):
        with open("/dev/full", "wb") as full:
            result = run(FULL_SESSION, self.cwd, stdout=full)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.saved, "rb") as f:
            self.assertEqual(text(f.read()), SAVED)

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
                self.assertEqual(console(result.stdout), GREETING + CLOSE)


if __name__ == "__main__":
    unittest.main()
