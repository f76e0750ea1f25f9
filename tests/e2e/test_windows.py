"""Windows: names Windows takes as devices or would store as another, a
record's attributes and security, links, a record another program holds,
the program's own redirected streams, and the code page of a name.

Each case runs the Windows build through a whole saving session under
Wine.
"""

import os
import stat
import subprocess
import unittest

from host import WINDOWS, WINE, command, text
from saving import (OLD, OWN_STREAM, RECORD, Folder, failed, long_named,
                    saved, saving)
from terminal import Terminal


@unittest.skipUnless(WINDOWS, "Windows names, attributes and security")
class WindowsNames(Folder):
    def test_devices_and_streams_are_refused_and_nothing_is_made(self):
        self.write("x.txt", OLD)
        devices = ["NUL", "nul.txt", "NUL.txt.bak", "AUX", "aux.txt", "COM1",
                   "lpt9.log", "CON", "Con.txt", "conout$", "CONIN$", "PRN.",
                   "nul:", "C:nul", "records\\NUL.txt",
                   # A volume, or a disk, is named by a first part alone,
                   # behind a prefix spelt with either separator.
                   "\\\\.\\Z:", "\\\\?\\Z:", "\\\\.\\PhysicalDrive0", "//./Z:",
                   "//?/Z:", "\\\\./Z:",
                   "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1",
                   # A pipe or a mailslot, here or on another machine: a
                   # look would connect to its server.
                   "\\\\.\\pipe\\tournamaster", "//./PIPE/tournamaster",
                   "\\\\?\\pipe\\tournamaster",
                   "\\\\.\\mailslot\\tournamaster",
                   "\\\\localhost\\pipe\\tournamaster",
                   "\\\\global\\pipe\\tournamaster",
                   "\\\\?\\UNC\\localhost\\pipe\\tournamaster",
                   # ...and spelt so that only the name the system opens
                   # says so: a ".." part, a doubled separator, GLOBAL.
                   "\\\\.\\Z:\\..\\pipe\\tournamaster",
                   "\\\\.\\\\pipe\\tournamaster",
                   "\\\\?\\\\pipe\\tournamaster",
                   "\\\\.\\Global\\pipe\\tournamaster",
                   "//?/global/PIPE/tournamaster",
                   "\\\\.\\x\\..\\GLOBALROOT\\Device\\NamedPipe\\x",
                   "\\\\.\\Z:\\..\\mailslot\\tournamaster"]
        streams = ["x.txt:hidden", "x.txt::$DATA", "ab:c"]
        for filename, reason in ([(d, "Not a regular file") for d in devices] +
                                 [(s, "Invalid argument") for s in streams]):
            with self.subTest(filename):
                self.session(saving(filename, "n\n"), failed(filename, reason))
        self.assert_folder({"x.txt": OLD})

    def test_a_name_typed_at_a_console_is_made_as_the_host_showed_it(self):
        # Wine's console on a pseudo-terminal that takes UTF-8: the program
        # gets the typed bytes in the console's code page, not the ANSI one.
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
        # Every part loses a trailing dot, and "x\.." is taken away whatever
        # x is: each of these would reach rook.txt, or "dir" for "dir.".
        os.mkdir(self.path("dir"))
        # Behind `\\?\` (or `\??\`) nothing is normalised, and Wine takes a
        # "." part for a directory of its own.
        for filename in ["rook.txt.", "rook.txt...", "new.", device_path,
                         "rook.txt.\\.", "rook.txt./.", "rook.txt\\x\\..",
                         "nul\\.", "dir.\\rook.txt", "\\\\?\\.\\rook.txt",
                         "\\??\\.\\rook.txt", "\\\\?\\..\\new.txt"]:
            with self.subTest(filename):
                self.session(saving(filename, "n\n"),
                             failed(filename, "Invalid argument"))
        self.assert_folder({"rook.txt": OLD, "dir": None})
        self.assertEqual(os.listdir(self.path("dir")), [])
        # A drive's own current directory is a name as typed; so is a full
        # name behind `//./`.
        self.session(saving("Z:.\\new.txt"), saved("Z:.\\new.txt"))
        behind = "//./Z:" + os.path.abspath(self.path("new2.txt"))
        self.session(saving(behind), saved(behind))
        self.assert_folder({"rook.txt": OLD, "dir": None, "new.txt": RECORD,
                            "new2.txt": RECORD})

    @unittest.skipIf(WINE, "Wine cuts a part of more than 255 bytes in "
                     "UTF-8 and reaches the shorter name, where Windows "
                     "takes a name whole; the save keeps Windows' rules")
    def test_a_name_the_file_system_would_cut_is_refused(self):
        # Wine stores a last part of more than 255 bytes in UTF-8 cut where
        # a character would cross that bound, and so reaches a shorter name,
        # another file; Windows itself takes these names whole.
        shorter = "\u8a18" * 85
        self.write(shorter, OLD)
        self.write("a" * 255, OLD)
        # A directory's name is cut the same way.
        directory = "\u8a17" * 85
        os.mkdir(self.path(directory))
        self.write(directory + "/rook.txt", OLD)
        # A link to nothing under the cut name would have its file made.
        link = "\u8a16" * 85
        os.symlink("made.txt", self.path(link))
        for filename in [shorter + "\u8a18.txt", "a" * 255 + "\u20ac.txt",
                         "\u8a18" * 90, directory + "\u8a17\\rook.txt",
                         directory + "\u8a17", link + "\u8a16"]:
            with self.subTest(len(filename)):
                self.session(saving(filename, "n\n"),
                             failed(filename, "File name too long"))
        self.assert_folder({shorter: OLD, "a" * 255: OLD, directory: None,
                            link: None})
        self.assertEqual(os.listdir(self.path(directory)), ["rook.txt"])
        self.assertEqual(self.read(directory + "/rook.txt"), OLD)

    @unittest.skipIf(WINE and hasattr(os, "geteuid") and os.geteuid() == 0,
                     "Wine lets root write a read-only file, which Windows "
                     "refuses to every user")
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
    def test_a_record_another_program_holds_is_written_in_place_or_refused(self):
        # Held, the record cannot be renamed over: it is written in place.
        # Mapped too, it cannot be cut shorter either: the save is refused
        # whole, with what it had written put back.
        # Another save, which locks it, holds it: the save is refused at
        # once, whatever it would have written.
        cases = [
            # label, the holder's arguments, the record after
            ("held open", (), RECORD),
            ("held open and mapped", ("map",), OLD),
            ("held by another save", ("lock",), OLD),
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
                        self.session(saving("rook.txt", "n\n"), failed(
                            "rook.txt", "Resource temporarily unavailable"
                            if mode == ("lock",) else "Input/output error"))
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
            self.assertEqual(text(log.read()),
                             failed("log.txt", OWN_STREAM))
        with open(self.path("script.txt"), "rb") as script:
            self.session(None, failed("script.txt", OWN_STREAM),
                         stdin=script)
        with open(self.path("err.txt"), "ab") as err:
            result = subprocess.run(command(),
                                    input=saving("err.txt", "n\n").encode(),
                                    stdout=subprocess.PIPE, stderr=err,
                                    cwd=self.cwd, timeout=60, check=False)
        self.assertEqual(text(result.stdout),
                         failed("err.txt", OWN_STREAM))
        self.assertEqual(self.read("script.txt"), saving("script.txt", "n\n"))
        self.assertEqual(self.read("err.txt"), "")

    def test_a_piped_utf8_name_is_made_as_confirmed(self):
        self.session(saving("caf\u00e9.txt"), saved("caf\u00e9.txt"))
        self.assert_folder({"caf\u00e9.txt": RECORD})


if __name__ == "__main__":
    unittest.main()
