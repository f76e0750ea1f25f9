"""Where a record can be saved, and what a save that fails leaves behind.

Each case runs the built program through a whole saving session: the
system's own file handling is what is under test.
"""

import contextlib
import os
import resource
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from host import (EXE, GAUGE, WINDOWS, InFolder, confirm, console, could_not_save, farewell,
                  opening, record, run, save_question, sheet, text, FILE_NAME,
                  ABOUT_RIGHT, LEAD_IN, CLOSE)

G1 = GAUGE[0]
RECORD = record("Rook", G1)
OLD = "An older record, longer than the one that replaces it\n" * 4
START = (opening("Rook") + LEAD_IN + sheet("Rook", G1) + ABOUT_RIGHT + "\n" +
         save_question("Rook"))


def saving(filename, then="y\n"):
    """The script that saves to `filename`, answering `then` if it fails."""
    return f"Rook\ny\ny\ny\n{filename}\ny\n{then}"


def saved(filename):
    return (START + FILE_NAME + confirm(filename) + "\n" + farewell("Rook") +
            CLOSE)


def failed(filename, reason):
    """A failed save, offered again and declined."""
    return (START + FILE_NAME + confirm(filename) + "\n" +
            could_not_save(filename, reason) + save_question("Rook") + CLOSE)


# A fighter's name longer than a page: the record outgrows the room that
# an old one holds.
LONG_NAME = "R" * 5000


def long_named(filename, reason=None):
    """The script that saves LONG_NAME's record to `filename`, and what the
    host says: the save refused for `reason` and declined, or done."""
    script = f"{LONG_NAME}\ny\ny\ny\n{filename}\ny\nn\n"
    said = (opening(LONG_NAME) + LEAD_IN + sheet(LONG_NAME, G1) +
            ABOUT_RIGHT + "\n" + save_question(LONG_NAME) + FILE_NAME +
            confirm(filename) + "\n")
    if reason is None:
        return script, said + farewell(LONG_NAME) + CLOSE
    return script, (said + could_not_save(filename, reason) +
                    save_question(LONG_NAME) + CLOSE)


class Folder(InFolder):

    @contextlib.contextmanager
    def small_disk(self, size="8k", inodes=None):
        """A tmpfs of `size` (and `inodes`) mounted at "disk" while in use."""
        disk = self.path("disk")
        os.mkdir(disk)
        options = f"size={size}" + (f",nr_inodes={inodes}" if inodes else "")
        if subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs",
                           disk], capture_output=True,
                          check=False).returncode != 0:
            self.skipTest("no tmpfs mounts here")
        try:
            yield disk
        finally:
            subprocess.run(["umount", disk], check=False)

    @staticmethod
    def fill(disk):
        """Takes every byte left on `disk`, in a file of its own."""
        with contextlib.suppress(OSError), \
                open(os.path.join(disk, "filler"), "wb", buffering=0) as f:
            while f.write(b"x" * 512):
                pass

    def clear(self):
        for name in os.listdir(self.cwd):
            path = self.path(name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)

    def path(self, name):
        return os.path.join(self.cwd, name)

    def write(self, name, data):
        """A record file as the program would have written it."""
        with open(self.path(name), "w",
                  newline="\r\n" if WINDOWS else "\n") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return text(f.read())

    def session(self, script, expected, **popen):
        result = run(script, self.cwd, **popen)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(console(result.stdout), expected)

    def assert_folder(self, expected):
        """Exactly these entries, hidden ones included, with these texts."""
        self.assertEqual(sorted(os.listdir(self.cwd)), sorted(expected))
        for name, content in expected.items():
            if content is not None:
                self.assertEqual(self.read(name), content, name)


class AnySystem(Folder):
    def test_a_file_word_cut_at_the_bound_is_refused_before_anything(self):
        for label, length in [("cut at the bound", 70000),
                              ("as long as the bound", 65536)]:
            with self.subTest(label):
                filename = "r" * length
                shown = filename[:65536]
                self.session(saving(filename, "n\n"),
                             failed(shown, "File name too long"))
                self.assert_folder({})


@unittest.skipIf(WINDOWS, "POSIX files, links, modes and limits")
class PosixFiles(Folder):
    def test_a_file_size_limit_fails_the_save_and_keeps_the_old_record(self):
        for label, existing, limit in [
                ("a rewrite cut at its first byte", {"rook.txt": OLD}, 0),
                ("a rewrite cut inside a line", {"rook.txt": OLD}, 10),
                ("a new file", {}, 10)]:
            with self.subTest(label):
                self.clear()
                for name, content in existing.items():
                    self.write(name, content)

                def limited(limit=limit):
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

                self.session(saving("rook.txt", "n\n"),
                             failed("rook.txt", "File too large"),
                             preexec_fn=limited)
                self.assert_folder(existing)

    @unittest.skipUnless(os.geteuid() == 0,
                         "needs root to mount a small file system")
    def test_a_full_disk_keeps_the_old_record(self):
        cases = [
            # label, the disk's size and inodes, filled, saved
            ("no room for the record", "8k", 16, True, False),
            ("no room for a new file either", "8k", 3, True, False),
            ("no new file, but room in place", "64k", 2, False, True),
        ]
        for label, size, inodes, filled, saves in cases:
            with self.subTest(label):
                self.clear()
                with self.small_disk(size, inodes) as disk:
                    self.write("disk/rook.txt", OLD)
                    if filled:
                        self.fill(disk)
                    before = sorted(os.listdir(disk))
                    self.session(*long_named(
                        "disk/rook.txt",
                        None if saves else "No space left on device"))
                    self.assertEqual(
                        self.read("disk/rook.txt"),
                        record(LONG_NAME, G1) if saves else OLD)
                    self.assertEqual(sorted(os.listdir(disk)), before)

    def test_only_a_regular_file_is_written(self):
        os.mkfifo(self.path("fifo"))
        server = socket.socket(socket.AF_UNIX)
        self.addCleanup(server.close)
        server.bind(self.path("sock"))
        os.mkdir(self.path("fighters"))
        for filename, reason in [("fifo", "Not a regular file"),
                                 ("sock", "Not a regular file"),
                                 ("/dev/null", "Not a regular file"),
                                 ("/dev/full", "Not a regular file"),
                                 ("fighters", "Is a directory")]:
            with self.subTest(filename):
                self.session(saving(filename, "n\n"), failed(filename, reason))
        self.assert_folder({"fifo": None, "sock": None, "fighters": None})
        self.assertEqual(os.listdir(self.path("fighters")), [])

    def test_links_and_permissions(self):
        os.mkdir(self.path("records"))
        cases = [
            # label, set-up, umask, file saved to, what is then in the folder
            ("a link: the file it points to is replaced",
             {"rook.txt": OLD, "link": "->records/../rook.txt"}, 0o022, "link",
             {"rook.txt": RECORD, "link": "->records/../rook.txt"}),
            ("a link to nothing makes the file it names",
             {"link": "->records/rook.txt"}, 0o022, "link",
             {"link": "->records/rook.txt", "records/rook.txt": RECORD}),
            ("an existing file keeps its mode",
             {"rook.txt": OLD, "mode": 0o640}, 0o077, "rook.txt",
             {"rook.txt": RECORD, "mode": 0o640}),
            ("a new file gets 0666 less the umask",
             {}, 0o027, "rook.txt", {"rook.txt": RECORD, "mode": 0o640}),
        ]
        for label, before, umask, filename, after in cases:
            with self.subTest(label):
                self.lay_out(before)
                self.session(saving(filename), saved(filename),
                             preexec_fn=lambda umask=umask: os.umask(umask))
                self.check_layout(after)
                for name in ("rook.txt", "link", "records/rook.txt"):
                    if os.path.lexists(self.path(name)):
                        os.remove(self.path(name))

    def lay_out(self, layout):
        for name, content in layout.items():
            if name == "mode":
                os.chmod(self.path("rook.txt"), content)
            elif content.startswith("->"):
                os.symlink(content[2:], self.path(name))
            else:
                self.write(name, content)

    def check_layout(self, layout):
        for name, content in layout.items():
            if name == "mode":
                mode = stat.S_IMODE(os.stat(self.path("rook.txt")).st_mode)
                self.assertEqual(oct(mode), oct(content))
            elif content.startswith("->"):
                self.assertEqual(os.readlink(self.path(name)), content[2:])
            else:
                self.assertFalse(os.path.islink(self.path(name)), name)
                self.assertEqual(self.read(name), content, name)
        self.assertEqual(
            sorted(os.listdir(self.cwd)),
            sorted({name.split("/")[0] for name in layout if name != "mode"} |
                   {"records"}))

    def test_a_users_permissions_decide(self):
        # The user may write the file but not add to the folder: the save
        # writes the file in place. As root, the program runs as nobody,
        # from a copy that nobody may run.
        nobody = 65534
        programs = tempfile.TemporaryDirectory(prefix="tournamaster-exe-")
        self.addCleanup(programs.cleanup)
        os.chmod(programs.name, 0o755)
        exe = shutil.copy(EXE, programs.name)
        os.chmod(exe, 0o755)

        def as_a_user():
            if os.geteuid() == 0:
                os.setgroups([])
                os.setgid(nobody)
                os.setuid(nobody)

        os.chmod(self.cwd, 0o755)
        self.write("rook.txt", OLD)
        os.chmod(self.path("rook.txt"), 0o666)
        os.chmod(self.cwd, 0o555)
        try:
            self.session(saving("rook.txt"), saved("rook.txt"),
                         preexec_fn=as_a_user, exe=exe)
            self.session(saving("new.txt", "n\n"),
                         failed("new.txt", "Permission denied"),
                         preexec_fn=as_a_user, exe=exe)
            # In a folder open to the user, a record they may not write
            # is still refused, though a rename could replace it.
            os.chmod(self.cwd, 0o777)
            os.chmod(self.path("rook.txt"), 0o444)
            self.session(saving("rook.txt", "n\n"),
                         failed("rook.txt", "Permission denied"),
                         preexec_fn=as_a_user, exe=exe)
            # Writable through its group only: replaced, its mode kept.
            if os.geteuid() == 0:
                os.chown(self.path("rook.txt"), 0, nobody)
                os.chmod(self.path("rook.txt"), 0o464)
                self.session(saving("rook.txt"), saved("rook.txt"),
                             preexec_fn=as_a_user, exe=exe)
                self.assertEqual(
                    oct(stat.S_IMODE(os.stat(self.path("rook.txt")).st_mode)),
                    oct(0o464))
        finally:
            os.chmod(self.cwd, 0o755)
        self.assert_folder({"rook.txt": RECORD})


@unittest.skipUnless(WINDOWS, "Windows names, attributes and security")
class WindowsNames(Folder):
    def test_devices_and_streams_are_refused_and_nothing_is_made(self):
        self.write("x.txt", OLD)
        devices = ["NUL", "nul.txt", "NUL.txt.bak", "AUX", "aux.txt", "COM1",
                   "lpt9.log", "CON", "Con.txt", "conout$", "CONIN$", "PRN.",
                   "nul:", "C:nul", "records\\NUL.txt"]
        streams = ["x.txt:hidden", "x.txt::$DATA", "ab:c"]
        for filename, reason in ([(d, "Not a regular file") for d in devices] +
                                 [(s, "Invalid argument") for s in streams]):
            with self.subTest(filename):
                self.session(saving(filename, "n\n"), failed(filename, reason))
        self.assert_folder({"x.txt": OLD})

    def test_a_name_typed_at_a_console_is_made_as_the_host_showed_it(self):
        # Wine's console on a pseudo-terminal that takes UTF-8: the program
        # gets the typed bytes in the console's code page, not the ANSI one.
        from test_terminal import Terminal
        term = Terminal(env=dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8"),
                        user_settings=False)
        self.addCleanup(term.close)
        for prompt, answer in [("What name may I call you?", "Rook\r"),
                               ("gauge your strength? Y or N?", "y\r"),
                               ("Is this about right? Y or N?", "y\r"),
                               ("Save this record, Rook? Y or N?", "y\r"),
                               ("Please enter a name for the file:",
                                "caf\u00e9.txt\r"),
                               ("Is this okay? Y or N?", "y\r"),
                               ("See you in the Tournament, Rook!", "k")]:
            term.expect(prompt, timeout=60)
            # Wine's console reads the terminal raw once it is ready; a line
            # typed before that would reach it through the line discipline.
            deadline = time.monotonic() + 60
            while not term.key_press_mode():
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            term.type(answer)
        self.assertEqual(term.finish(timeout=60), 0)
        self.assertEqual(os.listdir(term.cwd), ["caf\u00e9.txt"])

    def test_names_windows_would_store_differently_are_refused(self):
        self.write("rook.txt", OLD)
        for filename in ["rook.txt.", "rook.txt...", "new."]:
            with self.subTest(filename):
                self.session(saving(filename, "n\n"),
                             failed(filename, "Invalid argument"))
        self.assert_folder({"rook.txt": OLD})

    def test_a_read_only_record_is_refused(self):
        # Wine's read-only attribute is the file's Unix write bits.
        self.write("rook.txt", OLD)
        os.chmod(self.path("rook.txt"), 0o444)
        self.session(saving("rook.txt", "n\n"),
                     failed("rook.txt", "Permission denied"))
        self.assertEqual(oct(stat.S_IMODE(os.stat(self.path("rook.txt")).st_mode)),
                         oct(0o444))
        self.assert_folder({"rook.txt": OLD})

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0,
                         "needs root to give a record another owner")
    def test_a_replaced_record_keeps_attributes_owner_and_mode(self):
        nobody = 65534
        cases = [
            # label, owner, mode, DOS attributes as Wine stores them
            ("hidden and system", 0, 0o644, b"0x6"),
            ("private, another user's", nobody, 0o600, None),
            ("readable by its group only", 0, 0o640, None),
        ]
        for label, owner, mode, attributes in cases:
            with self.subTest(label):
                self.clear()
                self.write("rook.txt", OLD)
                os.chown(self.path("rook.txt"), owner, owner)
                os.chmod(self.path("rook.txt"), mode)
                if attributes:
                    os.setxattr(self.path("rook.txt"), "user.DOSATTRIB",
                                attributes)
                self.session(saving("rook.txt"), saved("rook.txt"))
                st = os.stat(self.path("rook.txt"))
                self.assertEqual((st.st_uid, oct(stat.S_IMODE(st.st_mode))),
                                 (owner, oct(mode)))
                if attributes:
                    self.assertEqual(os.getxattr(self.path("rook.txt"),
                                                 "user.DOSATTRIB"), attributes)
                self.assert_folder({"rook.txt": RECORD})

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0,
                         "needs root to mount a small file system")
    def test_a_full_disk_part_way_reports_its_own_reason(self):
        nobody = 65534
        for label, owner in [("a new record", None),
                             ("another user's, written in place", nobody)]:
            with self.subTest(label):
                self.clear()
                with self.small_disk() as disk:
                    if owner is not None:
                        self.write("disk/rook.txt", OLD)
                        os.chown(self.path("disk/rook.txt"), owner, owner)
                    self.fill(disk)
                    before = sorted(os.listdir(disk))
                    self.session(*long_named("disk\\rook.txt",
                                             "No space left on device"))
                    self.assertEqual(sorted(os.listdir(disk)), before)
                    if owner is not None:
                        self.assertEqual(self.read("disk/rook.txt"), OLD)

    def test_a_drive_letter_is_not_a_stream(self):
        filename = os.path.abspath(self.path("rook.txt"))
        windows_name = "Z:" + filename.replace("/", "\\")
        self.session(saving(windows_name), saved(windows_name))
        self.assert_folder({"rook.txt": RECORD})


if __name__ == "__main__":
    unittest.main()
