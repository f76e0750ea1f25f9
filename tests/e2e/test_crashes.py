"""What a save leaves when it is stopped, or fails, at each of its system
calls.

One traced run finds the calls a save makes; then, for each of them in
turn, the save runs again with strace sending a signal as that call
begins (`-e inject=CALL:signal=SIG:when=N`), or making that call fail
(`error=EIO`), and the folder is looked at. SIGKILL stops the program
dead; SIGTERM lets its cleanup run. Each way of saving may leave only the
states its row allows: the old record or the new one, whole in its first
seven lines, and nothing of the save's own once the program has been able
to clean up; a save whose write failed, stopped as it cleans up, the old
record alone. A call that fails leaves what the host then says: the new
record alone after "File saved.", the old one alone (or none) after "I
could not save", and a file of the save's own only where the host names
it.
"""

import collections
import concurrent.futures
import fcntl
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

from host import (LINUX_CALLS, RUNNER, WINDOWS, command, record,
                  traced_env)
from saving import G1, Folder, saving

NEW = record("Rook", G1)
OLD_LONGER = record("An older fighter, longer than the one that replaces it",
                    (11, 1, 1, 1, 1))
OLD_SHORTER = record("Ox", (1, 1, 1, 1, 1))

# FS_IOC_SETFLAGS and FS_APPEND_FL: an append-only folder makes the save
# write in place.
FS_IOC_SETFLAGS = (1 << 30) | (struct.calcsize("l") << 16) | (ord("f") << 8) | 2
FS_APPEND_FL = 0x20

KILL_ONLY = {"empty", "old + .tmp", "new + .tmp", "new, old tail",
             "old, new tail"}
WAYS = [
    # way, the record there before, states after SIGTERM, after SIGKILL
    ("a new name", None, {"absent", "new"}, {"absent", "empty", "new"}),
    ("replace by rename", OLD_LONGER, {"old", "new"},
     {"old", "new", "old + .tmp", "new + .tmp"}),
    ("in place, the old record longer", OLD_LONGER, {"old", "new"},
     {"old", "new", "new, old tail"}),
    ("in place, the old record shorter", OLD_SHORTER, {"old", "new"},
     {"old", "new", "old, new tail"}),
]

# strace's options that make the save's first write fail (pwrite64 traced
# too).
WRITE_FAILS = ("-e", "inject=pwrite64:error=EIO:when=1")

CALL = re.compile(r"^(?:\d+\s+)?(\w+)\(")
FILE_CALLS = {
    "openat", "open", "newfstatat", "fstat", "stat", "lstat", "statx",
    "readlink", "readlinkat", "flock", "pread64", "pwrite64", "fsync",
    "fdatasync", "ftruncate", "fallocate", "renameat2", "renameat",
    "unlinkat", "fgetxattr", "fsetxattr", "flistxattr", "fremovexattr",
    "fchown", "fchmod", "ioctl", "fstatfs", "statfs", "close"}


def can_make_append_only(where):
    """Whether this root may set a folder append-only here: root in a user
    namespace (autopkgtest's unshare runner) may not."""
    folder = tempfile.mkdtemp(dir=where)
    try:
        set_append_only(folder, True)
        set_append_only(folder, False)
        return True
    except OSError:
        return False
    finally:
        os.rmdir(folder)


def set_append_only(folder, on):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.ioctl(fd, FS_IOC_SETFLAGS,
                    struct.pack("i", FS_APPEND_FL if on else 0))
    finally:
        os.close(fd)


def lines(text):
    return text.splitlines(keepends=True)


def state(folder, old):
    """What the folder holds, in the words of the table."""
    names = os.listdir(folder)
    left = [n for n in names if n.startswith(".tournamaster-")]
    if "rook.txt" not in names:
        found = "absent"
    else:
        with open(os.path.join(folder, "rook.txt"), encoding="utf-8",
                  errors="replace") as f:
            content = f.read()
        first = "".join(lines(content)[:7])
        if content == "":
            found = "empty"
        elif content == NEW:
            found = "new"
        elif old is not None and content == old:
            found = "old"
        elif first == NEW:
            found = "new, old tail"
        elif old is not None and first == old:
            found = "old, new tail"
        else:
            found = "torn"
    return found + (" + .tmp" if left else "")


@unittest.skipIf(WINDOWS, "POSIX signals")
@unittest.skipUnless(shutil.which("strace") and not RUNNER and
                     sys.platform.startswith("linux"),
                     "needs strace on a native Linux build")
class Crashes(Folder):
    def lay_out(self, folder, way, old):
        if old is not None:
            with open(os.path.join(folder, "rook.txt"), "w") as f:
                f.write(old)
        if way.startswith("in place"):
            set_append_only(folder, True)

    def clean(self, folder):
        try:
            set_append_only(folder, False)
        except OSError:
            pass
        shutil.rmtree(folder, ignore_errors=True)

    def calls(self, way, old, failing=()):
        """The save's calls in order, each as (name, its count so far);
        with `failing`, strace's options that make the save fail."""
        folder = tempfile.mkdtemp(dir=self.cwd)
        log = os.path.join(self.cwd, "trace.log")
        try:
            self.lay_out(folder, way, old)
            subprocess.run(["strace", "-qq", "-o", log, *failing] + command(),
                           input=saving("rook.txt", "n\n").encode(),
                           stdout=subprocess.DEVNULL, cwd=folder,
                           env=traced_env(), timeout=60, check=True)
            self.assertEqual(state(folder, old),
                             "new" if not failing else
                             "absent" if old is None else "old")
        finally:
            self.clean(folder)
        with open(log) as f:
            trace = f.read().splitlines()
        os.remove(log)
        counts = collections.Counter()
        calls, saving_now = [], False
        for line in trace:
            match = CALL.match(line)
            if not match:
                continue
            name = match.group(1)
            counts[name] += 1
            # From the first look at the name to the first line the
            # program writes after it, at its close.
            saving_now = saving_now or '"rook.txt"' in line
            if saving_now and name == "write" and line.split("(")[1][:2] == "1,":
                break
            if saving_now:
                calls.append((name, counts[name]))
        self.assertGreater(len(calls), 10)
        return calls

    def traced(self, way, old, call, injected, failing=()):
        """A save with strace doing `injected` (as "signal=SIGKILL") at
        `call`, and `failing`: its status, what the host said, and what the
        folder then holds."""
        name, when = call
        folder = tempfile.mkdtemp(dir=self.cwd)
        try:
            self.lay_out(folder, way, old)
            result = subprocess.run(
                ["strace", "-qq", "-o", os.devnull, "-e",
                 f"trace={name}" + (",pwrite64" if failing else ""),
                 "-e", f"inject={name}:{injected}:when={when}", *failing] +
                command(), input=saving("rook.txt", "n\n").encode(),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                cwd=folder, env=traced_env(), timeout=60, check=False)
            return (result.returncode, result.stdout.decode(errors="replace"),
                    state(folder, old))
        finally:
            self.clean(folder)

    def stopped(self, way, old, sig, call, failing=()):
        status, _, found = self.traced(way, old, call, f"signal={sig.name}",
                                       failing)
        if status not in (0, -sig):
            found += f" (status {status})"
        return found

    def failed(self, way, old, error, call):
        """What the host said when `call` failed with `error`, and what the
        folder then holds."""
        status, said, found = self.traced(way, old, call, f"error={error}")
        if status != 0:
            return f"status {status}", found
        if "Tournamaster: File saved." in said:
            outcome = "saved"
        elif "Tournamaster: I could not save the file rook.txt" in said:
            outcome = "refused"
        else:
            outcome = "said neither"
        if "Tournamaster: I could not remove .tournamaster-" in said:
            outcome += ", naming a .tmp"
        return outcome, found

    def test_each_call_that_fails_leaves_what_the_host_says(self):
        if os.geteuid() != 0 or not can_make_append_only(self.cwd):
            self.skipTest("needs root that may make a folder append-only")
        def as_said(way_old, said):
            """The one state the folder may be in after what was said."""
            record_there = "new" if said.startswith("saved") else (
                "absent" if way_old is None else "old")
            return record_there + (" + .tmp" if "naming a .tmp" in said
                                   else "")
        workers = max(2, len(os.sched_getaffinity(0)))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            for way, old, _, _ in WAYS:
                if way.startswith("in place") and not LINUX_CALLS:
                    continue  # an append-only folder needs them
                with self.subTest(way):
                    # The calls that act on a file: the runtime's own
                    # (a sanitizer's mmap, say) are not the save's.
                    calls = [c for c in self.calls(way, old)
                             if c[0] in FILE_CALLS]
                    cases = [(error, call) for call in calls
                             for error in ("EIO", "ENOSPC")
                             if error == "EIO" or call[0].startswith("pwrite")]
                    seen = list(pool.map(
                        lambda case: self.failed(way, old, *case), cases))
                    wrong = [f"{name} #{when} {error}: {said}, {found}"
                             for (error, (name, when)), (said, found)
                             in zip(cases, seen)
                             if said.startswith(("saved", "refused")) and
                             found != as_said(old, said) or
                             not said.startswith(("saved", "refused"))]
                    sys.stderr.write(
                        f"{way}, {len(cases)} failed calls: " +
                        ", ".join(f"{s} {n}" for s, n in sorted(
                            collections.Counter(seen).items())) + "\n")
                    self.assertEqual(wrong, [])

    def test_each_way_reaches_stable_storage_before_it_says_saved(self):
        # A power loss keeps only what was synced, and a file system may
        # make a new length or a new name durable before the data: the
        # record's bytes are synced before it is cut or renamed, and the
        # name (the directory) before the host says "File saved.".
        if os.geteuid() != 0 or not can_make_append_only(self.cwd):
            self.skipTest("needs root that may make a folder append-only")
        call = re.compile(r"^(\w+)\((?:(\d+)<([^>]*)>)?(.*)$")
        for way, old, _, _ in WAYS:
            if way.startswith("in place") and not LINUX_CALLS:
                continue  # an append-only folder needs them
            with self.subTest(way):
                folder = tempfile.mkdtemp(dir=self.cwd)
                log = os.path.join(self.cwd, "order.log")
                try:
                    self.lay_out(folder, way, old)
                    subprocess.run(
                        ["strace", "-qq", "-y", "-o", log, "-e",
                         "trace=pwrite64,fsync,fdatasync,ftruncate,renameat2,"
                         "renameat,write"] + command(),
                        input=saving("rook.txt", "n\n").encode(),
                        stdout=subprocess.DEVNULL, cwd=folder,
                        env=traced_env(), timeout=60, check=True)
                    self.assertEqual(state(folder, old), "new")
                finally:
                    self.clean(folder)
                events = []
                with open(log) as f:
                    for line in f:
                        match = call.match(line)
                        if not match:
                            continue
                        name, fd, path, rest = match.groups()
                        if name == "write":
                            if "File saved" in rest:
                                break
                            continue
                        events.append((name, path or ""))
                os.remove(log)
                self.check_order(way, events)

    def check_order(self, way, events):
        names = [name for name, _ in events]
        synced = {"fsync", "fdatasync"}
        written = [i for i, (name, _) in enumerate(events)
                   if name == "pwrite64"]
        self.assertTrue(written, events)
        record = events[written[-1]][1]
        directory = os.path.dirname(record)
        record_synced = [i for i, (name, path) in enumerate(events)
                         if name in synced and path == record]
        self.assertTrue(any(i > written[-1] for i in record_synced),
                        f"the record is never synced after its last write: "
                        f"{events}")
        if "ftruncate" in names:
            cut = names.index("ftruncate")
            self.assertTrue(any(written[-1] < i < cut for i in record_synced),
                            f"cut before the new bytes are synced: {events}")
        renamed = [i for i, name in enumerate(names) if name.startswith(
            "rename")]
        if renamed:
            self.assertTrue(any(i < renamed[0] for i in record_synced),
                            f"renamed before its bytes are synced: {events}")
        if renamed or way == "a new name":
            after = renamed[0] if renamed else record_synced[0]
            self.assertTrue(any(i > after and name in synced and
                                path == directory
                                for i, (name, path) in enumerate(events)),
                            f"the directory is never synced: {events}")

    def test_each_way_leaves_the_old_record_or_the_new(self):
        if os.geteuid() != 0 or not can_make_append_only(self.cwd):
            self.skipTest("needs root that may make a folder append-only")
        workers = max(2, len(os.sched_getaffinity(0)))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            for way, old, after_term, after_kill in WAYS:
                if way.startswith("in place") and not LINUX_CALLS:
                    continue  # an append-only folder needs them
                with self.subTest(way):
                    for sig, failing, allowed in [
                            (signal.SIGTERM, (), after_term),
                            (signal.SIGKILL, (), after_kill),
                            # Its write failed: stopped as it puts back
                            # and removes what it made.
                            (signal.SIGTERM, WRITE_FAILS,
                             {"absent"} if old is None else {"old"})]:
                        calls = [c for c in self.calls(way, old, failing)
                                 if not (failing and c[0] == "pwrite64")]
                        seen = collections.Counter(pool.map(
                            lambda call, sig=sig, failing=failing:
                            self.stopped(way, old, sig, call, failing),
                            calls))
                        what = sig.name + (", its write failed" if failing
                                           else "")
                        sys.stderr.write(
                            f"{way}, {what}, {len(calls)} calls: " +
                            ", ".join(f"{s} {n}" for s, n in
                                      sorted(seen.items())) + "\n")
                        self.assertLessEqual(set(seen), allowed, what)


if __name__ == "__main__":
    unittest.main()
