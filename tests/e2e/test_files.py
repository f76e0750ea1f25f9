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
import sys
import tempfile
import unittest

from host import (EXE, GAUGE, LINUX_CALLS, WINDOWS, InFolder, command,
                  confirm, console, could_not_save, farewell, opening, record,
                  run, save_question, sheet, text, FILE_NAME, ABOUT_RIGHT,
                  LEAD_IN, CLOSE)

LINUX = sys.platform.startswith("linux")
G1 = GAUGE[0]

# Takes a read lease on a file, says so, and lets go when told to break.
LEASE_HOLDER = """
import fcntl, os, signal, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
def broken(signum, frame):
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
    print("broken", flush=True)
    sys.exit(0)
signal.signal(signal.SIGIO, broken)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
print("leased", flush=True)
signal.pause()
"""
RECORD = record("Rook", G1)
# The refusal of the program's own standard input, output or error.
OWN_STREAM = "It is the program's own input or output"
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

    @contextlib.contextmanager
    def loop_disk(self, kind, size_kib=256):
        """A small file system of `kind` (ext2 with 1 KiB blocks, which has
        no fallocate; XFS with reflinks; or vfat through FUSE) mounted at
        "disk" while in use."""
        image, disk = self.path("disk.img"), self.path("disk")
        os.mkdir(disk)
        with open(image, "wb") as f:
            f.truncate(size_kib * 1024)
        if kind == "ext2":
            make = ["mkfs.ext2", "-q", "-b", "1024", image]
            mount = ["mount", "-o", "loop", image, disk]
            unmount = ["umount", disk]
        elif kind == "xfs":
            make = ["mkfs.xfs", "-q", "-m", "reflink=1", image]
            mount = ["mount", "-o", "loop", image, disk]
            unmount = ["umount", disk]
        else:
            make = ["mkfs.vfat", image]
            mount = ["fusefat", "-o", "rw+", image, disk]
            unmount = ["fusermount", "-u", disk]
        if not all(shutil.which(argv[0]) for argv in (make, mount)) or \
                subprocess.run(make, capture_output=True,
                               check=False).returncode != 0 or \
                subprocess.run(mount, capture_output=True,
                               check=False).returncode != 0 or \
                not os.path.ismount(disk):
            self.skipTest(f"no {kind} mounts here")
        try:
            yield disk
        finally:
            subprocess.run(unmount, check=False)
            os.remove(image)

    @contextlib.contextmanager
    def append_only(self, name):
        """The folder `name` append-only while in use: a save there is
        written in place."""
        if subprocess.run(["chattr", "+a", self.path(name)],
                          capture_output=True, check=False).returncode != 0:
            self.skipTest("this file system takes no append-only flag")
        try:
            yield
        finally:
            subprocess.run(["chattr", "-a", self.path(name)], check=False)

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
        if expected is not None:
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

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("chattr") and
                         LINUX_CALLS,
                         "needs root, chattr and the save's Linux calls for "
                         "an append-only folder")
    def test_written_in_place_a_file_size_limit_refuses_before_any_byte(self):
        # The record outgrows the limit, which the old one fits in.
        for label, limit in [("the old record within the limit", 1024),
                             ("the limit inside the first line", 10)]:
            with self.subTest(label):
                self.clear()
                os.mkdir(self.path("records"))
                self.write("records/rook.txt", OLD)

                def limited(limit=limit):
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

                with self.append_only("records"):
                    self.session(*long_named("records/rook.txt",
                                             "File too large"),
                                 preexec_fn=limited)
                self.assertEqual(self.read("records/rook.txt"), OLD)
                self.assertEqual(os.listdir(self.path("records")),
                                 ["rook.txt"])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("chattr") and
                         LINUX_CALLS,
                         "needs root to mount a small file system, and the "
                         "save's Linux calls for an append-only folder")
    def test_a_full_disk_without_fallocate_keeps_the_old_record(self):
        # ext2 takes no fallocate: room for a longer record is found by
        # writing its part past the old end first.
        old = "O" * (4096 - 14) + "\n11\n1\n1\n1\n1\n0\n"
        name = "R" * 4100  # a record of 4,114 bytes
        with self.loop_disk("ext2") as disk:
            os.mkdir(os.path.join(disk, "records"))
            self.write("disk/records/rook.txt", old)
            self.fill(disk)
            with self.append_only("disk/records"):
                script = f"{name}\ny\ny\ny\ndisk/records/rook.txt\ny\nn\n"
                result = run(script, self.cwd)
            self.assertIn(could_not_save("disk/records/rook.txt",
                                         "No space left on device"),
                          console(result.stdout))
            self.assertEqual(self.read("disk/records/rook.txt"), old)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("chattr") and
                         LINUX_CALLS,
                         "needs root to mount XFS, and the save's Linux calls "
                         "for an append-only folder")
    def test_a_record_sharing_its_storage_is_saved_or_refused_whole(self):
        # A reflink copy shares its blocks with the file it was copied
        # from: writing over them takes new ones, which a nearly full disk
        # may not have. Room for them is made sure of first.
        old = "O" * 11999 + "\n11\n1\n1\n1\n1\n0\n"
        name = "R" * 11999  # as long a record as the old one
        for label, left_kib in [("room for the copy", 64), ("no room", 8)]:
            with self.subTest(label):
                self.clear()
                with self.loop_disk("xfs", size_kib=300 * 1024) as disk:
                    os.mkdir(os.path.join(disk, "records"))
                    with open(os.path.join(disk, "original"), "w") as f:
                        f.write(old)
                    subprocess.run(["cp", "--reflink=always",
                                    os.path.join(disk, "original"),
                                    os.path.join(disk, "records/rook.txt")],
                                   check=True)
                    # Full, then `left_kib` given back.
                    free = os.statvfs(disk)
                    subprocess.run(["fallocate", "-l",
                                    str(free.f_bavail * free.f_frsize -
                                        8 * 1024 * 1024),
                                    os.path.join(disk, "bulk")], check=True)
                    self.fill(disk)
                    filler = os.path.join(disk, "filler")
                    os.truncate(filler, max(0, os.path.getsize(filler) -
                                            left_kib * 1024))
                    with self.append_only("disk/records"):
                        result = run(f"{name}\ny\ny\ny\n"
                                     "disk/records/rook.txt\ny\nn\n",
                                     self.cwd)
                    said = console(result.stdout)
                    content = self.read("disk/records/rook.txt")
                    if "Tournamaster: File saved.\n" in said:
                        self.assertEqual(content, record(name, G1))
                    else:
                        self.assertIn(could_not_save(
                            "disk/records/rook.txt",
                            "No space left on device"), said)
                        self.assertEqual(content, old)
                    self.assertEqual(os.listdir(os.path.join(disk, "records")),
                                     ["rook.txt"])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to mount FUSE")
    def test_a_file_system_without_modes_saves_both_ways(self):
        # vfat through FUSE: no chmod, and no length may be set twice.
        with self.loop_disk("vfat", size_kib=8192) as disk:
            self.write("disk/rook.txt", OLD)
            for filename in ("disk/rook.txt", "disk/new.txt"):
                with self.subTest(filename):
                    self.session(saving(filename), saved(filename))
                    self.assertEqual(self.read(filename), RECORD)
            self.assertEqual(sorted(os.listdir(disk)), ["new.txt", "rook.txt"])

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

    def test_the_programs_own_streams_and_the_kernels_controls_are_refused(
            self):
        self.write("log.txt", "")
        self.write("script.txt", saving("/dev/stdin", "n\n"))
        with open(self.path("log.txt"), "wb") as log:
            self.session(saving("/dev/stdout", "n\n"), None, stdout=log)
        self.assertEqual(self.read("log.txt"),
                         failed("/dev/stdout", OWN_STREAM))
        with open(self.path("script.txt"), "rb") as script:
            self.session(None, failed("/dev/stdin", OWN_STREAM),
                         stdin=script)
        self.assertEqual(self.read("script.txt"), saving("/dev/stdin", "n\n"))
        if LINUX_CALLS and os.path.exists("/proc/self/comm"):
            self.session(saving("/proc/self/comm", "n\n"),
                         failed("/proc/self/comm", "Not a regular file"))
        self.assert_folder({"log.txt": None, "script.txt": None})

    @unittest.skipUnless(os.geteuid() == 0 and LINUX,
                         "needs root to take a lease on any file")
    def test_a_leased_record_is_saved_once_the_lease_is_broken(self):
        # A lease holder is told, lets go, and the save goes on, as the
        # shell's `>` does.
        self.write("rook.txt", OLD)
        holder = subprocess.Popen(
            [sys.executable, "-c", LEASE_HOLDER, self.path("rook.txt")],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait, 10)
        self.addCleanup(holder.stdout.close)
        self.assertEqual(holder.stdout.readline(), "leased\n")
        self.session(saving("rook.txt"), saved("rook.txt"))
        self.assertEqual(holder.stdout.readline(), "broken\n")
        self.assert_folder({"rook.txt": RECORD})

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
            term.await_key_press_mode(timeout=60)
            term.type(answer)
        self.assertEqual(term.finish(timeout=60), 0)
        self.assertEqual(os.listdir(term.cwd), ["caf\u00e9.txt"])

    def test_names_windows_would_store_differently_are_refused(self):
        self.write("rook.txt", OLD)
        # `\\.\` normalises a name as a plain one is; only `\\?\` does not.
        device_path = "\\\\.\\Z:" + os.path.abspath(
            self.path("rook.txt.")).replace("/", "\\")
        for filename in ["rook.txt.", "rook.txt...", "new.", device_path]:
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
        # A write that stops part way leaves no file of the save's own,
        # in any of the ways.
        for label, owner in [("a new record", None),
                             ("the user's own, replaced beside", 0),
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
        for prefix in ("", "\\\\?\\", "\\\\.\\"):
            with self.subTest(prefix=prefix):
                self.clear()
                self.session(saving(prefix + windows_name),
                             saved(prefix + windows_name))
                self.assert_folder({"rook.txt": RECORD})

    def test_a_link_stays_a_link(self):
        # Made on the Linux side: Wine's mklink makes nothing.
        os.mkdir(self.path("records"))
        self.write("records/rook.txt", OLD)
        os.symlink("records/rook.txt", self.path("link.txt"))
        os.symlink("records/new.txt", self.path("dangling.txt"))
        for filename in ("link.txt", "dangling.txt"):
            with self.subTest(filename):
                self.session(saving(filename), saved(filename))
        self.assertEqual(os.readlink(self.path("link.txt")), "records/rook.txt")
        self.assertEqual(os.readlink(self.path("dangling.txt")),
                         "records/new.txt")
        self.assertEqual(self.read("records/rook.txt"), RECORD)
        self.assertEqual(self.read("records/new.txt"), RECORD)
        self.assertEqual(sorted(os.listdir(self.path("records"))),
                         ["new.txt", "rook.txt"])

    @unittest.skipUnless(os.environ.get("TOURNAMASTER_HOLD_OPEN"),
                         "needs the helper that holds a file open")
    def test_a_record_another_program_holds_open_is_written_in_place(self):
        # Held, the record cannot be renamed over: it is written in place.
        # Mapped too, it cannot be cut shorter either: the save is refused
        # whole, with what it had written put back.
        cases = [
            # label, the holder's arguments, the record after
            ("held open", (), RECORD),
            ("held open and mapped", ("map",), OLD),
        ]
        for label, mode, after in cases:
            with self.subTest(label):
                self.clear()
                self.write("rook.txt", OLD)
                inode = os.stat(self.path("rook.txt")).st_ino
                holder = subprocess.Popen(
                    command("rook.txt", *mode,
                            exe=os.environ["TOURNAMASTER_HOLD_OPEN"]),
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    cwd=self.cwd)
                try:
                    self.assertEqual(holder.stdout.readline().strip(), b"held")
                    if after == RECORD:
                        self.session(saving("rook.txt"), saved("rook.txt"))
                    else:
                        self.session(saving("rook.txt", "n\n"),
                                     failed("rook.txt", "Input/output error"))
                finally:
                    holder.stdin.close()
                    holder.stdout.close()
                    holder.wait(timeout=60)
                self.assertEqual(os.stat(self.path("rook.txt")).st_ino, inode)
                self.assert_folder({"rook.txt": after})

    def test_the_programs_own_streams_are_refused(self):
        # Wine hands the program its redirected streams as Unix
        # descriptors, whose identity it cannot read the usual way.
        self.write("log.txt", "")
        self.write("err.txt", "")
        self.write("script.txt", saving("script.txt", "n\n"))
        with open(self.path("log.txt"), "ab") as log:
            self.session(saving("log.txt", "n\n"), None, stdout=log)
        with open(self.path("log.txt"), "rb") as log:
            self.assertEqual(console(log.read()),
                             failed("log.txt", OWN_STREAM))
        with open(self.path("script.txt"), "rb") as script:
            self.session(None, failed("script.txt", OWN_STREAM),
                         stdin=script)
        with open(self.path("err.txt"), "ab") as err:
            result = subprocess.run(command(),
                                    input=saving("err.txt", "n\n").encode(),
                                    stdout=subprocess.PIPE, stderr=err,
                                    cwd=self.cwd, timeout=60, check=False)
        self.assertEqual(console(result.stdout),
                         failed("err.txt", OWN_STREAM))
        self.assertEqual(self.read("script.txt"), saving("script.txt", "n\n"))
        self.assertEqual(self.read("err.txt"), "")

    def test_a_piped_utf8_name_is_made_as_confirmed(self):
        self.session(saving("caf\u00e9.txt"), saved("caf\u00e9.txt"))
        self.assert_folder({"caf\u00e9.txt": RECORD})


if __name__ == "__main__":
    unittest.main()
