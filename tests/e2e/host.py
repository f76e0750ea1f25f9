"""The host's lines, and a way to run the built program on a script.

The texts here are written out in full, not taken from the program, so
that a change to any byte the host says shows up as a failing transcript.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

# The rows send these signals and expect what a program started from an
# interactive shell meets. One ignored by whatever started the suite
# (nohup, a script's background job, a test runner) is kept ignored by
# the program, as it should be, and would fail every such row for nothing.
# SIGPIPE is Python's own, and given back to each child by subprocess.
for _name in ("SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM", "SIGUSR1", "SIGUSR2",
              "SIGALRM", "SIGXCPU", "SIGVTALRM", "SIGPROF"):
    _number = getattr(signal, _name, None)
    if _number is not None and signal.getsignal(_number) == signal.SIG_IGN:
        signal.signal(_number, signal.SIG_DFL)

# The program under test: TOURNAMASTER_EXE, else the README's build.
EXE = os.environ.get(
    "TOURNAMASTER_EXE",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                 os.pardir, "build", "tournamaster"))
# A command to run the program under, such as "wine" for a Windows build.
RUNNER = os.environ.get("TOURNAMASTER_RUNNER", "").split()
# "windows" where the program runs under the Microsoft C runtime.
WINDOWS = os.environ.get("TOURNAMASTER_PLATFORM", "posix") == "windows"
# A Windows build run under Wine, where some of Windows' answers differ
# (shared/wine-notes.md): a row Wine cannot stage is skipped, with why.
WINE = WINDOWS and any(os.path.basename(part).startswith("wine")
                       for part in RUNNER)

# Whether the save uses what only Linux has (ACLs and other extended
# attributes, file flags, renameat2): a build without it says so.
LINUX_CALLS = (sys.platform.startswith("linux") and
               os.environ.get("TOURNAMASTER_LINUX_EXTRAS", "1") == "1")

# The first three sets the unseeded C library generator gives the gauge.
if WINDOWS:
    GAUGE = [(92, 5, 10, 9, 5), (75, 9, 4, 9, 2), (56, 9, 10, 10, 1)]
else:
    GAUGE = [(84, 8, 6, 9, 5), (86, 7, 6, 5, 1), (63, 9, 10, 8, 5)]

GREETING = ("Tournamaster: Welcome to the Tournament!\n"
            "Tournamaster: What name may I call you? ")
LEAD_IN = (
    "Tournamaster: I need to record your personal fighting statistics.\n"
    "Tournamaster: I'm normally a pretty good judge of aptitude.\n"
    "Tournamaster: Do you want me to gauge your strength? Y or N? ")
ENTRY = ("\nTournamaster: Please enter your statistics here."
         "\nTournamaster: The values in parenthesis are suggested for "
         "beginning fighters.\n\n")
PROMPTS = ["Health points (1 to 100): ", "Attack strength (1 to 10): ",
           "Defense strength (1 to 10): ", "Speed (1 to 10): ",
           "Luck (1 to 5): "]
ABOUT_RIGHT = "Tournamaster: Is this about right? Y or N? "
YES_OR_NO = "Tournamaster: Please enter Y or N: "
WHOLE_NUMBER = "Tournamaster: Please enter a whole number: "
FILE_NAME = "Tournamaster: Please enter a name for the file: "
SAVED = "Tournamaster: File saved.\n"
PAUSE = "Press any key to continue . . . \n"
CLOSE = "\n\n" + PAUSE


def opening(name):
    return GREETING + "\nTournamaster: I see. " + name + ", is it?\n"


def sheet(name, stats):
    hp, atk, dfn, spd, luk = stats
    return (f"\n\n{name}'s Stats\n---------------\nHP: {hp}\nAttack: {atk}\n"
            f"Defense: {dfn}\nSpeed: {spd}\nLuck: {luk}\n\n")


def hand_entry():
    return ENTRY + "".join(PROMPTS)


def save_question(name):
    return "Tournamaster: Save this record, " + name + "? Y or N? "


def confirm(filename):
    return "Tournamaster: Filename " + filename + ". Is this okay? Y or N? "


def farewell(name):
    return SAVED + "Tournamaster: See you in the Tournament, " + name + "!"


def could_not_save(filename, reason):
    return ("Tournamaster: I could not save the file " + filename + " (" +
            reason + ").\n")


def record(name, stats, wins=0):
    return "".join(f"{field}\n" for field in (name, *stats, wins))


def command(*args, exe=EXE):
    """The command line that starts the program (or a copy of it)."""
    return RUNNER + [os.path.abspath(exe), *args]


def traced_env():
    """The environment for a run under strace, where LeakSanitizer cannot
    work and would end a sanitized program at its exit."""
    options = os.environ.get("ASAN_OPTIONS", "")
    return dict(os.environ,
                ASAN_OPTIONS=(options + ":" if options else "") +
                "detect_leaks=0")


def run(script, cwd, timeout=20, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, args=(), exe=EXE, **popen):
    """Runs the program with `script` as its whole standard input; with no
    script, `popen` says what standard input is."""
    data = None if script is None else script.encode("utf-8",
                                                     "surrogateescape")

    def once():
        return subprocess.run(command(*args, exe=exe), input=data,
                              stdout=stdout, stderr=stderr, cwd=cwd,
                              timeout=timeout, check=False, **popen)
    result = once()
    if started_nothing(result) and data is not None:
        result = once()
    return result


def started_nothing(result):
    """Whether Wine failed before the program could say anything.

    The program writes its first line before it reads, so a run that
    failed with no byte on either stream never reached it. Wine can fail
    that way while a fresh prefix finishes starting its services; such a
    run may be tried once more, and says so."""
    if not (RUNNER and WINDOWS and result.returncode != 0 and
            not result.stdout and not result.stderr):
        return False
    sys.stderr.write(f"host: Wine started nothing (status "
                     f"{result.returncode}, no output): tried once more\n")
    return True


def text(raw):
    """A file or output as written, with the platform's line ends as '\\n'.

    Under Windows text mode every line break must have reached it as CR LF.
    """
    decoded = raw.decode("utf-8", "surrogateescape")
    if not WINDOWS:
        return decoded
    if re.search(r"(?<!\r)\n", decoded):
        raise AssertionError(f"a bare LF under Windows text mode: {decoded!r}")
    return decoded.replace("\r\n", "\n")


class InFolder(unittest.TestCase):
    """A test whose runs of the program each happen in `self.cwd`, a
    scratch folder of the test's own."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="tournamaster-")
        self.addCleanup(folder.cleanup)
        self.cwd = folder.name

    def device(self, name):
        """/dev/NAME to save to, or as root a node of that device in the
        scratch folder: a save that took a device for a record, as root,
        would put a file in its place, and /dev is the system's."""
        if not (hasattr(os, "geteuid") and os.geteuid() == 0):
            return "/dev/" + name
        os.mknod(os.path.join(self.cwd, name), 0o20666,
                 os.stat("/dev/" + name).st_rdev)
        return name
