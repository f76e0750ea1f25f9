"""Room and limits, and file systems that lack something: a file-size
limit, a full disk, a file system without fallocate or without modes, a
record that shares its storage with another file.

Each case runs the built program through a whole saving session, on small
file systems made and mounted for it.
"""

import contextlib
import os
import resource
import shutil
import subprocess
import time
import unittest

from host import LINUX_CALLS, RUNNER, WINDOWS, text, could_not_save, record, run
from saving import (G1, LONG_NAME, OLD, RECORD, Folder, failed, long_named,
                    saved, saving)


@unittest.skipIf(WINDOWS, "POSIX files, links, modes and limits")
class FileSystems(Folder):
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

    @unittest.skipIf(RUNNER or "UBSAN_OPTIONS" in os.environ,
                     "an emulator or a sanitizer needs descriptors of its own")
    def test_out_of_descriptors_the_folder_is_left_as_it_was(self):
        # The record's open takes the last descriptor, and its directory
        # cannot be opened: a reason to fail, not to save another way. A
        # file made through a link to nothing is known by where the link
        # leads, and removed there. With one descriptor more, a new file
        # could be made but not armed, and a signal would leave it: it is
        # not made.
        for label, old, name, left, limit in [
                ("a replace", OLD, "rook.txt", ["rook.txt"], 4),
                ("a new name", None, "rook.txt", [], 4),
                ("a new name through a link to nothing", None, "link",
                 ["link", "records"], 4),
                ("a new name that could not be armed", None, "rook.txt", [],
                 5)]:
            with self.subTest(label):
                self.clear()
                if old is not None:
                    self.write("rook.txt", old)
                if name == "link":
                    os.mkdir(self.path("records"))
                    os.symlink("records/rook.txt", self.path("link"))

                def limited(limit=limit):
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

                self.session(saving(name, "n\n"),
                             failed(name, "Too many open files"),
                             preexec_fn=limited)
                self.assertEqual(sorted(os.listdir(self.cwd)), left)
                if old is not None:
                    self.assertEqual(self.read("rook.txt"), old)
                if name == "link":
                    self.assertEqual(os.listdir(self.path("records")), [])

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
                          text(result.stdout))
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
                    said = text(result.stdout)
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

    @unittest.skipUnless(LINUX_CALLS and os.geteuid() == 0,
                         "needs root to mount a Linux file system")
    def test_a_message_queue_made_for_a_new_name_is_removed(self):
        # The open makes a queue, not a file, and the refusal takes it away.
        # Every mount shows the queues of the whole IPC namespace, other
        # runs' included: only this row's own name is looked for.
        queues = self.path("queues")
        os.mkdir(queues)
        if subprocess.run(["mount", "-t", "mqueue", "none", queues],
                          capture_output=True, check=False).returncode != 0:
            self.skipTest("no mqueue mounts here")
        name = f"q{os.getpid()}-{time.monotonic_ns()}"
        try:
            self.session(saving(f"queues/{name}", "n\n"),
                         failed(f"queues/{name}", "Not a regular file"))
            self.assertNotIn(name, os.listdir(queues))
        finally:
            # A queue outlives its mount: a failing run takes its own away.
            with contextlib.suppress(OSError):
                os.unlink(os.path.join(queues, name))
            subprocess.run(["umount", queues], check=False)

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


if __name__ == "__main__":
    unittest.main()
