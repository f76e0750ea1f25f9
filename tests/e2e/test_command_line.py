"""--help and --version, and that every other argument changes nothing."""

import os
import subprocess
import unittest

from host import WINDOWS, InFolder, command, run, started_nothing, text

VERSION = os.environ.get("TOURNAMASTER_VERSION")
HELP_OPTIONS = ["--help", "/?"] if WINDOWS else ["--help"]


class CommandLine(InFolder):

    def answer(self, *args):
        """Runs with standard input a pipe that never ends: a program that
        read it, or paused, would never exit."""
        read_end, write_end = os.pipe()
        try:
            for _ in range(2):
                result = subprocess.run(command(*args), stdin=read_end,
                                        capture_output=True, cwd=self.cwd,
                                        timeout=60, check=False)
                if not started_nothing(result):
                    break
        finally:
            os.close(read_end)
            os.close(write_end)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.listdir(self.cwd), [])
        return text(result.stdout)

    def test_help_says_what_the_program_does_and_where_the_manual_is(self):
        for args in [[option] for option in HELP_OPTIONS] + [
                ["-x", "--help"], ["--help", "--version"]]:
            with self.subTest(args=args):
                shown = self.answer(*args)
                usage = ("Usage: tournamaster [--help | /? | --version]\n"
                         if WINDOWS else
                         "Usage: tournamaster [--help | --version]\n")
                self.assertTrue(shown.startswith(usage), shown)
                for part in ["--help", "--version", "Registers one fighter",
                             "The manual: "]:
                    self.assertIn(part, shown)
                self.assertNotIn("Tournamaster:", shown)

    @unittest.skipUnless(VERSION, "TOURNAMASTER_VERSION names the version")
    def test_version_names_the_version_first(self):
        for args in [["--version"], ["rook.txt", "--version", "--help"]]:
            with self.subTest(args=args):
                lines = self.answer(*args).splitlines()
                self.assertEqual(lines[0], f"tournamaster {VERSION}")
                self.assertIn("MIT", lines[-1])

    def test_every_other_argument_starts_the_dialogue(self):
        others = [["-h"], ["--helpx"], ["-V"], ["--", "--help"],
                  ["--version=2"]]
        if not WINDOWS:
            others.append(["/?"])
        plain = run("", self.cwd, timeout=60)
        for args in others:
            with self.subTest(args=args):
                result = run("", self.cwd, timeout=60, args=args)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, plain.stdout)

    @unittest.skipIf(WINDOWS, "no /dev/full there")
    def test_an_answer_that_cannot_be_written_fails(self):
        for args in [["--help"], ["--version"]]:
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    result = subprocess.run(command(*args), stdin=subprocess.DEVNULL,
                                            stdout=full, stderr=subprocess.PIPE,
                                            cwd=self.cwd, timeout=60, check=False)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, b"tournamaster: write error: "
                                 b"No space left on device\n")


if __name__ == "__main__":
    unittest.main()
