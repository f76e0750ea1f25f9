"""Which names a save writes, and what the system lets it: regular files
only, never the program's own streams or a kernel's control files, links
followed, a lease broken first, a user's permissions deciding.

Each case runs the built program through a whole saving session: the
system's own file handling is what is under test.
"""

import os
import select
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

from host import (EXE, LINUX_CALLS, RUNNER, WINDOWS, command, text,
                  traced_env)
from saving import (OLD, OWN_STREAM, RECORD, Folder, failed, saved, saving)

LINUX = sys.platform.startswith("linux")

# Takes a read lease on a file, says so, and lets go when told to break.
NOBODY = 65534

LEASE_HOLDER = """
import fcntl, os, signal, sys
# The break is waited for, not handled: no handler can then run in the
# middle of a write, or before the lease is there to let go of.
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGIO})
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
os.write(1, b"leased\\n")
signal.sigwait({signal.SIGIO})
while len(sys.argv) > 2 and sys.argv[2] == "again":
    # Told of each save's open, it lets go and takes the lease again.
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
    signal.sigwait({signal.SIGIO})
if len(sys.argv) > 2:
    # Told of the save, it puts a FIFO anyone may write under the name.
    fifo = sys.argv[1] + ".fifo"
    os.mkfifo(fifo)
    os.chmod(fifo, 0o666)
    os.rename(fifo, sys.argv[1])
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
os.write(1, b"broken\\n")
os._exit(0)
"""


class AnySystem(Folder):
    def test_a_file_word_cut_at_the_bound_is_refused_before_anything(self):
        # Windows takes names of more bytes than the console keeps, as long
        # as they are fewer than 32,768 UTF-16 characters.
        for label, filename in [
                ("cut at the bound", "r" * 70000),
                ("as long as the bound", "r" * 65536),
                ("cut inside a character", "\u8a18" * 21846),
                ("as long as the bound in wide characters",
                 "a" + "\u8a18" * 21845)]:
            with self.subTest(label):
                shown = filename.encode()[:65536].decode("utf-8",
                                                         "surrogateescape")
                self.session(saving(filename, "n\n"),
                             failed(shown, "File name too long"))
                self.assert_folder({})



@unittest.skipIf(WINDOWS, "POSIX files, links, modes and limits")
class Names(Folder):
    def line_of(self, holder, timeout=20):
        """The lease holder's next line, or a failure if it says none."""
        ready = select.select([holder.stdout], [], [], timeout)[0]
        self.assertTrue(ready, "the lease holder said nothing")
        return holder.stdout.readline()

    def leased(self, *mode):
        """A lease holder on rook.txt, holding its lease."""
        holder = subprocess.Popen(
            [sys.executable, "-c", LEASE_HOLDER, self.path("rook.txt"), *mode],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait, 10)
        self.addCleanup(holder.stdout.close)
        # A save that never opens the record never breaks the lease: the
        # holder would wait for ever.
        self.addCleanup(holder.kill)
        self.assertEqual(self.line_of(holder), "leased\n")
        return holder

    def as_nobody(self):
        """A copy of the program that nobody may run, and what runs it as
        nobody where the test is root."""
        programs = tempfile.TemporaryDirectory(prefix="tournamaster-exe-")
        self.addCleanup(programs.cleanup)
        os.chmod(programs.name, 0o755)
        exe = shutil.copy(EXE, programs.name)
        os.chmod(exe, 0o755)

        def as_a_user():
            if os.geteuid() == 0:
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
        return exe, as_a_user

    def test_only_a_regular_file_is_written(self):
        os.mkfifo(self.path("fifo"))
        server = socket.socket(socket.AF_UNIX)
        self.addCleanup(server.close)
        server.bind(self.path("sock"))
        os.mkdir(self.path("fighters"))
        devices = [self.device("null"), self.device("full")]
        for filename, reason in [("fifo", "Not a regular file"),
                                 ("sock", "Not a regular file"),
                                 (devices[0], "Not a regular file"),
                                 (devices[1], "Not a regular file"),
                                 ("fighters", "Is a directory")]:
            with self.subTest(filename):
                self.session(saving(filename, "n\n"), failed(filename, reason))
        self.assert_folder({"fifo": None, "sock": None, "fighters": None,
                            **{d: None for d in devices if "/" not in d}})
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
        # An error log the program's standard error is redirected to, by its
        # own name: the record would take its place.
        self.write("errors.txt", "")
        with open(self.path("errors.txt"), "ab") as errors:
            self.session(saving("errors.txt", "n\n"),
                         failed("errors.txt", OWN_STREAM), stderr=errors)
        self.assertEqual(self.read("errors.txt"), "")
        if LINUX_CALLS and os.path.exists("/proc/self/comm"):
            self.session(saving("/proc/self/comm", "n\n"),
                         failed("/proc/self/comm", "Not a regular file"))
        self.assert_folder({"log.txt": None, "script.txt": None,
                            "errors.txt": ""})

    @unittest.skipUnless(os.geteuid() == 0 and LINUX,
                         "needs root to take a lease on any file")
    def test_a_leased_record_is_saved_once_the_lease_is_broken(self):
        # A lease holder is told, lets go, and the save goes on, as the
        # shell's `>` does. One that puts a FIFO in the record's place
        # first does not hang the save, which never opens what it did not
        # look at: it writes the record it opened, now without a name, and
        # a user who may only write it cannot have its bytes put back.
        exe, as_a_user = self.as_nobody()
        for label, fifo in [("let go", False), ("a FIFO put there", True)]:
            with self.subTest(label):
                if fifo and (os.geteuid() != 0 or RUNNER or
                             not shutil.which("strace")):
                    self.skipTest("needs root to run the save as a user, "
                                  "and strace to hold it")
                self.clear()
                self.write("rook.txt", OLD)
                holder = self.leased(*(["fifo"] if fifo else []))
                if not fifo:
                    self.session(saving("rook.txt"), saved("rook.txt"))
                    self.assertEqual(self.line_of(holder), "broken\n")
                    self.assert_folder({"rook.txt": RECORD})
                    continue
                os.chmod(self.cwd, 0o777)
                os.chmod(self.path("rook.txt"), 0o222)
                # strace holds the open the lease refuses until the FIFO
                # is there and the lease let go of.
                result = subprocess.run(
                    ["strace", "-qq", "-o", os.devnull, "-P", "rook.txt",
                     "-e", "trace=openat", "-e",
                     "inject=openat:delay_exit=1000000:when=1", exe],
                    input=saving("rook.txt", "n\n").encode(), cwd=self.cwd,
                    env=traced_env(), capture_output=True, timeout=20,
                    preexec_fn=as_a_user, check=False)
                # A build without the Linux-only calls opens the name again,
                # and finds the FIFO there, which has no reader.
                self.assertEqual(
                    text(result.stdout),
                    failed("rook.txt", "Permission denied" if LINUX_CALLS
                           else "No such device or address"))
                self.assertEqual(self.line_of(holder), "broken\n")
                self.assertTrue(stat.S_ISFIFO(
                    os.lstat(self.path("rook.txt")).st_mode))
                self.assertEqual(os.listdir(self.cwd), ["rook.txt"])

    @unittest.skipUnless(LINUX, "needs Linux's leases and strace")
    def test_a_record_that_stays_busy_refuses_the_save(self):
        # A lease holder that takes its lease again after each break, or a
        # file system whose open keeps answering "try again" (FUSE, a
        # network file system): the save gives up after a moment and says
        # why, instead of waiting as long as they like.
        cases = [("a lease taken again after each break", "lease")]
        if shutil.which("strace") and not RUNNER:
            cases.append(("an open that keeps answering EAGAIN", "strace"))
        for label, kind in cases:
            with self.subTest(label):
                if kind == "lease" and os.geteuid() != 0:
                    self.skipTest("needs root to take a lease on any file")
                self.clear()
                self.write("rook.txt", OLD)
                prefix = []
                if kind == "lease":
                    self.leased("again")
                else:
                    prefix = ["strace", "-qq", "-o", os.devnull, "-P",
                              "rook.txt", "-e", "trace=openat", "-e",
                              "inject=openat:error=EAGAIN"]
                result = subprocess.run(
                    prefix + command(), input=saving("rook.txt", "n\n").encode(),
                    cwd=self.cwd, env=traced_env(), capture_output=True,
                    timeout=20, check=False)
                self.assertEqual(text(result.stdout), failed(
                    "rook.txt", "Resource temporarily unavailable"))
                self.assert_folder({"rook.txt": OLD})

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
        exe, as_a_user = self.as_nobody()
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
                os.chown(self.path("rook.txt"), 0, NOBODY)
                os.chmod(self.path("rook.txt"), 0o464)
                self.session(saving("rook.txt"), saved("rook.txt"),
                             preexec_fn=as_a_user, exe=exe)
                self.assertEqual(
                    oct(stat.S_IMODE(os.stat(self.path("rook.txt")).st_mode)),
                    oct(0o464))
        finally:
            os.chmod(self.cwd, 0o755)
        self.assert_folder({"rook.txt": RECORD})


if __name__ == "__main__":
    unittest.main()
