#!/usr/bin/env python3
"""Plants one fault at a time in the save's decisions and shows which test
catches it.

Usage: tests/mutants.py [--keep] [--only TEXT] [BUILD_DIR]

Each mutant below changes one decision of src/file_replacement.cpp: a
check removed, a condition inverted, a fallback dropped, a sync or the
lock moved, an error ignored. For each, in a scratch copy of the source
(BUILD_DIR, default a new temporary folder, holds its build), the copy is
changed, rebuilt, and tested: the table of every call failed and ended
first (unit.save_steps), then the unit tests, then the whole suite. The
first test that fails is the one that caught it.

A mutant that no test catches is a decision nothing pins, unless the list
says why it changes nothing a save does on this system; then it is listed
as alive, with the reason. Exits 1 if any other mutant is left alive, or
does not build.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
POLICY = "src/file_replacement.cpp"

# label, the text as it stands, what the mutant makes of it, and where it
# changes nothing a save does here, why.
MUTANTS = [
    ("a NUL in the name let through",
     "if (filename.find('\\0') != std::string::npos) {",
     "if (false) {", None),
    ("a FIFO or a device opened",
     "if (kind.value == fs::Kind::kNotAFile) {",
     "if (false) {", None),
    ("a name stored as another taken",
     "if (kind.value == fs::Kind::kNotStoredAsTyped) {",
     "if (false) {",
     "only Windows stores a name as another; its e2e rows catch it there"),
    ("a name taken meanwhile refused instead of opened",
     "    if (made.error != EEXIST) {\n      return made.error;",
     "    if (made.error != 0) {\n      return made.error;", None),
    ("a made file not armed for removal",
     "      const int located = locateRecord();\n"
     "      system_.arm(directory_, record_);",
     "      const int located = locateRecord();", None),
    ("a directory out of descriptors taken for one that cannot be had",
     "  return outOfResources(located.error) ? located.error : 0;",
     "  return 0;", None),
    ("signals not blocked while a new file is made and armed",
     "    const SignalsBlocked blocked(system_);\n    fs::Result<fs::File> made"
     " = system_.open(",
     "    fs::Result<fs::File> made = system_.open(", None),
    ("no read access asked for, so nothing can be put back",
     "fs::Access access = fs::Access::kReadWrite;",
     "fs::Access access = fs::Access::kWrite;", None),
    ("a record the user may not read opened no other way",
     "  if (opened.error == EACCES) {\n    access",
     "  if (false) {\n    access", None),
    ("a lease not waited for",
     "if (opened.error == EWOULDBLOCK) {", "if (false) {", None),
    ("no lock taken",
     "  int error = system_.lock(record_, false);",
     "  int error = 0;", None),
    ("another save's lock not waited for",
     "    error = lockWaiting();\n  }\n  if (error != 0 && !noLocks(error)) {",
     "  }\n  if (error != 0 && !noLocks(error)) {", None),
    ("a wait for another program's lock not said",
     "  if (waiting_ && !toldOfWait_) {", "  if (false) {", None),
    ("a wait said again each time the save starts again",
     "  if (waiting_ && !toldOfWait_) {", "  if (waiting_) {", None),
    ("a made file still armed once another save has it",
     "    if (created_) {\n      system_.disarm();\n      created_ = false;\n"
     "      madeAndWaited_ = true;\n    }\n    error = lockWaiting();",
     "    error = lockWaiting();", None),
    ("a made file not seen since the wait left unsaid",
     "  if (madeAndWaited_ && leftover_.empty()) {", "  if (false) {", None),
    ("a made file the name no longer leads to kept",
     "      removeArmed(record_, filename_);\n      created_ = false;\n    }\n"
     "    madeAndWaited_ = false;",
     "      system_.disarm();\n      created_ = false;\n    }\n"
     "    madeAndWaited_ = false;", None),
    ("what the put-back's writes cleared not given back",
     "  // Cleared again by these writes, as by the save's own.\n"
     "  static_cast<void>(system_.restorePrivileges(record_, record_));\n",
     "", None),
    ("a made file not taken back once the wait finds it empty",
     "  if (madeAndWaited_ && status.value.size == 0) {", "  if (false) {",
     None),
    ("the name not checked once the lock is taken",
     "  if (now.error == ENOENT || now.value != record_.identity()) {",
     "  if (false) {", None),
    ("a file that keeps nothing written to",
     "if (!status.value.regular || status.value.pseudo) {",
     "if (false) {", None),
    ("the program's own streams written over",
     "  if (standard.value) {\n    return SaveError::Refusal::kProgramsOwnStream;",
     "  if (false) {\n    return SaveError::Refusal::kProgramsOwnStream;", None),
    ("a stream that cannot be told apart taken as another file",
     "  if (standard.error != 0) {\n    return standard.error;",
     "  if (false) {\n    return standard.error;", None),
    ("a made file someone wrote into still taken for new",
     "if (created_ && status.value.size == 0) {",
     "if (created_) {", None),
    ("an append-only directory given a temporary file",
     "  if (fixed.error != 0 || fixed.value) {\n    return {0, false};",
     "  if (false) {\n    return {0, false};", None),
    ("a temporary file out of descriptors written in place instead",
     "    if (outOfResources(made.error)) {\n      return {made.error, false};",
     "    if (false) {\n      return {made.error, false};", None),
    ("a temporary name taken gives up at once",
     "    if (made.error == EEXIST) {\n      continue;",
     "    if (false) {\n      continue;",
     "the save then writes in place, which the table holds to the same "
     "account"),
    ("a protection that cannot be kept let through",
     "        return kept.error == 0 && kept.value;",
     "        return kept.error == 0;", None),
    ("a protection that fails to be given let through",
     "        return kept.error == 0 && kept.value;",
     "        return kept.error != 0 || kept.value;", None),
    ("a file-size limit not checked first",
     "if (static_cast<std::int64_t>(stored.size()) > system_.fileSizeLimit()) {",
     "if (false) {",
     "a write that stops at the limit is put back or removed all the same"),
    ("a new name's record not synced",
     "  int error = system_.writeAt(record_, 0, stored);\n  if (error == 0) {\n"
     "    error = system_.sync(record_);",
     "  int error = system_.writeAt(record_, 0, stored);\n  if (error == 0) {\n"
     "    error = 0;", None),
    ("a new name not checked under the name",
     "  if (error == 0) {\n    error = nameHolds(record_);\n  }\n  if (error == 0)"
     " {\n    error = system_.syncDirectory(directory_);",
     "  if (error == 0) {\n    error = system_.syncDirectory(directory_);",
     None),
    ("a new name's directory sync that fails ignored",
     "    error = system_.syncDirectory(directory_);\n    if (cannotBeSynced(error)"
     ") {\n      error = 0;\n    }\n  }\n  if (error != 0) {\n    return error;\n"
     "  }\n  system_.disarm();",
     "    static_cast<void>(system_.syncDirectory(directory_));\n  }\n"
     "  if (error != 0) {\n    return error;\n  }\n  system_.disarm();", None),
    ("what a write clears not given to the temporary file",
     "    error = system_.restorePrivileges(record_, temporary_);",
     "    error = 0;", "set-ID bits and capabilities: the root e2e rows"),
    ("the temporary file not synced",
     "    error = system_.sync(temporary_);", "    error = 0;", None),
    ("a refused rename not written in place",
     "  return heldWhereItIs(refusal) ? commitInPlaceInstead(stored) : refusal;",
     "  return refusal;", None),
    ("any failure to rename written in place",
     "  return heldWhereItIs(refusal) ? commitInPlaceInstead(stored) : refusal;",
     "  return refusal != 0 ? commitInPlaceInstead(stored) : refusal;",
     "a write in place after a rename's I/O error is as true to the folder "
     "as the refusal"),
    ("the names not checked after the exchange",
     "  } else if (in.value != temporary_.identity() ||\n"
     "             out.value != record_.identity()) {",
     "  } else if (false) {", None),
    ("the confirmed name not checked after the exchange",
     "  if (error == 0) {\n    error = nameHolds(temporary_);\n  }\n"
     "  int synced = 0;",
     "  int synced = 0;", None),
    ("a directory sync that fails after the exchange ignored",
     "  if (error != 0 || synced != 0) {", "  if (error != 0) {", None),
    ("an exchange back that fails taken as a refusal put back",
     "    if (error != 0) {\n      // Neither name",
     "    if (true) {\n      // Neither name", None),
    ("an exchange back that fails after a check taken as saved",
     "    if (error != 0) {\n      // Neither name",
     "    if (false) {\n      // Neither name", None),
    ("the old record not put back when the exchange fails after",
     "    const fs::Result<bool> back =\n        system_.exchange(directory_, "
     "temporary_, record_);",
     "    const fs::Result<bool> back = {EIO, false};", None),
    ("the old record not removed after the exchange",
     "  system_.arm(directory_, record_);\n  removeArmed(record_, oldRecord);",
     "", None),
    ("a removal that fails not tried again",
     "  if (system_.removeArmed() == 0) {\n    return;\n  }\n"
     "  system_.arm(directory_, file);\n",
     "", None),
    ("the name not checked before a rename over it",
     "      if (now.value != record_.identity()) {\n        return EAGAIN;",
     "      if (false) {\n        return EAGAIN;", None, "portable"),
    ("the confirmed name not checked after the rename",
     "  if (another) {", "  if (false) {",
     "nothing can come between a rename and the check after it that strace "
     "can hold, and nothing can be put back then either", "portable"),
    ("a directory sync that fails after the rename not said",
     "  if (synced != 0 && !cannotBeSynced(synced)) {\n"
     "    unsyncedDirectory_ = synced;",
     "  if (synced != 0 && !cannotBeSynced(synced)) {", None, "portable"),
    ("a directory sync that fails after the exchange back fails not said",
     "    // under its name, as after a rename whose directory sync failed.\n"
     "    unsyncedDirectory_ = synced;",
     "    // under its name, as after a rename whose directory sync failed.",
     None),
    ("a reopened record not locked again",
     "  int locked = system_.lock(record_, false);",
     "  int locked = 0;",
     "only Windows lets go of the record for a rename; no row races two "
     "saves under Wine"),
    ("a reopened record not checked to be the one opened",
     "  if (record_.identity() != opened) {", "  if (false) {",
     "only Windows lets go of the record for a rename; no row renames "
     "under Wine meanwhile"),
    ("room in place not made sure of",
     "  if (const int error = roomInPlace(length, status.value); error != 0) {",
     "  if (const int error = 0; error != 0) {",
     "a write that finds no room is put back all the same"),
    ("what a reservation cleared not given back on a refusal",
     "    static_cast<void>(system_.restorePrivileges(record_, record_));\n"
     "    return error;\n  };",
     "    return error;\n  };", None),
    ("an unreadable record written in place",
     "  if (!kept.empty() && !readable_) {", "  if (false) {", None),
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
     "    static_cast<void>(system_.restorePrivileges(record_, record_));\n"
     "  }\n  if (error == 0) {\n    error = system_.sync(record_);\n  }",
     "    static_cast<void>(system_.restorePrivileges(record_, record_));\n"
     "  }", None),
    ("the set-ID bits not given back after a shorter record's cut",
     "      static_cast<void>(system_.restorePrivileges(record_, record_));\n"
     "      // Whatever this sync says",
     "      // Whatever this sync says", None),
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
     "  const int synced = system_.sync(record_);", "  const int synced = 0;",
     "only a power loss right after a failed save shows it; the save has "
     "said nothing of the put-back bytes"),
    ("a put-back that fails not said",
     "  notPutBack_ = error != 0 ? error : synced;", "", None),
    ("a reservation's refusal ignored",
     "  if (reserved.error != 0) {\n    return reserved.error;",
     "  if (false) {\n    return reserved.error;",
     "a write that finds no room is put back all the same"),
    ("free room not known taken as none",
     "  if (free.error != 0) {\n    return free.error;\n  }",
     "", "it is refused all the same, for want of room instead of the "
     "reason"),
    ("room counted as sure without a reservation",
     "  if (reserved.value) {\n    return 0;\n  }",
     "  return 0;", "a write that finds no room is put back all the same"),
    ("a directory that cannot sync taken for one that failed",
     "bool cannotBeSynced(int error) { return error == EINVAL || error == EBADF"
     "; }",
     "bool cannotBeSynced(int error) { return false && error == EINVAL; }",
     None),
    ("a read-only file system's directory sync taken as none needed",
     "bool cannotBeSynced(int error) { return error == EINVAL || error == EBADF"
     "; }",
     "bool cannotBeSynced(int error) { return error == EINVAL || error == EBADF"
     " || error == EROFS; }", None),
    ("a file system without locks refuses the save",
     "  return error == ENOLCK || error == ENOSYS || error == EOPNOTSUPP ||",
     "  return false || error == ENOSYS || error == EOPNOTSUPP ||", None),
    ("a failed save's new file left",
     "  if (created_) {\n    removeArmed(record_, filename_);", "  if (false) {\n"
     "    removeArmed(record_, filename_);",
     "the save's end removes it all the same; only its removal's failure, "
     "two faults, would go unsaid"),
    ("a failed save's temporary file left",
     "void FileReplacement::discardTemporary() {\n  removeArmed(temporary_, "
     "temporaryName_);",
     "void FileReplacement::discardTemporary() {", None),
    ("a removal that fails not said",
     "    leftover_ = name;\n    leftoverError_ = error;", "", None),
]


def run(argv, cwd, log=None, timeout=None):
    result = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True,
                            timeout=timeout, check=False)
    if log is not None:
        with open(log, "a") as f:
            f.write(result.stdout)
    return result


def failed_tests(output):
    failing = re.findall(r"^\s*\d+ - (\S+) \((?:Failed|Timeout|Exception)",
                         output, re.MULTILINE)
    return failing


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?")
    parser.add_argument("--only", help="the mutants whose label holds this")
    parser.add_argument("--keep", action="store_true",
                        help="keep the scratch copy")
    args = parser.parse_args()
    scratch = os.path.abspath(args.build_dir or tempfile.mkdtemp(
        prefix="tournamaster-mutants-"))
    source = os.path.join(scratch, "source")
    log = os.path.join(scratch, "mutants.log")
    files = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True,
                           stdout=subprocess.PIPE).stdout.decode().split("\0")
    for name in filter(None, files):
        os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
        # A new time on each copy: a build left from another run must see
        # the source as changed.
        shutil.copy(os.path.join(ROOT, name), os.path.join(source, name))
    with open(os.path.join(ROOT, POLICY)) as f:
        original = f.read()
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    builds = {}

    def build_for(kind):
        """The build of `kind`, configured at its first use."""
        if kind not in builds:
            folder = os.path.join(scratch, "build-" + kind)
            options = ["-DTOURNAMASTER_LINUX_EXTRAS=OFF"] if (
                kind == "portable") else []
            configured = run(["cmake", "-S", source, "-B", folder,
                              *generator, "-DTOURNAMASTER_BENCH=OFF",
                              *options], scratch, log)
            if configured.returncode != 0:
                sys.exit(configured.stdout)
            builds[kind] = folder
        return builds[kind]

    jobs = str(os.cpu_count() or 2)
    chosen = [m for m in MUTANTS if not args.only or args.only in m[0]]
    # A mutant is caught only where the unchanged source passes.
    for kind in sorted({(m[4:] or ["default"])[0] for m in chosen}):
        build = build_for(kind)
        built = run(["cmake", "--build", build, "-j", jobs], scratch, log)
        tested = run(["ctest", "--test-dir", build, "-j", jobs, "-E",
                      "^e2e\\.terminal\\."], scratch, log, timeout=3600)
        if built.returncode != 0 or failed_tests(tested.stdout):
            sys.exit(f"the unchanged {kind} build does not pass: "
                     f"{failed_tests(tested.stdout) or 'it does not build'}")
    print(f"{len(chosen)} mutants of {POLICY}; the log is {log}")
    print(f"{'mutant':<62} caught by")
    unpinned = 0
    start = time.monotonic()
    for label, before, after, alive_reason, *kind in chosen:
        build = build_for(kind[0] if kind else "default")
        if original.count(before) != 1:
            print(f"{label:<62} NOT PLANTED: its text is not in the source "
                  "exactly once")
            unpinned += 1
            continue
        with open(os.path.join(source, POLICY), "w") as f:
            f.write(original.replace(before, after))
        built = run(["cmake", "--build", build, "-j", jobs], scratch, log)
        if built.returncode != 0:
            print(f"{label:<62} DOES NOT BUILD")
            unpinned += 1
            continue
        caught = None
        # The pause at a terminal has nothing of the save in it.
        for selection in (["-R", "^unit\\.save_steps$"], ["-L", "unit"],
                          ["-E", "^e2e\\.terminal\\."]):
            tested = run(["ctest", "--test-dir", build, "-j", jobs,
                          *selection], scratch, log, timeout=3600)
            failing = failed_tests(tested.stdout)
            if failing:
                caught = ", ".join(failing[:2]) + (
                    f" and {len(failing) - 2} more" if len(failing) > 2 else "")
                break
        if caught:
            print(f"{label:<62} {caught}" +
              (" (portable build)" if kind == ["portable"] else ""))
        elif alive_reason:
            print(f"{label:<62} alive: {alive_reason}")
        else:
            print(f"{label:<62} ALIVE: no test pins it")
            unpinned += 1
    with open(os.path.join(source, POLICY), "w") as f:
        f.write(original)
    print(f"{len(chosen)} mutants in {time.monotonic() - start:.0f} s; "
          f"{unpinned} unpinned")
    if not args.keep and not args.build_dir:
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if unpinned else 0


if __name__ == "__main__":
    sys.exit(main())
