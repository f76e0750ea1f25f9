"""Who may use a record. The system decides whether a save may write the
name, and a record that a save replaces keeps everything that says who may
use it: owner, group, mode, ACL and extended attributes.

Each case runs the built program through a whole saving session, as root
or as a throwaway user made for the suite, with the system settings it
needs put back afterwards.
"""

import collections
import contextlib
import grp
import os
import pwd
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from host import (EXE, LINUX_CALLS, RUNNER, WINDOWS, command, record, text,
                  traced_env)
from saving import G1, OLD, RECORD, Folder, failed, saved, saving

ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
LINUX = os.path.isdir("/proc/sys/fs")
# Root may give a new file any owner; the owner may give it only their own.
SAVERS = [("saved by root", None), ("saved by its owner", "saver")]


def tool(name):
    return shutil.which(name) is not None


@contextlib.contextmanager
def sysctl(name, value):
    """`name` (as fs.protected_symlinks) set to `value`, then put back."""
    path = "/proc/sys/" + name.replace(".", "/")
    with open(path) as f:
        before = f.read().strip()
    with open(path, "w") as f:
        f.write(str(value))
    try:
        yield
    finally:
        with open(path, "w") as f:
            f.write(before)


def quiet(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


@unittest.skipIf(WINDOWS, "POSIX owners, modes, ACLs and mounts")
@unittest.skipUnless(ROOT and LINUX and tool("useradd"),
                     "needs root on Linux to make throwaway users")
class Protections(Folder):
    @classmethod
    def setUpClass(cls):
        suffix = str(os.getpid())
        cls.users = {}
        cls.group = "tmgrp" + suffix
        quiet("groupadd", cls.group)
        for role in ("saver", "other"):
            name = f"tm{role}{suffix}"
            quiet("useradd", "--no-create-home", "--shell", "/usr/sbin/nologin",
                  name)
            cls.users[role] = pwd.getpwnam(name)
        cls.gid = grp.getgrnam(cls.group).gr_gid
        # A copy of the program that every user may run.
        cls.programs = tempfile.mkdtemp(prefix="tournamaster-exe-")
        os.chmod(cls.programs, 0o755)
        cls.exe = shutil.copy(EXE, cls.programs)
        os.chmod(cls.exe, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.programs, ignore_errors=True)
        for user in cls.users.values():
            quiet("userdel", user.pw_name)
        quiet("groupdel", cls.group)

    def setUp(self):
        super().setUp()
        os.chmod(self.cwd, 0o755)

    def uid(self, role):
        return self.users[role].pw_uid

    def as_user(self, role, umask=None):
        user = self.users[role]

        def become():
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)
            if umask is not None:
                os.umask(umask)
        return become

    def save(self, filename, role=None, umask=None, reason=None):
        """One saving session; `reason` says why it must fail."""
        preexec = self.as_user(role, umask) if role else (
            (lambda: os.umask(umask)) if umask is not None else None)
        if reason is None:
            self.session(saving(filename), saved(filename),
                         preexec_fn=preexec, exe=self.exe)
        else:
            self.session(saving(filename, "n\n"), failed(filename, reason),
                         preexec_fn=preexec, exe=self.exe)

    def make(self, name, owner="root", mode=0o644, content=OLD):
        self.write(name, content)
        uid = 0 if owner == "root" else self.uid(owner)
        gid = 0 if owner == "root" else self.users[owner].pw_gid
        os.chown(self.path(name), uid, gid)
        os.chmod(self.path(name), mode)

    def folder(self, name, owner="root", mode=0o755):
        os.mkdir(self.path(name))
        uid = 0 if owner == "root" else self.uid(owner)
        os.chown(self.path(name), uid, -1)
        os.chmod(self.path(name), mode)

    def owners_record(self, mode=0o644):
        """A fresh record of the saver's, in a folder of theirs."""
        self.clear()
        self.folder("records", owner="saver")
        self.make("records/rook.txt", owner="saver", mode=mode)
        return "records/rook.txt"

    def assert_nothing_new(self, name):
        """Only what the case made is in the folder `name`: no new file."""
        leftovers = [entry for entry in os.listdir(self.path(name))
                     if entry.startswith(".tournamaster-")]
        self.assertEqual(leftovers, [])

    def acl(self, name):
        return subprocess.run(["getfacl", "-cp", self.path(name)],
                              capture_output=True, text=True,
                              check=True).stdout

    def attributes(self, name):
        return {key: os.getxattr(self.path(name), key)
                for key in os.listxattr(self.path(name))}

    def owner(self, name):
        st = os.stat(self.path(name))
        return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)

    def as_the_shell_leaves(self, name, role):
        """The owner, mode and capability of a copy of `name` that `role`
        (None: root) then writes with the shell's `>`, as the save writes a
        record in place."""
        twin = name + ".twin"
        subprocess.run(["cp", "-a", self.path(name), self.path(twin)],
                       check=True)
        preexec = self.as_user(role) if role else None
        subprocess.run(["sh", "-c", f"cat > '{self.path(twin)}'"],
                       input=RECORD.encode(), preexec_fn=preexec,
                       check=True)
        left = (self.owner(twin),
                self.attributes(twin).get("security.capability"))
        os.remove(self.path(twin))
        return left

    def test_the_system_refuses_what_a_shell_would_be_refused(self):
        # A sticky folder that every user may add to, as /tmp.
        cases = [
            ("another user's link to a record", "fs.protected_symlinks", 1,
             "->../victim.txt"),
            ("another user's link to nothing", "fs.protected_symlinks", 1,
             "->../absent.txt"),
            ("another user's file, as root", "fs.protected_regular", 2,
             "file"),
            # Asked, as the kernel asks it, of the folder the link leads
            # into.
            ("a link to another user's file there, as root",
             "fs.protected_regular", 2, "link"),
        ]
        if not LINUX_CALLS:
            # Asked of a file the save reopens only by the Linux-only calls:
            # no BSD has it.
            cases = [case for case in cases if case[1] != "fs.protected_regular"]
        for label, setting, value, planted in cases:
            with self.subTest(label):
                self.clear()
                self.make("victim.txt")
                self.folder("shared", mode=0o1777)
                name = "shared/rook.txt"
                saved_as = name
                if planted in ("file", "link"):
                    self.make(name, owner="other", mode=0o666)
                else:
                    os.symlink(planted[2:], self.path(name))
                    os.lchown(self.path(name), self.uid("other"), -1)
                if planted == "link":
                    saved_as = "link"
                    os.symlink(name, self.path(saved_as))
                with sysctl(setting, value):
                    self.save(saved_as, reason="Permission denied")
                self.assertEqual(self.read("victim.txt"), OLD)
                self.assertFalse(os.path.exists(self.path("absent.txt")))
                if planted in ("file", "link"):
                    self.assertEqual(self.read(name), OLD)
                    self.assertEqual(self.owner(name),
                                     (self.uid("other"),
                                      self.users["other"].pw_gid, 0o666))
                self.assert_nothing_new("shared")

    @unittest.skipUnless(LINUX_CALLS, "needs the save's Linux calls")
    @unittest.skipUnless(tool("setfacl") and tool("getfacl"), "needs acl")
    def test_a_replaced_record_keeps_its_acl_and_attributes(self):
        other = self.users["other"].pw_name
        for label, saver in SAVERS:
            with self.subTest(label):
                name = self.owners_record(mode=0o640)
                try:
                    quiet("setfacl", "-m", f"u:{other}:rw", self.path(name))
                    os.setxattr(self.path(name), "user.fighter", b"Rook")
                except OSError as error:
                    self.skipTest(f"this file system keeps no ACL: {error}")
                acl, attributes = self.acl(name), self.attributes(name)
                owner = self.owner(name)
                self.save(name, role=saver)
                self.assertEqual(self.read(name), RECORD)
                self.assertEqual(self.acl(name), acl)
                self.assertEqual(self.attributes(name), attributes)
                self.assertEqual(self.owner(name), owner)
                self.assert_nothing_new("records")

    @unittest.skipUnless(LINUX_CALLS, "needs the save's Linux calls")
    @unittest.skipUnless(tool("setfacl") and tool("getfacl"), "needs acl")
    def test_a_folders_default_acl_gives_a_replaced_record_nothing(self):
        other = self.users["other"].pw_name
        self.folder("records")
        self.make("records/rook.txt", mode=0o600)
        quiet("setfacl", "-d", "-m", f"u:{other}:rwx", self.path("records"))
        self.save("records/rook.txt")
        self.assertEqual(self.attributes("records/rook.txt"), {})
        self.assertEqual(self.owner("records/rook.txt"), (0, 0, 0o600))

    @unittest.skipUnless(LINUX_CALLS, "needs the save's Linux calls")
    @unittest.skipUnless(tool("setfacl") and tool("strace") and not RUNNER,
                         "needs acl, and strace on a native build")
    def test_a_temporary_file_lets_in_no_one_the_record_shuts_out(self):
        # The save stopped dead as the temporary file is given the record's
        # ACL, or loses the one the directory gave it: a user who could open
        # it then would keep that descriptor once it is the record.
        other = self.users["other"].pw_name
        Row = collections.namedtuple("Row", "label call mode acl")
        cases = [
            Row("the record's own ACL shuts them out", "fsetxattr",
                mode=0o666, acl=["-m", f"u:{other}:---", "records/rook.txt"]),
            Row("the directory's default ACL would let them in",
                "fremovexattr", mode=0o660,
                acl=["-d", "-m", f"u:{other}:rw", "records"]),
        ]
        for row in cases:
            with self.subTest(row.label):
                self.clear()
                self.folder("records")
                self.make("records/rook.txt", mode=row.mode)
                quiet("setfacl", *row.acl[:-1], self.path(row.acl[-1]))
                subprocess.run(
                    ["strace", "-qq", "-o", os.devnull, "-e",
                     f"trace={row.call}", "-e",
                     f"inject={row.call}:signal=SIGKILL:when=1", self.exe],
                    input=saving("records/rook.txt").encode(), cwd=self.cwd,
                    env=traced_env(), capture_output=True, timeout=20,
                    check=False)
                left = [self.path("records/" + name)
                        for name in os.listdir(self.path("records"))
                        if name.startswith(".tournamaster-")]
                self.assertEqual(len(left), 1, "stopped before the ACL")
                opened = subprocess.run(
                    ["cat", left[0]], preexec_fn=self.as_user("other"),
                    capture_output=True, text=True, check=False)
                self.assertIn("Permission denied", opened.stderr)

    @unittest.skipUnless(LINUX_CALLS, "needs the save's Linux calls")
    @unittest.skipUnless(tool("chattr") and tool("lsattr"), "needs chattr")
    def test_a_replaced_record_keeps_its_file_flags(self):
        def flags(name):
            return subprocess.run(["lsattr", "-d", self.path(name)],
                                  capture_output=True, text=True,
                                  check=True).stdout.split()[0]

        for label, saver in SAVERS:
            with self.subTest(label):
                name = self.owners_record()
                # The folder then hands its new files a flag the record
                # lacks.
                if subprocess.run(["chattr", "+dA", self.path(name)],
                                  capture_output=True,
                                  check=False).returncode != 0 or \
                        subprocess.run(["chattr", "+S", self.path("records")],
                                       capture_output=True,
                                       check=False).returncode != 0:
                    self.skipTest("this file system keeps no file flags")
                before = flags(name)
                inode = os.stat(self.path(name)).st_ino
                self.save(name, role=saver)
                self.assertEqual(self.read(name), RECORD)
                self.assertEqual(flags(name), before)
                # Replaced, not written over: the flags were given.
                self.assertNotEqual(os.stat(self.path(name)).st_ino, inode)
                self.assert_nothing_new("records")

    def test_what_a_rename_cannot_keep_is_written_in_place(self):
        saver = self.users["saver"]
        # The premise of the first row: the saver is not in the group.
        self.assertNotEqual(saver.pw_gid, self.gid)
        Row = collections.namedtuple("Row", "label directory_owner "
                                     "directory_mode owner group mode "
                                     "capability", defaults=[None])
        cases = [
            Row("a group the user is not in", directory_owner="saver",
                directory_mode=0o755, owner="saver", group=self.gid,
                mode=0o664),
            Row("another user's writable record in a sticky directory",
                directory_owner="root", directory_mode=0o1777, owner="root",
                group=0, mode=0o666),
            # Only root may give a file a capability; written in place, the
            # set-user-ID bit and the capability go as on the shell's `>`.
            Row("its owner's, set-user-ID with a file capability",
                directory_owner="saver", directory_mode=0o755, owner="saver",
                group=self.users["saver"].pw_gid, mode=0o4755,
                capability="cap_net_raw=ep"),
        ][:None if LINUX_CALLS else 2]
        for row in cases:
            with self.subTest(row.label):
                self.clear()
                self.folder("records", owner=row.directory_owner,
                            mode=row.directory_mode)
                name = "records/rook.txt"
                self.make(name, owner=row.owner, mode=row.mode)
                os.chown(self.path(name), -1, row.group)
                os.chmod(self.path(name), row.mode)  # the chown cleared set-ID
                if row.capability is not None and (
                        not tool("setcap") or subprocess.run(
                            ["setcap", row.capability, self.path(name)],
                            capture_output=True, check=False).returncode):
                    self.skipTest("no file capabilities here")
                shell = self.as_the_shell_leaves(name, "saver")
                inode = os.stat(self.path(name)).st_ino
                self.save(name, role="saver")
                self.assertEqual(self.read(name), RECORD)
                self.assertEqual(
                    (self.owner(name),
                     self.attributes(name).get("security.capability")), shell)
                self.assertEqual(os.stat(self.path(name)).st_ino, inode)
                self.assert_nothing_new("records")

    def test_written_in_place_the_set_id_bits_are_as_the_shell_leaves_them(
            self):
        # In a folder its owner cannot add to, a record is written in place,
        # growing, shrinking or as long as it was: what the kernel clears
        # on the write (the set-ID bits of a user's, a capability of
        # anyone's) stays cleared, as after the shell's `>`, and the rest of
        # the mode is as it was.
        same = record("Kook", G1)
        self.assertEqual(len(same), len(RECORD))
        cases = [
            # label, the old record, the saver
            ("growing", "x\n", "saver"),
            ("shrinking", OLD, "saver"),
            ("as long", same, "saver"),
            ("as long, saved by root", same, None),
        ]
        for label, old, saver in cases:
            with self.subTest(label):
                self.clear()
                self.folder("records", mode=0o755)
                name = "records/rook.txt"
                self.make(name, owner="saver", mode=0o6755, content=old)
                shell = self.as_the_shell_leaves(name, saver)
                if saver is None:
                    if not LINUX_CALLS or not tool("chattr") or \
                            subprocess.run(["chattr", "+a",
                                            self.path("records")],
                                           capture_output=True,
                                           check=False).returncode:
                        self.skipTest("root writes in place only in an "
                                      "append-only folder, which needs "
                                      "chattr and the save's Linux calls")
                    self.addCleanup(quiet, "chattr", "-a",
                                    self.path("records"))
                inode = os.stat(self.path(name)).st_ino
                self.save(name, role=saver)
                self.assertEqual(self.read(name), RECORD)
                self.assertEqual((self.owner(name), None), shell)
                self.assertEqual(os.stat(self.path(name)).st_ino, inode)
                self.assert_nothing_new("records")

    def test_set_id_bits_and_a_file_capability_survive_the_write(self):
        # The kernel clears them on a write: they are given after it.
        cases = [
            # label, saver, mode, capability
            ("set-user-ID, its owner's", "saver", 0o4755, None),
            ("set-group-ID, its owner's group", "saver", 0o2755, None),
            ("a file capability, saved by root", None, 0o755,
             "cap_net_raw=ep"),
        ][:None if LINUX_CALLS else 2]
        for label, saver, mode, capability in cases:
            with self.subTest(label):
                name = self.owners_record(mode=mode)
                if capability is not None:
                    if not tool("setcap") or subprocess.run(
                            ["setcap", capability, self.path(name)],
                            capture_output=True, check=False).returncode:
                        self.skipTest("no file capabilities here")
                before = self.owner(name)
                caps = self.attributes(name).get("security.capability")
                inode = os.stat(self.path(name)).st_ino
                self.save(name, role=saver)
                self.assertEqual(self.read(name), RECORD)
                self.assertEqual(self.owner(name), before)
                self.assertEqual(
                    self.attributes(name).get("security.capability"), caps)
                self.assertNotEqual(os.stat(self.path(name)).st_ino, inode)
                self.assert_nothing_new("records")

    @unittest.skipUnless(tool("strace") and not RUNNER,
                         "needs strace to fail a call of the save")
    def test_a_failed_save_in_place_puts_back_the_record(self):
        # The owner's record in a directory they cannot add to: written in
        # place. A failure puts the old bytes back; what the save's writes
        # cleared (the set-ID bits) stays cleared, as after the shell's
        # `>`, and a save refused before its first write clears nothing.
        Row = collections.namedtuple("Row", "label old call wrote mode reason",
                                     defaults=[0o6755, "Input/output error"])
        cases = [
            Row("growing, the second write fails", "x\n",
                "pwrite64:error=EIO:when=2", True),
            Row("shrinking, the cut fails", OLD, "ftruncate:error=EIO:when=1",
                True),
            Row("the sync fails", "x\n", "fsync:error=EIO:when=1", True),
            Row("what is written over cannot be read", OLD,
                "pread64:error=EIO:when=1", False),
            Row("its owner may only write it", OLD, None, False, mode=0o6300,
                reason="Permission denied"),
        ]
        for row in cases:
            with self.subTest(row.label):
                self.clear()
                self.folder("records")
                name = "records/rook.txt"
                self.make(name, owner="saver", mode=row.mode, content=row.old)
                os.chown(self.path(name), -1, self.users["saver"].pw_gid)
                os.chmod(self.path(name), row.mode)  # the chown cleared them
                uid, gid, mode = self.owner(name)
                if row.wrote:
                    mode &= ~0o6000
                inode = os.stat(self.path(name)).st_ino
                # Only the record's own calls fail.
                inject = ["-P", self.path(name), "-e",
                          f"inject={row.call}"] if row.call else []
                result = subprocess.run(
                    ["strace", "-qq", "-o", os.devnull, *inject, self.exe],
                    input=saving(name, "n\n").encode(), cwd=self.cwd,
                    env=traced_env(), capture_output=True, timeout=20,
                    preexec_fn=self.as_user("saver"), check=False)
                self.assertEqual(text(result.stdout),
                                 failed(name, row.reason))
                with open(self.path(name)) as f:  # as root: may read it
                    self.assertEqual(f.read(), row.old)
                self.assertEqual(self.owner(name), (uid, gid, mode))
                self.assertEqual(os.stat(self.path(name)).st_ino, inode)
                self.assert_nothing_new("records")

    def test_written_in_place_by_another_user(self):
        # Another user's record that this user may write, in a folder that
        # takes no new files from them: the record is written in place.
        # The system clears its set-ID bits on that write, as it does on
        # the shell's `>`; a record this user may not read cannot have what
        # it writes over put back, and is refused as it is.
        cases = [
            # label, mode, what the save says, the mode after
            ("set-user-ID and writable by all", 0o4666, None, 0o666),
            ("writable by all, readable by its owner", 0o622,
             "Permission denied", 0o622),
        ]
        for label, mode, reason, after in cases:
            with self.subTest(label):
                self.clear()
                self.folder("records")
                name = "records/rook.txt"
                self.make(name, mode=mode)
                self.save(name, role="saver", reason=reason)
                self.assertEqual(self.read(name), OLD if reason else RECORD)
                self.assertEqual(self.owner(name), (0, 0, after))
                self.assert_nothing_new("records")

    def test_a_record_its_owner_may_write_but_not_read_is_replaced(self):
        # Nothing needs reading to replace it by rename.
        name = self.owners_record(mode=0o200)
        self.save(name, role="saver")
        os.chmod(self.path(name), 0o600)
        self.assertEqual(self.read(name), RECORD)
        self.assert_nothing_new("records")

    def test_a_folder_its_owner_cannot_list_still_replaces_by_rename(self):
        name = self.owners_record(mode=0o640)
        inode = os.stat(self.path(name)).st_ino
        os.chmod(self.path("records"), 0o300)
        self.save(name, role="saver")
        self.assertEqual(self.read(name), RECORD)
        self.assertNotEqual(os.stat(self.path(name)).st_ino, inode)
        self.assert_nothing_new("records")

    def test_a_umask_without_owner_write_still_saves(self):
        for umask, mode in [(0o222, 0o444), (0o277, 0o400), (0o777, 0)]:
            with self.subTest(umask=oct(umask)):
                self.clear()
                self.folder("records", owner="saver")
                self.save("records/new.txt", role="saver", umask=umask)
                self.assertEqual(self.owner("records/new.txt")[2], mode)
                os.chmod(self.path("records/new.txt"), 0o644)
                self.assertEqual(self.read("records/new.txt"), RECORD)
                self.make("records/old.txt", owner="saver", mode=0o640)
                self.save("records/old.txt", role="saver", umask=umask)
                self.assertEqual(self.read("records/old.txt"), RECORD)
                self.assertEqual(self.owner("records/old.txt")[2], 0o640)
                self.assert_nothing_new("records")

    @unittest.skipUnless(LINUX_CALLS, "needs the save's Linux calls")
    @unittest.skipUnless(tool("chattr"), "needs chattr")
    def test_an_append_only_folder_is_written_in_place(self):
        self.folder("records")
        self.make("records/rook.txt")
        if subprocess.run(["chattr", "+a", self.path("records")],
                          capture_output=True, check=False).returncode != 0:
            self.skipTest("this file system takes no append-only flag")
        try:
            self.save("records/rook.txt")
            self.save("records/new.txt")
            self.assertEqual(sorted(os.listdir(self.path("records"))),
                             ["new.txt", "rook.txt"])
        finally:
            quiet("chattr", "-a", self.path("records"))
        self.assertEqual(self.read("records/rook.txt"), RECORD)
        self.assertEqual(self.read("records/new.txt"), RECORD)

    def test_a_record_mounted_in_place_is_written_in_place(self):
        self.make("source.txt")
        self.make("rook.txt", content="")
        if subprocess.run(["mount", "--bind", self.path("source.txt"),
                           self.path("rook.txt")], capture_output=True,
                          check=False).returncode != 0:
            self.skipTest("no bind mounts here")
        try:
            self.save("rook.txt")
            self.assertEqual(self.read("rook.txt"), RECORD)
        finally:
            quiet("umount", self.path("rook.txt"))
        self.assertEqual(self.read("source.txt"), RECORD)
        self.assertEqual(self.read("rook.txt"), "")
        self.assert_folder({"source.txt": RECORD, "rook.txt": ""})


@unittest.skipIf(WINDOWS, "POSIX paths and signals")
class PosixNames(Folder):
    def traced(self, *options, stderr=None):
        """A save of rook.txt, declined again if it fails, under strace with
        `options`: what it said, and its status."""
        return subprocess.run(
            ["strace", "-qq", "-o", os.devnull, *options] + command(),
            input=saving("rook.txt", "n\n").encode(), stdout=subprocess.PIPE,
            stderr=stderr, cwd=self.cwd, env=traced_env(), timeout=60,
            check=False)

    def test_the_longest_path_the_shell_writes_is_saved(self):
        # 4,088 bytes relative to the folder: the new file's name beside it
        # would be longer than the system takes as one path. Made and read
        # through handles, since the absolute path is longer still.
        base = "rook.txt"
        parts = ["d" * 200] * 20 + ["d" * 59]
        filename = "/".join(parts + [base])
        self.assertEqual(len(filename), 4088)
        folder = os.open(self.cwd, os.O_RDONLY)
        for part in parts:
            os.mkdir(part, dir_fd=folder)
            inner = os.open(part, os.O_RDONLY, dir_fd=folder)
            os.close(folder)
            folder = inner
        self.addCleanup(os.close, folder)
        self.session(saving(filename), saved(filename))
        record_fd = os.open(base, os.O_RDONLY, dir_fd=folder)
        with os.fdopen(record_fd, "rb") as f:
            self.assertEqual(f.read().decode(), RECORD)
        self.assertEqual(os.listdir(folder), [base])

    def test_standard_output_on_a_pipe_is_not_a_regular_file(self):
        self.session(saving("/dev/stdout", "n\n"),
                     failed("/dev/stdout", "Not a regular file"))
        self.assert_folder({})

    @unittest.skipUnless(tool("strace") and not RUNNER and LINUX,
                         "needs strace on a native build")
    @unittest.skipUnless(LINUX_CALLS,
                         "a build without renameat2 checks, then renames")
    def test_a_file_put_under_the_name_meanwhile_is_never_replaced(self):
        # strace holds the rename back; meanwhile another file takes the
        # name, as `mv other.txt rook.txt` would.
        self.write("rook.txt", OLD)
        self.write("other.txt", "another program's file\n")
        process = subprocess.Popen(
            ["strace", "-qq", "-o", os.devnull, "-e", "trace=renameat2",
             "-e", "inject=renameat2:delay_enter=1500000:when=1"] + command(),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=self.cwd,
            env=traced_env())
        process.stdin.write(saving("rook.txt", "n\n").encode())
        process.stdin.close()
        deadline = time.monotonic() + 20
        while not any(n.startswith(".tournamaster-") and
                      os.path.getsize(self.path(n)) == len(RECORD)
                      for n in os.listdir(self.cwd)):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        time.sleep(0.3)
        os.rename(self.path("other.txt"), self.path("rook.txt"))
        out = process.stdout.read()
        process.stdout.close()
        self.assertEqual(process.wait(timeout=20), 0)
        self.assertEqual(text(out), failed("rook.txt",
                                              "Resource temporarily "
                                              "unavailable"))
        self.assert_folder({"rook.txt": "another program's file\n"})

    @unittest.skipUnless(tool("strace") and not RUNNER and LINUX,
                         "needs strace on a native build")
    def test_a_folder_sync_that_fails_is_said(self):
        # The second sync is the folder's, after the record's own. For a
        # new name, the file goes and the save is refused. A replace is
        # under the name by then, on every system: "File saved.", and the
        # host says what a crash may do; EROFS there is a file system that
        # has just gone read-only, not one that cannot sync a folder.
        unsynced = ("Tournamaster: The folder could not be synced ({}): "
                    "after a crash it may still hold the old record.\n")
        for label, existing in [("a new name", {}),
                                ("a replace", {"rook.txt": OLD})]:
            for error, reason in [("EIO", "Input/output error"),
                                  ("EROFS", "Read-only file system")]:
                with self.subTest(label, error=error):
                    self.clear()
                    for name, content in existing.items():
                        self.write(name, content)
                    result = self.traced(
                        "-e", "trace=fsync", "-e",
                        f"inject=fsync:error={error}:when=2")
                    self.assertEqual(result.returncode, 0)
                    if existing:
                        self.assertEqual(text(result.stdout), saved(
                            "rook.txt").replace(
                                "Tournamaster: See you",
                                unsynced.format(reason) +
                                "Tournamaster: See you"))
                        self.assert_folder({"rook.txt": RECORD})
                        continue
                    self.assertEqual(text(result.stdout),
                                     failed("rook.txt", reason))
                    self.assert_folder(existing)

    @unittest.skipUnless(tool("strace") and not RUNNER and LINUX,
                         "needs strace on a native build")
    @unittest.skipUnless(LINUX_CALLS,
                         "a build without renameat2 removes no old record")
    def test_a_file_system_gone_read_only_at_the_folder_sync_is_said(self):
        # ext4 with errors=remount-ro, the error raised as the folder is
        # synced after the names are exchanged: nothing after it reaches
        # the disk, so after a crash, or mounted again, the temporary file
        # left beside the record may hold the new one rather than the old.
        self.write("rook.txt", OLD)
        result = self.traced("-e", "trace=fsync,unlinkat", "-e",
                             "inject=fsync:error=EROFS:when=2", "-e",
                             "inject=unlinkat:error=EROFS")
        self.assertEqual(result.returncode, 0)
        left = [n for n in os.listdir(self.cwd) if n != "rook.txt"]
        self.assertEqual(len(left), 1)
        self.assertEqual(text(result.stdout), saved("rook.txt").replace(
            "Tournamaster: See you",
            "Tournamaster: The folder could not be synced (Read-only file "
            "system): after a crash it may still hold the old record.\n"
            f"Tournamaster: I could not remove {left[0]} beside the record "
            "(Read-only file system): it may hold the old record or the new "
            "one.\nTournamaster: See you"))

    @unittest.skipUnless(tool("strace") and not RUNNER and LINUX,
                         "needs strace on a native build")
    @unittest.skipUnless(LINUX_CALLS,
                         "a build without renameat2 removes no old record")
    def test_a_file_the_save_cannot_remove_is_named(self):
        # Every removal fails: the old record, swapped out under the
        # temporary name, stays beside the new one, and the host says so.
        self.write("rook.txt", OLD)
        result = self.traced("-e", "trace=unlinkat", "-e",
                             "inject=unlinkat:error=EIO:when=1+")
        self.assertEqual(result.returncode, 0)
        left = [n for n in os.listdir(self.cwd) if n != "rook.txt"]
        self.assertEqual(len(left), 1)
        self.assertEqual(text(result.stdout), saved("rook.txt").replace(
            "Tournamaster: See you",
            f"Tournamaster: I could not remove {left[0]} beside the record "
            "(Input/output error): it may hold the old record or the new "
            "one.\nTournamaster: See you"))
        self.assert_folder({"rook.txt": RECORD, left[0]: OLD})

    @unittest.skipUnless(tool("strace") and not RUNNER and LINUX,
                         "needs strace on a native build")
    def test_a_signal_during_the_save_leaves_the_folder_as_it_was(self):
        # strace sends the signal as the save's first sync begins: the
        # record is then written, not yet under its name.
        for label, existing in [("a rewrite", {"rook.txt": OLD}),
                                ("a new name", {})]:
            for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(label, signal=signum.name):
                    self.clear()
                    for name, content in existing.items():
                        self.write(name, content)
                    result = self.traced(
                        "-e", "trace=fsync", "-e",
                        f"inject=fsync:signal={signum.name}:when=1",
                        stderr=subprocess.PIPE)
                    self.assertEqual(result.returncode, -signum,
                                     result.stderr)
                    self.assert_folder(existing)


if __name__ == "__main__":
    unittest.main()
