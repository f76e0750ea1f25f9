"""A save while something else changes the record: another save of the
same name, or another program renaming what the save is about to put
under it. strace holds the save at one of its calls while the other acts.

Whatever happens meanwhile, "File saved." means the name holds the whole
record of that save as it ends, and "I could not save" that the name
holds what it held before, or what the other program put there.
"""

import fcntl
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from host import (EXE, GAUGE, RUNNER, WINDOWS, command, console, record,
                  traced_env)
from saving import OLD, Folder, could_not_save, failed

LINUX = sys.platform.startswith("linux")
LINUX_CALLS = os.environ.get("TOURNAMASTER_LINUX_EXTRAS", "1") == "1"
ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
NOBODY = 65534
SHORT = "Ox\n1\n1\n1\n1\n1\n0\n"
URSA = "Ursa, who writes in place, longer than the old record"


def held_at(call, seconds, when=1):
    """strace arguments that hold the program `seconds` as `call` begins."""
    return ["strace", "-qq", "-o", os.devnull, "-e", f"trace={call}", "-e",
            f"inject={call}:delay_enter={int(seconds * 1e6)}:when={when}"]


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
        return process.returncode, console(out), err, time.monotonic()

    def until(self, ready, what):
        deadline = time.monotonic() + 20
        while not ready():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.01)

    @staticmethod
    def locks_on(path, waiting=False):
        """Whether a save holds (or, with `waiting`, waits for) its lock on
        `path`."""
        try:
            inode = os.stat(path).st_ino
        except FileNotFoundError:
            return False
        with open("/proc/locks") as locks:
            for line in locks:
                fields = line.split()
                blocked = fields[1] == "->"
                if blocked:
                    fields = fields[1:]
                if (fields[1] == "FLOCK" and blocked == waiting and
                        fields[5].endswith(f":{inode}")):
                    return True
        return False

    @staticmethod
    def program_of(traced):
        """The program strace runs, as a child of strace."""
        with open(f"/proc/{traced.pid}/task/{traced.pid}/children") as f:
            return int(f.read().split()[0])

    def test_two_saves_of_one_name_take_turns(self):
        if not ROOT:
            self.skipTest("needs root to run a save as another user")
        # A record a user may write in a folder they cannot add to: they
        # write in place, root replaces it by rename. The first save is held
        # inside its save; the second, started meanwhile, waits for it, and
        # starts again on what the name holds once it may.
        cases = [
            # label, the first (user, name, held at), the second (user,
            # name), whose record the name holds after
            ("two users writing in place", (NOBODY, URSA, ("pwrite64", 2)),
             (NOBODY, "Rook"), "Rook"),
            ("one in place, then root replacing",
             (NOBODY, URSA, ("pwrite64", 1)), (None, "Rook"), "Rook"),
            ("root replacing, then one in place",
             (None, "Rook", ("renameat2", 1)), (NOBODY, URSA), URSA),
        ]
        if not LINUX_CALLS:
            cases = cases[:2]
        for label, (user, name, (call, when)), second, last in cases:
            with self.subTest(label):
                self.clear()
                self.write("rook.txt", SHORT)
                os.chmod(self.path("rook.txt"), 0o666)
                first = self.start(name, "rook.txt", held_at(call, 0.7, when),
                                   user=user)
                self.until(lambda: self.locks_on(self.path("rook.txt")),
                           "the first save took no lock")
                later = self.start(second[1], "rook.txt", user=second[0])
                first_end = self.finish(first)
                second_end = self.finish(later)
                for end in (first_end, second_end):
                    self.assertEqual(end[0], 0, end[2])
                    self.assertIn("Tournamaster: File saved.\n", end[1])
                # The second save began on the record only once the first
                # had saved it.
                self.assertLess(first_end[3], second_end[3])
                self.assert_folder({"rook.txt": record(last, GAUGE[0])})

    def test_a_lock_another_program_holds_is_said_and_waited_for(self):
        # A backup script's flock(1), or a save stopped at a shell: the user
        # is told, once and before the wait, why nothing happens.
        WAIT = ("Tournamaster: Another program is using rook.txt; I will "
                "wait until it is done.\n")

        def let_go(holder):
            fcntl.flock(holder, fcntl.LOCK_UN)
            holder.close()

        def swap_twice(holder):
            # Each time a file of its own, locked, put under the name: the
            # save starts again on it, and waits again.
            for turn in range(2):
                other = self.path(f"other{turn}")
                self.write(f"other{turn}", SHORT)
                next_holder = open(other, "rb")
                fcntl.flock(next_holder, fcntl.LOCK_EX)
                os.rename(other, self.path("rook.txt"))
                let_go(holder)
                holder = next_holder
                self.until(lambda: self.locks_on(self.path("rook.txt"),
                                                 waiting=True),
                           "the save did not wait for the file put there")
            let_go(holder)

        def tighten(holder):
            # What the save keeps is the record as it is once it has it.
            os.chmod(self.path("rook.txt"), 0o600)
            let_go(holder)

        # label, the old record, strace's prefix, what the holder does,
        # what the save then says, the record the name then holds
        for label, old, prefix, act, last_line, after in [
                ("its mode changed meanwhile", SHORT, (), tighten,
                 "Tournamaster: File saved.\n", "Rook"),
                ("let go", SHORT, (), let_go, "Tournamaster: File saved.\n",
                 "Rook"),
                ("other files put under the name meanwhile", SHORT, (),
                 swap_twice, "Tournamaster: File saved.\n", "Rook"),
                # The file it made is its own again once no one wrote into
                # it: a failure then removes it.
                ("a new name let go of unwritten, then a failed sync", None,
                 ["strace", "-qq", "-o", os.devnull,
                  "-e", "inject=flock:delay_enter=1000000:when=1",
                  "-e", "inject=fsync:error=EIO:when=1"], let_go,
                 could_not_save("rook.txt", "Input/output error"), None)]:
            with self.subTest(label):
                self.clear()
                if old is not None:
                    self.write("rook.txt", old)
                    holder = open(self.path("rook.txt"), "rb")
                    fcntl.flock(holder, fcntl.LOCK_EX)
                save = self.start("Rook", "rook.txt", prefix)
                if old is None:
                    # strace holds the save between its create and its lock.
                    self.until(lambda: os.path.exists(self.path("rook.txt")),
                               "the save made no file")
                    holder = open(self.path("rook.txt"), "rb")
                    fcntl.flock(holder, fcntl.LOCK_EX)
                seen = b""
                deadline = time.monotonic() + 20
                while b"I will wait" not in seen:
                    self.assertLess(time.monotonic(), deadline, seen)
                    if select.select([save.stdout], [], [], 0.1)[0]:
                        chunk = os.read(save.stdout.fileno(), 65536)
                        self.assertTrue(chunk, "ended while the lock was held")
                        seen += chunk
                self.until(lambda: self.locks_on(self.path("rook.txt"),
                                                 waiting=True),
                           "the save did not wait for the lock")
                if old is not None:
                    self.assertEqual(self.read("rook.txt"), old)
                act(holder)
                code, rest, err, _ = self.finish(save)
                self.assertEqual(code, 0, err)
                said = console(seen) + rest
                self.assertEqual(said.count(WAIT), 1, said)
                self.assertTrue(console(seen).endswith(WAIT), console(seen))
                self.assertTrue(rest.startswith(last_line), rest)
                self.assert_folder({} if after is None else
                                   {"rook.txt": record(after, GAUGE[0])})
                if act is tighten:
                    self.assertEqual(
                        oct(stat.S_IMODE(os.stat(self.path("rook.txt")).st_mode)),
                        oct(0o600))

    def test_a_link_changed_meanwhile_leaves_nothing_the_save_made(self):
        # A link to nothing: the save makes the file it names, and is held
        # before its lock while the link is pointed at another file. It
        # starts again on that one, and the file it made goes.
        self.write("victim.txt", OLD)
        os.symlink("target.txt", self.path("link"))
        save = self.start("Rook", "link", held_at("flock", 1.0))
        self.until(lambda: os.path.exists(self.path("target.txt")),
                   "the save made no file")
        os.symlink("victim.txt", self.path("link.new"))
        os.rename(self.path("link.new"), self.path("link"))
        code, said, err, _ = self.finish(save)
        self.assertEqual(code, 0, err)
        self.assertIn("Tournamaster: File saved.\n", said)
        self.assertEqual(sorted(os.listdir(self.cwd)), ["link", "victim.txt"])
        self.assertEqual(self.read("victim.txt"), record("Rook", GAUGE[0]))

    def test_a_new_file_that_another_save_writes_into_first(self):
        if not ROOT:
            self.skipTest("needs root to run a save as another user")
        # Root's save makes rook.txt and is held before it locks it; a
        # user's save of that name gets the lock first and writes in place.
        # Root's file is theirs then: a signal that ends root's save while
        # it waits removes nothing, and a root save that waits it out
        # replaces the whole of what the user saved.
        # A program that takes no lock writing into it meanwhile makes it
        # its own as well.
        lockless = ("another program's text, longer than a record\n" * 3)
        for label, writer_kind, last in [
                ("ended by a signal while it waits", "interrupted", URSA),
                ("saving once the other has", "save", "Rook"),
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
                                    held_at("pwrite64", 2.5), user=NOBODY)
                self.until(lambda: self.locks_on(self.path("rook.txt")),
                           "the second save took no lock")
                self.until(lambda: self.locks_on(self.path("rook.txt"),
                                                 waiting=True),
                           "the first save did not wait for the lock")
                interrupted = writer_kind == "interrupted"
                if interrupted:
                    os.kill(self.program_of(maker), signal.SIGTERM)
                writer_end = self.finish(writer)
                maker_end = self.finish(maker)
                self.assertEqual(writer_end[0], 0, writer_end[2])
                self.assertIn("Tournamaster: File saved.\n", writer_end[1])
                if interrupted:
                    self.assertEqual(maker_end[0], -signal.SIGTERM)
                else:
                    self.assertIn("Tournamaster: File saved.\n", maker_end[1])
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


if __name__ == "__main__":
    unittest.main()
