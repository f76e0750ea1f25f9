"""Saving sessions and the scratch folders they run in, for the suites that
save: the scripts that save a record, what the host then says, and a
folder with small file systems, flags and contents to check.
"""

import contextlib
import os
import shutil
import subprocess

from host import (GAUGE, WINDOWS, InFolder, confirm, could_not_save,
                  farewell, opening, record, run, save_question, sheet, text,
                  FILE_NAME, ABOUT_RIGHT, LEAD_IN, CLOSE)

G1 = GAUGE[0]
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
            self.assertEqual(text(result.stdout), expected)

    def assert_folder(self, expected):
        """Exactly these entries, hidden ones included, with these texts."""
        self.assertEqual(sorted(os.listdir(self.cwd)), sorted(expected))
        for name, content in expected.items():
            if content is not None:
                self.assertEqual(self.read(name), content, name)


