#!/usr/bin/env python3
"""Plants one fault at a time in the save's decisions and shows which test
catches it.

Usage: tests/mutants.py [--only TEXT] [--record] [--keep] [SCRATCH]

Each mutant below changes one decision of the save: of
src/file_replacement.cpp, which makes them, and a few of the system files'
own that its promises rest on: a check removed, a condition inverted, a
fallback dropped, a sync or the lock moved, an error ignored. All of them
are compiled into one build
(mutant schemata): in a scratch copy of the source (SCRATCH, default a new
temporary folder), each function a mutant changes keeps its own body and
gains one changed copy per mutant, and the environment variable
TOURNAMASTER_MUTANT, which nothing but that copy reads, picks the copy at
run time. A mutant then costs its tests, not a rebuild.

Each mutant first runs the test that caught it last (tests/mutants_caught
.tsv); only where that test passes do the wider selections run: the table
of every step (unit.save_steps), the unit tests, then the whole suite.
A test that stops catching its mutant is said; --record writes the table
anew from this run. Every test is first run on the unchanged build, which
must pass it. Mutants run in parallel, one per core the process may use.

A mutant that no test catches is a decision nothing pins, unless the list
gives what a user could see of it, or why nothing; then it is listed as
alive, and it is tried everywhere it is said to matter: a Windows mutant
under Wine, a portable one in the build without the Linux-only calls. A
mutant listed alive that a test catches fails the run until the list is
mended. A build or a test that fails for the machine (no room left, a
compiler killed) is said as that and tried once more from a clean state,
never counted as a mutant's. Exits 1 if any mutant is unpinned, listed
alive but caught, not planted, or not built, or the machine failed twice.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
POLICY = "src/file_replacement.cpp"
CAUGHT = os.path.join(ROOT, "tests", "mutants_caught.tsv")
# The one name the scratch copy reads; cmake/no_test_seam.cmake looks for it
# in the release binaries.
SWITCH = "TOURNAMASTER_MUTANT"

# label, the text as it stands, what the mutant makes of it, what a user
# could see of it where no test can catch it (None: a test must), and where
# it is planted and tried: the build it matters in (the default build,
# "portable" or "windows") and its file (the save's decisions, unless it
# says another).
MUTANTS = [
    ("a NUL in the name let through",
     "if (filename.find('\\0') != std::string::npos) {",
     "if (false) {", None),
    ("what the save refuses opened to be written",
     "  // Nothing the save refuses is opened to be written.\n"
     "  if (const SaveError refused = judge(); refused) {\n"
     "    return refused;\n  }\n",
     "", None),
    ("a link to nothing refused instead of made through",
     "  } else if (made.error == EEXIST) {", "  } else if (false) {", None),
    ("a file made for a new name not judged",
     "  // A message queue, or a FIFO made there meanwhile.\n"
     "  if (const SaveError refused = judge(); refused) {\n"
     "    return refused;\n  }\n",
     "", None),
    ("a file made through a link taken for the save's own",
     "  madeThroughLink_ = way_ != Way::kIntoNewName;",
     "  madeThroughLink_ = false;", None),
    ("a directory taken for a file that is not a record",
     "  if (status.value.kind == fs::Kind::kDirectory) {",
     "  if (false) {", None),
    ("a FIFO or a device taken for a record",
     "  if (status.value.kind != fs::Kind::kRegular || "
     "status.value.keepsNothing) {",
     "  if (status.value.keepsNothing) {", None),
    ("a file that keeps nothing written to taken for a record",
     "  if (status.value.kind != fs::Kind::kRegular || "
     "status.value.keepsNothing) {",
     "  if (status.value.kind != fs::Kind::kRegular) {", None),
    ("the program's own streams written over",
     "  if (standard.value) {\n    return SaveError::Refusal::kProgramsOwnStream;",
     "  if (false) {\n    return SaveError::Refusal::kProgramsOwnStream;", None),
    ("a stream that cannot be told apart taken as another file",
     "  if (standard.error != 0) {\n    return standard.error;",
     "  if (false) {\n    return standard.error;", None),
    ("no read access asked for, so nothing can be put back",
     "  int error = system_.reopen(record_, access_);",
     "  access_ = fs::Access::kWrite;\n"
     "  int error = system_.reopen(record_, access_);", None),
    ("a record the user may not read opened no other way",
     "  int error = system_.reopen(record_, access_);\n  if (error == EACCES) {",
     "  int error = system_.reopen(record_, access_);\n  if (false) {", None),
    ("no lock taken",
     "  const int locked = system_.lock(record_);",
     "  const int locked = 0;", None),
    ("another program's lock ignored",
     "  if (locked != 0 && !noLocks(locked)) {",
     "  if (locked != 0 && !noLocks(locked) && locked != EAGAIN) {", None),
    ("a temporary file left unlocked until after its checks",
     "    const int taken = system_.lock(temporary_);",
     "    const int taken = 0;", None),
    ("a name taken since the look opened as it is",
     "  if (made.error == EEXIST) {\n    // Taken since the look",
     "  if (false) {\n    // Taken since the look", None),
    ("an empty file said to be left where a link led though it is gone",
     "status.value.size == 0 && status.value.named;",
     "status.value.size == 0;", None),
    ("a made file that another save has locked removed all the same",
     "  if (locked == EAGAIN && way_ == Way::kIntoNewName) {",
     "  if (false) {", None),
    ("a made file someone wrote into still taken for new",
     "    if (status.value.size == 0) {\n      return {};",
     "    if (true) {\n      return {};", None),
    ("a directory out of descriptors taken for one that cannot be had",
     "  return outOfResources(located.error) ? located.error : 0;",
     "  return 0;", None),
    ("an append-only directory given a temporary file",
     "  if (fixed.error != 0 || fixed.value) {\n    return 0;",
     "  if (false) {\n    return 0;", None),
    ("a temporary name taken gives up at once",
     "    if (made.error == EEXIST) {\n"
     "      continue;",
     "    if (false) {\n"
     "      continue;", None),
    ("a temporary file out of descriptors written in place instead",
     "    if (outOfResources(made.error)) {\n      return made.error;",
     "    if (false) {\n      return made.error;", None),
    ("a file-size limit not checked first",
     "if (static_cast<std::int64_t>(stored.size()) > system_.fileSizeLimit()) {",
     "if (false) {", None),
    ("a new name's record not synced",
     "  int error = system_.writeAt(record_, 0, stored);\n  if (error == 0) {\n"
     "    error = system_.sync(record_);",
     "  int error = system_.writeAt(record_, 0, stored);\n  if (error == 0) {\n"
     "    error = 0;", None),
    ("a new name not checked under the name",
     "  if (error == 0) {\n    error = nameHolds(record_);\n  }\n"
     "  if (error == 0) {\n    // A new name's entry",
     "  if (error == 0) {\n    // A new name's entry", None),
    ("a new name's directory sync that fails ignored",
     "    error = cannotBeSynced(error) ? 0 : error;", "    error = 0;", None),
    ("a new name's file not let go of once saved",
     "    system_.release(record_);\n    way_ = Way::kInPlace;\n  }\n"
     "  return error;",
     "  }\n  return error;", None),
    ("the record written to the temporary file after its protections too",
     "  }\n  if (error == 0) {\n    error = system_.sync(temporary_);",
     "  }\n  if (error == 0) {\n"
     "    error = system_.writeAt(temporary_, 0, stored);\n  }\n"
     "  if (error == 0) {\n    error = system_.sync(temporary_);", None),
    ("a protection that cannot be given let through",
     "                    return system_.give(protection, record_, "
     "temporary_);",
     "                    return system_.give(protection, record_, "
     "temporary_) || true;", None),
    ("file flags that cannot be given let through",
     "  bool given = system_.give(fs::Protection::kFlags, record_, temporary_);",
     "  bool given = true;", None),
    ("the temporary file not synced",
     "    error = system_.sync(temporary_);", "    error = 0;", None),
    ("a refused rename not written in place",
     "  if (!heldWhereItIs(refusal)) {\n    return refusal;",
     "  if (true) {\n    return refusal;", None),
    ("any failure to rename written in place",
     "  if (!heldWhereItIs(refusal)) {\n"
     "    return refusal;",
     "  if (false) {\n"
     "    return refusal;", None),
    ("the name not checked before a rename over it",
     "    refusal = entryHolds(part_, record_);\n    if (refusal != 0) {\n"
     "      return refusal;\n    }\n",
     "", None, "portable"),
    ("the swap not checked to be of the record opened",
     "  int error = entryHolds(temporaryPart_, record_);",
     "  int error = 0;", None),
    ("the confirmed name not checked after the exchange",
     "  if (error == 0) {\n    error = nameHolds(temporary_);\n  }\n"
     "  if (error != 0) {\n    // The save undoes",
     "  if (error != 0) {\n    // The save undoes", None),
    ("the old record not put back when a check after the exchange fails",
     "    const fs::Result<bool> back =\n"
     "        system_.exchange(directory_, temporaryPart_, part_);",
     "    const fs::Result<bool> back = {EIO, false};", None),
    ("an exchange back that fails taken as put back",
     "    if (back.error == 0 && back.value) {",
     "    if (true) {", None),
    ("a directory sync that fails after the exchange taken back",
     "  keepSaved();\n  syncDirectoryAfterRename();\n"
     "  // The old record",
     "  keepSaved();\n"
     "  if (const int synced = system_.syncDirectory(directory_);\n"
     "      synced != 0 && !cannotBeSynced(synced)) {\n"
     "    static_cast<void>(system_.exchange(directory_, temporaryPart_, "
     "part_));\n    return synced;\n  }\n  // The old record", None),
    ("the old record not removed after the exchange",
     "  removeOwn(record_, temporaryPart_, temporaryPart_);\n  return 0;",
     "  return 0;", None),
    ("the confirmed name not checked after the rename",
     "      now.error == ENOENT ||\n"
     "      (now.error == 0 && now.value != temporary_.identity());",
     "      false;", None),
    ("the new record let go before the save ends",
     "  saved_ = std::move(temporary_);", "", None),
    ("a directory sync that fails after the rename not said",
     "    left_.unsyncedDirectory = synced;", "", None),
    ("a directory that cannot sync taken for one that failed",
     "return error == EINVAL || error == EBADF;",
     "return false && error == EINVAL;", None),
    ("a read-only file system's directory sync taken as none needed",
     "return error == EINVAL || error == EBADF;",
     "return error == EINVAL || error == EBADF || error == EROFS;", None),
    ("an unreadable record written in place",
     "  if (!kept.empty() && access_ != fs::Access::kReadWrite) {",
     "  if (false) {", None),
    ("what is written over not read first",
     "    if (const int error = system_.readAt(record_, 0, kept.data(), "
     "kept.size());",
     "    if (const int error = 0;", None),
    ("a longer record's start written before its end",
     "    error = system_.writeAt(record_, oldSize,\n"
     "                            std::string_view(stored).substr(kept.size()))"
     ";\n    if (error == 0) {\n      error = system_.writeAt(record_, 0,\n"
     "                              std::string_view(stored).substr(0, "
     "kept.size()));\n    }",
     "    error = system_.writeAt(record_, 0,\n"
     "                              std::string_view(stored).substr(0, "
     "kept.size()));\n    if (error == 0) {\n"
     "      error = system_.writeAt(record_, oldSize,\n"
     "                            std::string_view(stored).substr(kept.size()))"
     ";\n    }", None),
    ("written in place without a sync",
     "    error = system_.writeAt(record_, 0, stored);\n  }\n  if (error == 0) {"
     "\n    error = system_.sync(record_);\n  }",
     "    error = system_.writeAt(record_, 0, stored);\n  }", None),
    ("the record in place not checked under the name",
     "  if (error == 0) {\n    error = nameHolds(record_);\n  }\n"
     "  if (error == 0 && length < oldSize) {",
     "  if (error == 0 && length < oldSize) {", None),
    ("a shorter record not cut",
     "    error = system_.setLength(record_, length);\n    if (error == 0) {",
     "    error = 0;\n    if (error == 0) {", None),
    ("what was written over not put back",
     "  int error = system_.writeAt(record_, 0, kept);", "  int error = 0;",
     None),
    ("the old length not put back",
     "    const int cut = system_.setLength(record_, oldSize);",
     "    const int cut = 0;", None),
    ("what was put back not synced",
     "  const int synced = system_.sync(record_);",
     "  const int synced = 0;", None),
    ("a put-back that fails not said",
     "  left_.notPutBack = error != 0 ? error : synced;", "", None),
    ("a file system without locks refuses the save",
     "  return error == ENOLCK || error == ENOSYS || error == EOPNOTSUPP ||",
     "  return false || error == ENOSYS || error == EOPNOTSUPP ||", None),
    ("a failed save's new file left",
     "  if (way_ == Way::kIntoNewName) {\n    removeOwn(record_, part_, "
     "filename_);",
     "  if (false) {\n    removeOwn(record_, part_, filename_);", None),
    ("a failed save's temporary file left",
     "  if (temporary_) {\n    removeOwn(temporary_, temporaryPart_, "
     "temporaryPart_);",
     "  if (false) {\n    removeOwn(temporary_, temporaryPart_, "
     "temporaryPart_);", None),
    ("a removal that fails not tried again",
     "  if (system_.remove(directory_, part, file) == 0) {\n    return;\n  }\n",
     "", None),
    ("a removal that fails not said",
     "    left_.notRemoved = shownAs;\n    left_.notRemovedError = error;", "",
     None),
    ("a file left where a link led not said",
     "          status.error == 0 && status.value.size == 0 &&",
     "          false && status.value.size == 0 &&", None),
    # The system files' own decisions that the save's promises rest on.
    ("a made file not armed for removal",
     "      slot->on = 1;",
     "      slot->on = 0;", None, "default", "src/file_system_posix.cpp"),
    ("a file not the one looked at opened for writing",
     "    if (looked != 0 || ::identityOf(st) != native.identity) {",
     "    if (looked != 0) {",
     "a file put under the name between the look and the open, which a "
     "build without the Linux-only calls opens by the name, is written in "
     "place and put back before the checks after it refuse the save: the "
     "user sees the same refusal", "portable", "src/file_system_posix.cpp"),
    ("another user's file in a sticky folder written where the shell's > "
     "is refused",
     "    if (native.fd >= 0 && posix_extras::refusedInStickyDirectory(",
     "    if (false && posix_extras::refusedInStickyDirectory(", None,
     "default", "src/file_system_posix.cpp"),
    ("a name Windows would store as another taken",
     "    if (!device &&\n        (namesAStream(checked) ||",
     "    if (false &&\n        (namesAStream(checked) ||", None, "windows",
     "src/file_system_win32.cpp"),
    ("a name Windows takes as a device opened",
     "    if (!directory.native().device.empty() &&\n",
     "    if (false &&\n", None, "windows", "src/file_system_win32.cpp"),
    ("a volume named behind \\\\.\\ taken for a file",
     "  return (prefix != Prefix::kNone && namesADeviceBehindPrefix(name)) ||",
     "  return false ||", None, "windows", "src/file_system_win32.cpp"),
    ("a pipe or a mailslot looked at, its server connected to",
     "         namesAPipe(name, prefix);",
     "         false;", None, "windows", "src/file_system_win32.cpp"),
    ("a pipe named through a \"..\" part judged only as typed",
     "namesNoFile(wide) || (!literal && namesNoFile(full));",
     "namesNoFile(wide);", None, "windows", "src/file_system_win32.cpp"),
    ("a device prefix spelt with slashes taken for none",
     "  } else if (separator(name[0]) && separator(name[1]) &&",
     "  } else if (name[0] == L'\\\\' && name[1] == L'\\\\' &&", None,
     "windows", "src/file_system_win32.cpp"),
    ("another save's lock on Windows waited for",
     "                   LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,",
     "                   LOCKFILE_EXCLUSIVE_LOCK,", None, "windows",
     "src/file_system_win32.cpp"),
]


# ---- The schemata: every mutant in one copy of the policy

def number_before(text, at):
    """Whether the token that ends at `at` is a number: a quote there is a
    digit separator, not a character literal (as L'A' is)."""
    start = at
    while start > 0 and (text[start - 1].isalnum() or text[start - 1] in "_'"):
        start -= 1
    return start < at and text[start].isdigit()


def code_only(text):
    """`text` with every comment and literal blanked out, its length and
    line ends kept, so that braces and parentheses can be counted."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        two = text[i:i + 2]
        if two == "//":
            while i < n and text[i] != "\n":
                out[i] = " "
                i += 1
        elif two == "/*":
            end = text.index("*/", i + 2) + 2
            for j in range(i, end):
                out[j] = "\n" if text[j] == "\n" else " "
            i = end
        elif text[i] == "'" and number_before(text, i):
            i += 1  # a digit separator
        elif text[i] in "\"'":
            quote, j = text[i], i + 1
            while text[j] != quote:
                j += 2 if text[j] == "\\" else 1
            for k in range(i + 1, j):
                out[k] = " "
            i = j + 1
        else:
            i += 1
    return "".join(out)


def function_bodies(text):
    """(start, end) of each function's body, braces included: a brace that
    opens outside any function, after a closing parenthesis (and perhaps
    const, override, noexcept or final)."""
    code = code_only(text)
    bodies, stack = [], []
    qualifiers = re.compile(r"(?:\s|\bconst|\boverride|\bnoexcept|\bfinal)*$")
    for i, c in enumerate(code):
        if c == "{":
            before = code[max(0, i - 200):i]
            before = before[:qualifiers.search(before).start()]
            opens_body = not any(s is not None for s in stack) and \
                before.endswith(")")
            stack.append(i if opens_body else None)
        elif c == "}":
            start = stack.pop()
            if start is not None:
                bodies.append((start, i + 1))
    return bodies


def schemata(original, mutants):
    """The policy with every mutant in it, each chosen by its number.

    Returns the text and, for each mutant's copy, the lines it takes."""
    bodies = function_bodies(original)
    placed = {}  # body -> [(number, changed body)]
    for number, mutant in mutants:
        at = original.find(mutant.before)
        end = at + len(mutant.before)
        body = next(((s, e) for s, e in bodies if s < at and end < e), None)
        if body is None:
            continue  # not planted: its text is in no one function's body
        s, e = body
        changed = (original[s:at] + mutant.after + original[end:e])
        placed.setdefault(body, []).append((number, changed))
    text, spans = original, {}
    for (s, e), copies in sorted(placed.items(), reverse=True):
        parts = []
        for number, changed in copies:
            parts.append(f"if (tournamasterMutant() == {number}) {changed}")
        parts.append(original[s:e])
        text = text[:s] + "{\n" + "\nelse ".join(parts) + "\n}" + text[e:]
    # Where each copy ended up, for a compiler's complaint.
    for number, _ in mutants:
        mark = f"if (tournamasterMutant() == {number}) "
        at = text.find(mark)
        if at >= 0:
            first = text.count("\n", 0, at) + 1
            depth, i = 0, at + len(mark)
            while True:
                depth += {"{": 1, "}": -1}.get(text[i], 0)
                i += 1
                if depth == 0:
                    break
            spans[number] = (first, text.count("\n", 0, i) + 1)
    switch = (
        "// The mutant this run takes: the scratch copy's alone.\n"
        "#include <cstdlib>\n"
        "namespace {\n"
        "int tournamasterMutant() {\n"
        f"  static const int chosen = [] {{\n"
        f"    const char* number = std::getenv(\"{SWITCH}\");\n"
        "    return number != nullptr ? std::atoi(number) : 0;\n"
        "  }();\n"
        "  return chosen;\n"
        "}\n"
        "}  // namespace\n")
    lines = switch.count("\n")
    spans = {n: (a + lines, b + lines) for n, (a, b) in spans.items()}
    return switch + text, spans


class Mutant:
    def __init__(self, number, label, before, after, alive, build, file):
        self.number, self.label = number, label
        self.before, self.after = before, after
        self.alive, self.build, self.file = alive, build, file


def mutants_of(listed):
    chosen = []
    for number, (label, before, after, alive, *where) in enumerate(listed, 1):
        build = where[0] if where else "default"
        file = where[1] if len(where) > 1 else POLICY
        chosen.append(Mutant(number, label, before, after, alive, build,
                             file))
    return chosen


# ---- The machine

MACHINE = re.compile(
    r"No space left on device|Disk quota exceeded|Killed signal terminated|"
    r"virtual memory exhausted|Cannot allocate memory|out of memory|"
    r"terminated with signal 9|internal compiler error: Killed")
ROOM = 1 << 30  # what a build and its tests want free, in bytes


def room_left(*folders):
    return min(shutil.disk_usage(f).free for f in folders)


class MachineFailed(Exception):
    pass


def wait_for_room(folders, why):
    """Says why the last step is tried again, and waits (a while) for the
    room a build wants."""
    print(f"  the machine: {why}; tried again once from a clean state",
          flush=True)
    deadline = time.monotonic() + 120
    while room_left(*folders) < ROOM and time.monotonic() < deadline:
        time.sleep(2)


def run_logged(argv, cwd, log):
    result = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, check=False)
    with open(log, "a") as f:
        f.write(f"$ {' '.join(argv)}\n{result.stdout}")
    return result


# ---- Builds and their tests

class Build:
    """A scratch build of the copy with every mutant in it, and its tests
    as CTest lists them, run here without CTest so that one test runs for
    many mutants at once."""

    def __init__(self, kind, scratch, source, log, jobs):
        self.kind, self.log, self.jobs = kind, log, jobs
        self.source, self.scratch = source, scratch
        self.folder = os.path.join(scratch, "build-" + kind)
        self.tests, self.took, self.fixtures = {}, {}, {}

    def options(self):
        # Unoptimised and without debugging information: the quickest to
        # build, and a save is no slower to test.
        plain = ["-DCMAKE_BUILD_TYPE=None"]
        if self.kind == "portable":
            return plain + ["-DTOURNAMASTER_LINUX_EXTRAS=OFF"]
        if self.kind == "windows":
            return plain + ["--toolchain",
                            os.path.join(self.source, "cmake",
                                         "mingw-w64.cmake")]
        return plain

    def make(self, spans, mutants):
        """Configures and builds; a failure of the machine is tried once
        more from a clean state."""
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        for attempt in (1, 2):
            configured = run_logged(
                ["cmake", "-S", self.source, "-B", self.folder, *generator,
                 "-DTOURNAMASTER_BENCH=OFF", *self.options()], self.scratch,
                self.log)
            built = configured if configured.returncode else run_logged(
                ["cmake", "--build", self.folder, "-j", str(self.jobs)],
                self.scratch, self.log)
            if built.returncode == 0:
                break
            machine = MACHINE.search(built.stdout) or (
                room_left(self.scratch) < ROOM // 4 and
                "too little room left")
            if not machine:
                raise SystemExit(self.why_not_built(built.stdout, spans,
                                                    mutants))
            why = machine if isinstance(machine, str) else machine.group(0)
            if attempt == 2:
                raise MachineFailed(f"the {self.kind} build failed twice for "
                                    f"the machine ({why})")
            shutil.rmtree(self.folder, ignore_errors=True)
            wait_for_room([self.scratch], f"the {self.kind} build: {why}")
        listed = subprocess.run(
            ["ctest", "--test-dir", self.folder, "--show-only=json-v1"],
            stdout=subprocess.PIPE, text=True, check=True).stdout
        for test in json.loads(listed)["tests"]:
            properties = {p["name"]: p["value"]
                          for p in test.get("properties", [])}
            if properties.get("DISABLED") or "command" not in test:
                continue
            test["properties"] = properties
            if properties.get("FIXTURES_SETUP") or properties.get(
                    "FIXTURES_CLEANUP"):
                self.fixtures[test["name"]] = test
            else:
                self.tests[test["name"]] = test

    def why_not_built(self, output, spans, mutants):
        """A mutant that does not compile, named by where its copy is."""
        labels = {m.number: m.label for m in mutants}
        for name, line in re.findall(r"(src/[\w/]+\.cpp):(\d+):\d+: error",
                                     output):
            for number, (file, first, last) in spans.items():
                if name.endswith(file) and first <= int(line) <= last:
                    return (f"the mutant \"{labels[number]}\" does not build:"
                            f" see {self.log}")
        return f"the {self.kind} build fails unchanged: see {self.log}"

    def start_fixtures(self):
        for name, test in self.fixtures.items():
            if test["properties"].get("FIXTURES_SETUP"):
                if self.run(name, None, 600, fixture=True)[0] != "passed":
                    raise SystemExit(f"{name} failed: see {self.log}")

    def stop_fixtures(self):
        for name, test in self.fixtures.items():
            if test["properties"].get("FIXTURES_CLEANUP"):
                self.run(name, None, 600, fixture=True)

    def selection(self, what):
        names = sorted(self.tests)
        if what == "steps":
            return [n for n in names if n == "unit.save_steps"]
        if what == "unit":
            return [n for n in names if "unit" in
                    self.tests[n]["properties"].get("LABELS", [])]
        # The pause at a terminal has nothing of the save in it, and this
        # build holds the switch that the release is checked not to.
        return [n for n in names if not n.startswith("e2e.terminal.") and
                n != "package.program_holds_no_test_seam"]

    def run(self, name, mutant, timeout, fixture=False):
        """Runs one test, for `mutant` (None: unchanged): "passed",
        "skipped", "failed" or "timed out", and its output."""
        test = (self.fixtures if fixture else self.tests)[name]
        properties = test["properties"]
        env = dict(os.environ)
        env.pop(SWITCH, None)
        for setting in properties.get("ENVIRONMENT", []):
            key, _, value = setting.partition("=")
            env[key] = value
        if mutant is not None:
            env[SWITCH] = str(mutant.number)
        started = time.monotonic()
        process = subprocess.Popen(
            test["command"], cwd=properties.get("WORKING_DIRECTORY",
                                                self.folder),
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, start_new_session=True)
        try:
            output, _ = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            output, _ = process.communicate()
            return "timed out", output.decode(errors="replace")
        finally:
            if mutant is None:
                self.took[name] = time.monotonic() - started
        output = output.decode(errors="replace")
        skips = properties.get("SKIP_REGULAR_EXPRESSION", [])
        if process.returncode == properties.get("SKIP_RETURN_CODE") or any(
                re.search(pattern, output) for pattern in skips):
            return "skipped", output
        return ("passed" if process.returncode == 0 else "failed"), output

    def timeout(self, name):
        """Long enough for a slow run of the test, short enough that a
        mutant that hangs the program costs little."""
        return max(60.0, 10 * self.took.get(name, 60.0))


class Judge:
    """Runs tests for mutants, the machine's failures set apart."""

    def __init__(self, scratch, jobs):
        self.scratch, self.jobs = scratch, jobs
        self.busy = set()
        self.lock = threading.Condition()

    def verdict(self, build, name, mutant):
        """A test's outcome for `mutant`, tried once more where it failed
        for want of room; no test runs twice at once."""
        # A row that changes the system for its time (a setting, a mount, a
        # user) runs for one mutant at a time; a unit test keeps to itself.
        labels = build.tests[name]["properties"].get("LABELS", [])
        key = (build.kind, name) if "unit" not in labels else None
        with self.lock:
            self.lock.wait_for(lambda: key is None or key not in self.busy)
            self.busy.add(key)
        try:
            for attempt in (1, 2):
                outcome, output = build.run(name, mutant, build.timeout(name))
                folders = [self.scratch, tempfile.gettempdir()]
                if outcome in ("passed", "skipped") or room_left(
                        *folders) >= ROOM // 4:
                    return outcome, output
                if attempt == 2:
                    raise MachineFailed(f"{name} failed twice with too little "
                                        f"room left")
                wait_for_room(folders, f"{name} failed with too little room "
                                       f"left")
        finally:
            with self.lock:
                self.busy.discard(key)
                self.lock.notify_all()

    def unchanged(self, build, names):
        """Every test of `names` passes, or is skipped, on the unchanged
        build: a mutant is caught only by a test that does."""
        pending = [n for n in names if n not in build.took]
        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            outcomes = list(pool.map(
                lambda n: self.verdict(build, n, None), pending))
        broken = [n for n, (o, _) in zip(pending, outcomes)
                  if o in ("failed", "timed out")]
        if broken:
            raise SystemExit(f"the unchanged {build.kind} build does not pass "
                             f"{', '.join(broken)}")

    def failing(self, build, names, mutant):
        """The tests of `names` that fail for `mutant`."""
        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            outcomes = list(pool.map(
                lambda n: self.verdict(build, n, mutant)[0], names))
        return [n for n, o in zip(names, outcomes)
                if o in ("failed", "timed out")]


def read_caught():
    caught = {}
    if os.path.exists(CAUGHT):
        with open(CAUGHT) as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    label, _, test = line.rstrip("\n").partition("\t")
                    caught[label] = test
    return caught


def write_caught(caught):
    with open(CAUGHT, "w") as f:
        f.write("# mutant\tthe test that caught it last (tests/mutants.py "
                "--record)\n")
        for mutant in MUTANTS:
            if mutant[0] in caught:
                f.write(f"{mutant[0]}\t{caught[mutant[0]]}\n")


def described(names):
    return ", ".join(names[:2]) + (f" and {len(names) - 2} more"
                                   if len(names) > 2 else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scratch", nargs="?")
    parser.add_argument("--only", help="the mutants whose label holds this")
    parser.add_argument("--record", action="store_true",
                        help="write the tests that caught them to the table")
    parser.add_argument("--keep", action="store_true",
                        help="keep the scratch copy")
    args = parser.parse_args()
    # The cores this process may use, not the machine's.
    jobs = len(os.sched_getaffinity(0))
    scratch = os.path.abspath(args.scratch or tempfile.mkdtemp(
        prefix="tournamaster-mutants-"))
    source = os.path.join(scratch, "source")
    log = os.path.join(scratch, "mutants.log")
    os.makedirs(scratch, exist_ok=True)
    start = time.monotonic()
    everyone = mutants_of(MUTANTS)
    chosen = [m for m in everyone if not args.only or args.only in m.label]
    files = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True,
                           stdout=subprocess.PIPE).stdout.decode().split("\0")
    for name in filter(None, files):
        os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
        shutil.copy(os.path.join(ROOT, name), os.path.join(source, name))
    planted, spans = set(), {}
    for file in sorted({m.file for m in everyone}):
        with open(os.path.join(ROOT, file)) as f:
            original = f.read()
        here = [m for m in everyone
                if m.file == file and original.count(m.before) == 1]
        text, placed = schemata(original, [(m.number, m) for m in here])
        planted |= {m.label for m in here if m.number in placed}
        spans.update({n: (file, a, b) for n, (a, b) in placed.items()})
        with open(os.path.join(source, file), "w") as f:
            f.write(text)

    caught_last = read_caught()
    caught_now = dict(caught_last)
    builds = {}
    judge = Judge(scratch, jobs)
    problems = 0
    try:
        for kind in sorted({m.build for m in chosen}):
            print(f"-- the {kind} build, every mutant in it", flush=True)
            builds[kind] = Build(kind, scratch, source, log, jobs)
            builds[kind].make(spans, everyone)
            builds[kind].start_fixtures()
        built = time.monotonic()
        print(f"{len(chosen)} mutants, built in "
              f"{built - start:.0f} s; {jobs} at a time; the log is {log}",
              flush=True)

        # First the test that caught each last, many mutants at once.
        first = {}
        for m in chosen:
            if m.label not in planted:
                continue
            build = builds[m.build]
            if caught_last.get(m.label) in build.tests:
                first[m.number] = caught_last[m.label]
        # The unchanged build passes every test a mutant will run first, and
        # the whole suite where a mutant has no test of its own yet or is
        # listed alive, before any mutant runs.
        for kind, build in builds.items():
            wider = any(m.number not in first or m.alive for m in chosen
                        if m.build == kind)
            judge.unchanged(build, build.selection("suite") if wider else
                            sorted({first[m.number] for m in chosen
                                    if m.number in first and
                                    m.build == kind}))
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            firsts = dict(zip(first, pool.map(
                lambda number: judge.verdict(
                    builds[everyone[number - 1].build], first[number],
                    everyone[number - 1])[0], first)))

        print(f"{'mutant':<62} caught by", flush=True)
        for m in chosen:
            if m.label not in planted:
                print(f"{m.label:<62} NOT PLANTED: its text is not in the "
                      "source exactly once, inside one function")
                problems += 1
                continue
            build = builds[m.build]
            caught = None
            # What passed for this mutant already would pass again.
            tried = {first[m.number]} if m.number in firsts else set()
            if firsts.get(m.number) in ("failed", "timed out"):
                caught = [first[m.number]]
            elif m.label in caught_last:
                print(f"  {caught_last[m.label]} no longer catches "
                      f"\"{m.label}\"", flush=True)
            # One listed alive is tried on the whole suite at once: the
            # narrower selections are in it.
            for what in (() if caught else ("suite",) if m.alive else
                         ("steps", "unit", "suite")):
                names = build.selection(what)
                judge.unchanged(build, names)
                caught = judge.failing(
                    build, [n for n in names if n not in tried], m)
                tried.update(names)
                if caught:
                    break
            suffix = "" if m.build == "default" else f" ({m.build} build)"
            if caught and m.alive:
                print(f"{m.label:<62} LISTED ALIVE, BUT CAUGHT by "
                      f"{described(caught)}{suffix}: mend the list")
                problems += 1
                caught_now[m.label] = caught[0]
            elif caught:
                print(f"{m.label:<62} {described(caught)}{suffix}")
                caught_now[m.label] = caught[0]
            elif m.alive:
                print(f"{m.label:<62} alive: {m.alive}")
                caught_now.pop(m.label, None)
            else:
                print(f"{m.label:<62} ALIVE: no test pins it")
                problems += 1
                caught_now.pop(m.label, None)
            sys.stdout.flush()
    except MachineFailed as failure:
        print(f"the machine failed, not a mutant: {failure}")
        return 1
    finally:
        for build in builds.values():
            build.stop_fixtures()
    print(f"{len(chosen)} mutants in {time.monotonic() - start:.0f} s "
          f"({time.monotonic() - built:.0f} s after the builds); "
          f"{problems} to mend")
    if args.record:
        write_caught(caught_now)
        print(f"the table is written: {CAUGHT}")
    if not args.keep and not args.scratch:
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
