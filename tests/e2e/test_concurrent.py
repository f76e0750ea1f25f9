"""A save while something else changes the record: another save of the
same name, a program that locks it, or another program renaming what the
save is about to put under it. strace holds the save at one of its calls
while the other acts.

Whatever happens meanwhile, "File saved." means the name holds the whole
record of that save as it ends, or the host says it no longer leads to
that record; and "I could not save" that the name holds what it held
before, or what the other program put there. A save
never waits for another program: one that finds the record locked is
refused at once.
"""

import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from host import (EXE, GAUGE, RUNNER, WINDOWS, command, text, record,
                  traced_env)
from saving import OLD, Folder, could_not_save, failed

LINUX = sys.platform.startswith("linux")
LINUX_CALLS = os.environ.get("TOURNAMASTER_LINUX_EXTRAS", "1") == "1"
ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
NOBODY = 65534
SHORT = "Ox\n1\n1\n1\n1\n1\n0\n"
URSA = "Ursa, who writes in place, longer than the old record"


def held_at(call, seconds, when=1, moment="enter"):
    """strace arguments that hold the program `seconds` as `call` begins
    (or, with "exit", once it is done)."""
    return ["strace", "-qq", "-o", os.devnull, "-e", f"trace={call}", "-e",
            f"inject={call}:delay_{moment}={int(seconds * 1e6)}:when={when}"]


def saving_as(name, filename):
    return f"{name}\ny\ny\ny\n{filename}\ny\nn\n"


@unittest.skipIf(WINDOWS, "POSIX users and strace")
@unittest.skipUnless(shutil.which("strace") and not RUNNER and LINUX,
                     "needs strace on a native Linux build")
class Concurrent(Folder):
    def setUp(self):
        super().setUp()
        os.chmod(self.cwd, 0o755)
        # A copy of the program that every user may run.
        programs = tempfile.TemporaryDirectory(prefix="tournamaster-exe-")
        self.addCleanup(programs.cleanup)
        os.chmod(programs.name, 0o755)
        self.exe = shutil.copy(EXE, programs.name)
        os.chmod(self.exe, 0o755)

    def start(self, name, filename, prefix=(), user=None, umask=None):
        """A save of `name`'s record under `filename`, run in the
        background; strace `prefix` holds it where asked."""
        def become():
            if umask is not None:
                os.umask(umask)
            if user is not None:
                os.setgroups([])
                os.setgid(user)
                os.setuid(user)
        process = subprocess.Popen(
            list(prefix) + command(exe=self.exe), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.cwd,
            env=traced_env(), preexec_fn=become)
        process.stdin.write(saving_as(name, filename).encode())
        process.stdin.close()
        return process

    @staticmethod
    def finish(process):
        out = process.stdout.read()
        err = process.stderr.read()
        process.wait(timeout=60)
        process.stdout.close()
        process.stderr.close()
        return process.returncode, text(out), err, time.monotonic()

    def until(self, ready, what):
        deadline = time.monotonic() + 20
        while not ready():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.01)

    @staticmethod
    def locks_on(path):
        """Whether a save holds its lock on `path`."""
        try:
            inode = os.stat(path).st_ino
        except FileNotFoundError:
            return False
        with open("/proc/locks") as locks:
            for line in locks:
                fields = line.split()
                # A lock waited for ("->") is not held.
                if (fields[1] == "FLOCK" and
                        fields[5].endswith(f":{inode}")):
                    return True
        return False

    def swapped_in(self, name):
        """Whether rook.txt holds `name`'s record whole."""
        try:
            return self.read("rook.txt") == record(name, GAUGE[0])
        except FileNotFoundError:
            return False

    def test_a_second_save_of_one_name_is_refused_at_once(self):
        if not ROOT:
            self.skipTest("needs root to run a save as another user")
        # A record a user may write in a folder they cannot add to: they
        # write in place, root replaces it by rename. The first save is held
        # inside its save; the second, started meanwhile, finds it locked
        # and is refused at once, and the first saves. Swapped in, the new
        # record is locked already, before the first save's checks.
        cases = [
            # label, the first (user, name, held at), the second (user,
            # name)
            ("two users writing in place",
             (NOBODY, URSA, ("pwrite64", 2, "enter")), (NOBODY, "Rook")),
            ("one in place, then root replacing",
             (NOBODY, URSA, ("pwrite64", 1, "enter")), (None, "Rook")),
            ("root replacing, then one in place",
             (None, "Rook", ("renameat2", 1, "enter")), (NOBODY, URSA)),
            ("root just swapped in, then one in place",
             (None, "Rook", ("renameat2", 1, "exit")), (NOBODY, URSA)),
            ("root at its folder sync, then one in place",
             (None, "Rook", ("fsync", 2, "enter")), (NOBODY, URSA)),
        ]
        if not LINUX_CALLS:
            cases = cases[:2]
        for label, (user, name, (call, when, moment)), second in cases:
            with self.subTest(label):
                self.clear()
                self.write("rook.txt", SHORT)
                os.chmod(self.path("rook.txt"), 0o666)
                first = self.start(name, "rook.txt",
                                   held_at(call, 2.0, when, moment),
                                   user=user)
                # Held before its rename, the first holds its record's
                # lock; past it, the record it put under the name.
                past = call == "fsync" or moment == "exit"
                self.until(lambda: self.swapped_in(name) if past else
                           self.locks_on(self.path("rook.txt")),
                           "the first save got no further")
                later = self.start(second[1], "rook.txt", user=second[0])
                second_end = self.finish(later)
                first_end = self.finish(first)
                for end in (first_end, second_end):
                    self.assertEqual(end[0], 0, end[2])
                self.assertIn("Tournamaster: File saved.\n", first_end[1])
                self.assertIn(could_not_save(
                    "rook.txt", "Resource temporarily unavailable"),
                    second_end[1])
                self.assertNotIn("Tournamaster: File saved.", second_end[1])
                # Refused while the first still held its record.
                self.assertLess(second_end[3], first_end[3])
                self.assert_folder({"rook.txt": record(name, GAUGE[0])})

    def test_a_lock_another_program_holds_refuses_the_save_at_once(self):
        # A backup script's flock(1), a reader's shared lock, a save stopped
        # at a shell: the save says why at once, and the record stays as it
        # is, however long the other program holds it.
        def locked(kind):
            def hold():
                holder = open(self.path("rook.txt"), "rb")
                fcntl.flock(holder, kind)
                self.addCleanup(holder.close)
            return hold

        # label, the old record, strace's prefix, the lock taken, the
        # folder after
        for label, old, prefix, take, after in [
                ("an exclusive lock", SHORT, (), locked(fcntl.LOCK_EX),
                 {"rook.txt": SHORT}),
                ("a reader's shared lock", SHORT, (), locked(fcntl.LOCK_SH),
                 {"rook.txt": SHORT}),
                # The file it made is the other program's once it has it:
                # left to it, as it is.
                ("a new name locked before the save could", None,
                 held_at("flock", 1.0), locked(fcntl.LOCK_EX),
                 {"rook.txt": ""})]:
            with self.subTest(label):
                self.clear()
                if old is not None:
                    self.write("rook.txt", old)
                    take()
                save = self.start("Rook", "rook.txt", prefix)
                if old is None:
                    # strace holds the save between its create and its lock.
                    self.until(lambda: os.path.exists(self.path("rook.txt")),
                               "the save made no file")
                    take()
                code, said, err, _ = self.finish(save)
                self.assertEqual(code, 0, err)
                self.assertEqual(said, failed(
                    "rook.txt", "Resource temporarily unavailable"))
                self.assert_folder(after)

    def test_a_link_changed_meanwhile_leaves_what_it_made_said(self):
        # A link to nothing: the file it names is made as the shell's `>`
        # makes it, and the save is held before its lock while the link is
        # pointed at another file. The name no longer leads to what it
        # writes: it is refused, the other file is as it was, and the empty
        # file made where the link led, which may not be the save's own, is
        # left and said to be, while it is there and empty.
        def written(name):
            with open(name, "w") as f:
                f.write("another program's\n")

        left = "Tournamaster: I left an empty file where link led.\n"
        for label, meanwhile, said_left, made in [
                ("left as made", lambda name: None, True, ""),
                ("removed meanwhile", os.remove, False, None),
                ("written into meanwhile", written, False,
                 "another program's\n")]:
            with self.subTest(label):
                self.clear()
                self.write("victim.txt", OLD)
                os.symlink("target.txt", self.path("link"))
                save = self.start("Rook", "link", held_at("flock", 1.0))
                self.until(lambda: os.path.exists(self.path("target.txt")),
                           "the save made no file")
                meanwhile(self.path("target.txt"))
                os.symlink("victim.txt", self.path("link.new"))
                os.rename(self.path("link.new"), self.path("link"))
                code, said, err, _ = self.finish(save)
                self.assertEqual(code, 0, err)
                self.assertIn(could_not_save("link", "Resource temporarily "
                                             "unavailable") +
                              (left if said_left else ""), said)
                self.assertEqual(said.count(left), int(said_left))
                expected = {"link": None, "victim.txt": OLD}
                if made is not None:
                    expected["target.txt"] = made
                self.assert_folder(expected)

    def test_a_new_file_that_another_save_writes_into_first(self):
        if not ROOT:
            self.skipTest("needs root to run a save as another user")
        # Root's save makes rook.txt and is held before it locks it.
        # A user's save of that name gets the lock first and writes in
        # place: root's save is refused at once and leaves the file to it.
        # A program that takes no lock writing into it meanwhile makes it
        # its own too: root's save then replaces the whole of what it
        # wrote.
        lockless = ("another program's text, longer than a record\n" * 3)
        for label, writer_kind, last in [
                ("refused while another save has it", "save", URSA),
                ("written into by a program that takes no lock", "lockless",
                 "Rook")]:
            with self.subTest(label):
                self.clear()
                maker = self.start("Rook", "rook.txt",
                                   held_at("flock", 1.0), umask=0)
                self.until(lambda: os.path.exists(self.path("rook.txt")),
                           "the first save made no file")
                if writer_kind == "lockless":
                    with open(self.path("rook.txt"), "w") as f:
                        f.write(lockless)
                    maker_end = self.finish(maker)
                    self.assertIn("Tournamaster: File saved.\n", maker_end[1])
                    self.assert_folder({"rook.txt": record(last, GAUGE[0])})
                    continue
                writer = self.start(URSA, "rook.txt",
                                    held_at("pwrite64", 2.0), user=NOBODY)
                self.until(lambda: self.locks_on(self.path("rook.txt")),
                           "the second save took no lock")
                maker_end = self.finish(maker)
                writer_end = self.finish(writer)
                self.assertEqual(writer_end[0], 0, writer_end[2])
                self.assertIn("Tournamaster: File saved.\n", writer_end[1])
                self.assertIn(could_not_save(
                    "rook.txt", "Resource temporarily unavailable"),
                    maker_end[1])
                self.assert_folder({"rook.txt": record(last, GAUGE[0])})

    def test_a_name_taken_over_meanwhile_is_never_claimed(self):
        # Held inside its save, another program changes what the names lead
        # to. The save puts back what it can and says it could not save.
        def put(folder, name, content):
            with open(os.path.join(folder, "other"), "w") as f:
                f.write(content)
            os.rename(os.path.join(folder, "other"),
                      os.path.join(folder, name))

        def temporary(folder):
            return next(n for n in os.listdir(folder)
                        if n.startswith(".tournamaster-"))

        def intruder_onto_temporary(folder):
            put(folder, temporary(folder), "intruder\n")

        def link_onto_temporary(folder):
            name = os.path.join(folder, temporary(folder))
            os.remove(name)
            os.symlink("elsewhere", name)

        def file_onto_name(folder):
            put(folder, "rook.txt", "another program's file\n")

        def folder_moved(folder):
            os.rename(folder, folder + ".old")
            os.mkdir(folder)

        def written(name):
            """Ready once a file of the save's own holds the record."""
            return lambda folder: any(
                n.startswith(name) and os.path.getsize(
                    os.path.join(folder, n)) == len(record("Rook", GAUGE[0]))
                for n in os.listdir(folder))

        other = "another program's file\n"
        exchange = ("renameat2", 1)
        cases = [
            # label, the record before (None: none; "user": one a user
            # writes in place), held at, ready when, what happens, what the
            # folder then holds ("*": a temporary name)
            ("another file renamed onto the temporary name", OLD, exchange,
             written(".tournamaster-"), intruder_onto_temporary,
             {"rook.txt": OLD, "*": "intruder\n"}),
            ("a link put in the temporary file's place", OLD, exchange,
             written(".tournamaster-"), link_onto_temporary,
             {"rook.txt": OLD, "*": None}),
            ("another file renamed onto the record's name", OLD, exchange,
             written(".tournamaster-"), file_onto_name, {"rook.txt": other}),
            ("the folder moved and another made in its place", OLD, exchange,
             written(".tournamaster-"), folder_moved, {}),
            ("a new name taken before it is synced", None, ("fsync", 1),
             written("rook.txt"), file_onto_name, {"rook.txt": other}),
            ("a record written in place, renamed over", "user",
             ("pwrite64", 1), lambda folder: self.locks_on(
                 os.path.join(folder, "rook.txt")), file_onto_name,
             {"rook.txt": other}),
            ("the record's name taken before the check", OLD, ("fsync", 1),
             written(".tournamaster-"), file_onto_name, {"rook.txt": other}),
        ]
        for label, old, (call, when), ready, intrude, after in cases:
            if not LINUX_CALLS and call == "renameat2":
                continue  # a build without the exchange has no such hold
            if old == "user" and not ROOT:
                continue
            with self.subTest(label):
                self.clear()
                folder = self.path("records")
                os.mkdir(folder)
                if old is not None:
                    self.write("records/rook.txt",
                               OLD if old == "user" else old)
                if old == "user":
                    os.chmod(self.path("records/rook.txt"), 0o666)
                started = self.start("Rook", "records/rook.txt",
                                     held_at(call, 1.5, when),
                                     user=NOBODY if old == "user" else None)
                self.until(lambda: ready(folder), "the save never got there")
                time.sleep(0.3)
                intrude(folder)
                status, said, err, _ = self.finish(started)
                self.assertEqual(status, 0, err)
                self.assertEqual(said, failed("records/rook.txt",
                                              "Resource temporarily "
                                              "unavailable"))
                entries = {("*" if n.startswith(".tournamaster-") else n)
                           for n in os.listdir(folder)}
                self.assertEqual(entries, set(after))
                for name, content in after.items():
                    if content is not None and name != "*":
                        self.assertEqual(self.read(f"records/{name}"), content)
                    elif content is not None:
                        self.assertEqual(
                            self.read(f"records/{temporary(folder)}"), content)
                if intrude is folder_moved:
                    # The record it was saving is back as it was there.
                    self.assertEqual(os.listdir(folder + ".old"), ["rook.txt"])
                    with open(os.path.join(folder + ".old", "rook.txt")) as f:
                        self.assertEqual(f.read(), OLD)
                    shutil.rmtree(folder + ".old")

    def first_call_on(self, name, calls, flag=""):
        """Of the program's calls among `calls`, the place of the first one
        that names `name` (with `flag`) in a save of it, counted as
        strace's `when=` counts."""
        log = self.path("calls.log")
        subprocess.run(["strace", "-qq", "-o", log, "-e",
                        f"trace={','.join(calls)}"] + command(exe=self.exe),
                       input=saving_as("Rook", name).encode(),
                       capture_output=True, cwd=self.cwd, env=traced_env(),
                       timeout=60, check=True)
        with open(log) as f:
            lines = [line for line in f if line.split("(")[0] in calls]
        os.remove(log)
        return next(place for place, line in enumerate(lines, 1)
                    if f'"{name}"' in line and flag in line)

    @unittest.skipUnless(LINUX_CALLS, "a build without the Linux-only calls "
                         "looks at a name without holding what it leads to, "
                         "and opens the name again")
    def test_what_its_look_refused_is_never_opened(self):
        # A FIFO with a reader waiting on it is put under the name while the
        # save is about to look at it, or, where the name was free, to make
        # its file. The save refuses it without opening it: the reader is
        # still waiting.
        def renamed_onto(name):
            os.mkfifo(self.path("fifo"))
            os.rename(self.path("fifo"), name)

        for label, old, flag, put in [
                ("a record", OLD, "", renamed_onto),
                ("a free name", None, "O_CREAT", os.mkfifo)]:
            with self.subTest(label):
                self.clear()
                if old is not None:
                    self.write("rook.txt", old)
                when = self.first_call_on("rook.txt", ["openat"], flag)
                self.clear()
                if old is not None:
                    self.write("rook.txt", old)
                started = self.start("Rook", "rook.txt",
                                     held_at("openat", 2.0, when))
                time.sleep(0.8)  # inside the held call
                put(self.path("rook.txt"))
                reader = subprocess.Popen(["cat", self.path("rook.txt")],
                                          stdout=subprocess.DEVNULL)

                def release(reader=reader):
                    if reader.poll() is None:
                        os.close(os.open(self.path("rook.txt"),
                                         os.O_WRONLY | os.O_NONBLOCK))
                    reader.wait(timeout=10)
                time.sleep(0.3)  # the reader waits for a writer
                code, said, err, _ = self.finish(started)
                opened = reader.poll() is not None
                release()
                self.assertEqual(code, 0, err)
                self.assertEqual(said, failed("rook.txt", "Not a regular file"))
                self.assertFalse(opened, "the save opened the FIFO")

    def test_a_record_removed_as_it_is_looked_at_leaves_nothing(self):
        # The record is removed while the save is about to look at it, or
        # once it holds it, and the record's write fails: nothing of the
        # save's is left under the name, which holds what it did before the
        # save wrote: nothing.
        for label, moment in [("before the look", "enter"),
                              ("while the save holds it", "exit")]:
            with self.subTest(label):
                self.clear()
                self.write("rook.txt", OLD)
                when = self.first_call_on("rook.txt", ["openat"])
                self.clear()
                self.write("rook.txt", OLD)
                started = self.start(
                    "Rook", "rook.txt",
                    ["strace", "-qq", "-o", os.devnull, "-e",
                     "trace=openat,pwrite64", "-e",
                     f"inject=openat:delay_{moment}=1500000:when={when}",
                     "-e", "inject=pwrite64:error=EIO:when=1"])
                time.sleep(0.7)  # inside the held call
                os.remove(self.path("rook.txt"))
                code, said, err, _ = self.finish(started)
                self.assertEqual(code, 0, err)
                self.assertIn("Tournamaster: I could not save the file "
                              "rook.txt (", said)
                self.assert_folder({})

    def test_a_file_is_removed_only_where_it_was_made(self):
        # A link to nothing, through a folder link. Held once the file it
        # names is made, the link is pointed elsewhere; held again at the
        # save's first removal, the folder link is pointed at another
        # folder, where another program's file has the made file's name.
        # Nothing there is removed: the save removes only what it made,
        # through the folder it made it in.
        for folder in ("made", "others"):
            os.mkdir(self.path(folder))
        os.symlink("made", self.path("d"))
        os.symlink("d/target.txt", self.path("link"))
        # Counted by hand: a save that walks the link itself makes the file
        # by another name than the link's.
        log = self.path("calls.log")
        subprocess.run(["strace", "-qq", "-o", log, "-e", "trace=openat"] +
                       command(exe=self.exe),
                       input=saving_as("Rook", "link").encode(),
                       capture_output=True, cwd=self.cwd, env=traced_env(),
                       timeout=60, check=True)
        with open(log) as f:
            opens = [line for line in f if line.startswith("openat(")]
        made = next(place for place, line in enumerate(opens, 1)
                    if "O_CREAT" in line and " = -1 " not in line)
        for name in ("calls.log", "made/target.txt", "link"):
            os.remove(self.path(name))
        os.symlink("d/target.txt", self.path("link"))
        self.write("others/target.txt", OLD)
        started = self.start(
            "Rook", "link",
            ["strace", "-qq", "-o", os.devnull, "-e",
             "trace=openat,unlink,unlinkat", "-e",
             f"inject=openat:delay_exit=1000000:when={made}", "-e",
             "inject=unlink,unlinkat:delay_enter=1000000:when=1"])
        self.until(lambda: os.path.exists(self.path("made/target.txt")),
                   "the save made no file")
        time.sleep(0.3)  # inside the held open
        os.symlink("d/elsewhere.txt", self.path("link.new"))
        os.rename(self.path("link.new"), self.path("link"))
        time.sleep(1.2)  # inside the held removal, if any
        os.symlink("others", self.path("d.new"))
        os.rename(self.path("d.new"), self.path("d"))
        code, said, err, _ = self.finish(started)
        self.assertEqual(code, 0, err)
        self.assertEqual(self.read("others/target.txt"), OLD)
        self.assertNotIn("Tournamaster: File saved.", said)

    def test_a_name_taken_between_its_look_and_its_open_is_saved_over(self):
        # The name was free when the save looked; by its open another
        # program has made it. The save opens it as it is now, as the
        # shell's `>` would, and replaces it.
        started = self.start("Rook", "rook.txt",
                             ["strace", "-qq", "-o", os.devnull, "-P",
                              "rook.txt", "-e", "trace=openat", "-e",
                              "inject=openat:delay_enter=1000000:when=1"])
        time.sleep(0.5)
        self.write("rook.txt", "another program's file\n")
        status, said, err, _ = self.finish(started)
        self.assertEqual(status, 0, err)
        self.assertIn("Tournamaster: File saved.\n", said)
        self.assert_folder({"rook.txt": record("Rook", GAUGE[0])})

    def test_a_name_changed_after_the_rename_is_said(self):
        # Without an exchange of names (none in a build without the
        # Linux-only calls, none on a file system that cannot), the record
        # is renamed over the name, and nothing can be put back after. A
        # file another program renames onto the name then, or the name's
        # removal, is said after "File saved.".
        other = "another program's file\n"

        def renamed_onto(name):
            with open(self.path("other"), "w") as f:
                f.write(other)
            os.rename(self.path("other"), name)

        for label, change, after in [
                ("another file renamed onto it", renamed_onto,
                 {"rook.txt": other}),
                ("removed", os.remove, {})]:
            with self.subTest(label):
                self.clear()
                self.write("rook.txt", OLD)
                started = self.start(
                    "Rook", "rook.txt",
                    ["strace", "-qq", "-o", os.devnull, "-e",
                     "trace=renameat,renameat2", "-e",
                     "inject=renameat2:error=EINVAL:when=1", "-e",
                     "inject=renameat:delay_exit=1500000:when=1"])
                self.until(lambda: self.swapped_in("Rook"),
                           "the save never renamed")
                change(self.path("rook.txt"))
                status, said, err, _ = self.finish(started)
                self.assertEqual(status, 0, err)
                self.assertIn("Tournamaster: File saved.\nTournamaster: "
                              "rook.txt no longer leads to this record.\n",
                              said)
                self.assert_folder(after)

if __name__ == "__main__":
    unittest.main()
