// Every step of a save, failed and ended on purpose, on the real file
// system. For each way of saving, one run counts the calls the save makes;
// then the save runs again once for each of those calls and each way it
// can go wrong there: each error that call can give, half a write, the
// program ending as SIGKILL ends it, or a signal it cleans up after. Each
// time the folder is held against what the save said:
// - saved: the new record exactly under the name, and nothing else;
// - refused: the old record exactly (no name, for a new one), and nothing
//   else;
// - ended: one of the states that way may leave, and nothing of the save's
//   own after a signal the program could catch.
// A replaced record keeps its permissions, and a single failed call leaves
// nothing of the save's own: a removal that fails is tried again. Some
// failures the save must work around (a file system without locks, a
// directory that cannot be synced, a temporary name taken), and one it
// must not risk (a standard stream it cannot tell from the record).
//
// Usage: file_replacement_steps [--verbose]
// Prints the table of ways and outcomes, and every case that failed;
// exits 1 if any did.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "faulty_file_system.h"
#include "file_replacement.h"
#include "record/record_file.h"
#include "test_support.h"

namespace {

namespace stdfs = std::filesystem;

const char* const kNew = "Rook\n84\n8\n6\n9\n5\n0\n";
const char* const kLonger =
    "An older fighter, longer than the one that replaces it\n11\n1\n1\n1\n1\n"
    "0\n";
const char* const kShorter = "Ox\n1\n1\n1\n1\n1\n0\n";

enum class Fixture {
  kPlain,
  kNoNewNames,     // the directory takes no temporary file
  kHeldWhereItIs,  // the system will not put another file under the name
};

struct Way {
  const char* name;
  const char* old;  // the record under the name before; nullptr: none
  Fixture fixture;
};

const Way kWays[] = {
    {"a new name", nullptr, Fixture::kPlain},
    {"a replace", kLonger, Fixture::kPlain},
    {"in place, growing", kShorter, Fixture::kNoNewNames},
    {"in place, shrinking", kLonger, Fixture::kNoNewNames},
    {"refused a rename, in place", kLonger, Fixture::kHeldWhereItIs},
};

// What each call can plausibly answer with, on any of the systems.
std::vector<int> errorsOf(Verb verb) {
  switch (verb) {
    case Verb::kOpenDirectory:
    case Verb::kLook:
      return {EACCES, ENOENT, EIO, EMFILE};
    case Verb::kReopen:
      return {EACCES, EAGAIN, ENOSPC, EIO};
    case Verb::kCreate:
    case Verb::kCreateThroughLink:
      return {EACCES, EEXIST, ENOSPC, EIO};
    case Verb::kStatus:
    case Verb::kIsStandardStream:
    case Verb::kIsAppendOnlyOrImmutable:
    case Verb::kReadAt:
      return {EIO};
    case Verb::kLocate:
      return {ENOENT, EIO, EMFILE};
    case Verb::kEntryIdentity:
    case Verb::kNameIdentity:
      return {ENOENT, EIO};
    case Verb::kLock:
      return {EAGAIN, ENOLCK, EIO};
    case Verb::kCreateTemporary:
      return {EEXIST, EACCES, ENOSPC, EIO, EMFILE};
    case Verb::kGive:
      return {EPERM};  // not given, whatever the reason
    case Verb::kRemove:
      return {EPERM, EIO};
    case Verb::kWriteAt:
      return {ENOSPC, EFBIG, EIO};
    case Verb::kSetLength:
      return {EPERM, EBUSY, EIO};
    case Verb::kSync:
      return {ENOSPC, EIO};
    case Verb::kExchange:
    case Verb::kRename:
      return {EBUSY, EACCES, EIO};
    case Verb::kSyncDirectory:
      return {EROFS, EINVAL, EIO};
  }
  return {EIO};
}

// What the save must say to a failure, where anything but consistency is
// asked of it.
enum class Expect { kEither, kSaved, kRefused, kRefusedOrSaidUnsynced };
Expect expected(Verb verb, int error) {
  if ((verb == Verb::kLock && error == ENOLCK) ||
      (verb == Verb::kSyncDirectory && error == EINVAL) ||
      (verb == Verb::kCreateTemporary && error == EEXIST)) {
    return Expect::kSaved;
  }
  // Out of descriptors is the save's reason to fail, not to save
  // another way; another program's lock refuses the save at once; a
  // rename that fails for the disk is not one the system refuses where
  // the record is.
  if (verb == Verb::kIsStandardStream || error == EMFILE ||
      (verb == Verb::kLock && error == EAGAIN) ||
      ((verb == Verb::kRename || verb == Verb::kExchange) && error == EIO)) {
    return Expect::kRefused;
  }
  // "File saved." is a name on stable storage: where it may not be, the
  // host says so.
  if (verb == Verb::kSyncDirectory) {
    return Expect::kRefusedOrSaidUnsynced;
  }
  return Expect::kEither;
}

enum class Outcome { kFailed, kPartWay, kKilled, kInterrupted, kElsewhere };
const Outcome kOutcomes[] = {Outcome::kFailed, Outcome::kPartWay,
                             Outcome::kKilled, Outcome::kInterrupted,
                             Outcome::kElsewhere};
const char* nameOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kFailed:
      return "failed";
    case Outcome::kPartWay:
      return "part-way";
    case Outcome::kKilled:
      return "killed";
    case Outcome::kInterrupted:
      return "interrupted";
    case Outcome::kElsewhere:
      return "elsewhere";
  }
  return "?";
}

std::string stored(const char* text) {
  std::string out;
  const std::string_view end = file_system::systemFileSystem().lineEnd();
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\n') {
      out.append(end);
    } else {
      out.push_back(*c);
    }
  }
  return out;
}

std::string contents(const stdfs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// What a save said.
struct Said {
  SaveError error;
  int unsynced = 0;
  std::string leftover;
  int notPutBack = 0;
  std::string oldLeftAs;
  std::vector<Verb> calls;
  // Refused at its lock, which another program held: a file the save made
  // is that program's then, and left to it.
  bool lockedByAnother = false;
  bool nameLeadsElsewhere = false;
};

// The save of the new record under `name` with `fault` at `call`, and a
// second failure at `secondCall` if it is not 0.
Said save(const Way& way, const std::string& name, bool held, int call,
          Fault fault, int error, int secondCall = 0) {
  FaultyFileSystem system;
  if (way.fixture == Fixture::kNoNewNames) {
    system.alwaysFail(Verb::kCreateTemporary, EACCES);
  }
  if (way.fixture == Fixture::kHeldWhereItIs && !held) {
    // As over a mount point, where no system holder is to be had.
    system.alwaysFail(Verb::kExchange, EBUSY);
    system.alwaysFail(Verb::kRename, EBUSY);
  }
  system.plan(call, fault, error);
  if (secondCall != 0) {
    system.planAlso(secondCall, EIO);
  }
  Said said;
  {
    FileReplacement replacement(system);
    said.error = replacement.begin(name);
    if (!said.error) {
      said.error = replacement.commit(kNew);
    }
    const SaveLeftovers& left = replacement.leftovers();
    said.leftover = left.notRemoved;
    said.unsynced = left.unsyncedDirectory;
    said.notPutBack = left.notPutBack;
    said.nameLeadsElsewhere = left.nameLeadsElsewhere;
    if (!left.oldRecordLeftAs.empty()) {
      said.oldLeftAs =
          (stdfs::path(name).parent_path() / left.oldRecordLeftAs).string();
    }
  }
  said.calls = system.calls();
  said.lockedByAnother = error == EAGAIN && call >= 1 &&
                         static_cast<std::size_t>(call) <= said.calls.size() &&
                         said.calls[call - 1] == Verb::kLock;
  return said;
}

struct Case {
  int way = 0;
  int call = 0;
  Outcome outcome = Outcome::kFailed;
  int error = 0;
};

class Table {
 public:
  explicit Table(stdfs::path base) : base_(std::move(base)) {}

  // The calls the save makes each way, unfaulted; empty if it did not save.
  std::vector<Verb> count(int way, std::string& why) {
    const stdfs::path folder = layOut(way, "count");
    auto held = hold(way, folder);
    const Said said = save(kWays[way], (folder / "rook.txt").string(),
                           held != nullptr, 0, Fault::kNone, 0);
    why = judge(kWays[way], folder, said, oldPermissions_);
    held.reset();
    stdfs::remove_all(folder);
    return why.empty() && !said.error ? said.calls : std::vector<Verb>();
  }

  // The calls the save makes with the `call`-th failing with `error`.
  std::vector<Verb> countFailing(int way, int call, int error) {
    const stdfs::path folder = layOut(
        way, "count-" + std::to_string(call) + "-" + std::to_string(error));
    auto held = hold(way, folder);
    const Said said = save(kWays[way], (folder / "rook.txt").string(),
                           held != nullptr, call, Fault::kFail, error);
    held.reset();
    stdfs::remove_all(folder);
    return said.calls;
  }

  // Two calls failing, `first` with `error` and then `second` with EIO:
  // whatever the save could not put back, it says; the folder holds what
  // was said.
  // A failure the save must refuse for stays one with a second after it;
  // and a name that could not be looked at again after the exchange, with
  // no exchange back, cannot be said to hold the record.
  std::string runTwo(int way, int first, Verb verb, int error, int second,
                     Verb then) {
    const stdfs::path folder =
        layOut(way, "two-" + std::to_string(first) + "-" +
                        std::to_string(error) + "-" + std::to_string(second));
    auto held = hold(way, folder);
    const Said said = save(kWays[way], (folder / "rook.txt").string(),
                           held != nullptr, first, Fault::kFail, error, second);
    const Expect expect = verb == Verb::kNameIdentity && then == Verb::kExchange
                              ? Expect::kRefused
                              : ::expected(verb, error);
    const bool mustRefuse = (expect == Expect::kRefused && !said.error) ||
                            (expect == Expect::kRefusedOrSaidUnsynced &&
                             !said.error && said.unsynced == 0);
    std::string why = mustRefuse
                          ? "saved what it must not risk"
                          : judge(kWays[way], folder, said, oldPermissions_);
    held.reset();
    stdfs::remove_all(folder);
    return why;
  }

  // An empty string if the folder is as the outcome allows.
  std::string run(const Case& c, Verb expected) {
    const Way& way = kWays[c.way];
    const stdfs::path folder = layOut(c.way, label(c));
    auto held = hold(c.way, folder);
    const std::string name = (folder / "rook.txt").string();
    std::string why;
    if (c.outcome == Outcome::kFailed || c.outcome == Outcome::kPartWay) {
      const Said said = save(
          way, name, held != nullptr, c.call,
          c.outcome == Outcome::kFailed ? Fault::kFail : Fault::kFailPartWay,
          c.error);
      const Expect expect = ::expected(expected, c.error);
      if (said.calls.size() < static_cast<std::size_t>(c.call) ||
          said.calls[c.call - 1] != expected) {
        why = "the save's calls differ from the counted run's";
      } else if (!said.leftover.empty()) {
        why = "left " + said.leftover + " after one failed call";
      } else if (said.notPutBack != 0) {
        why = "could not put back after one failed call";
      } else if ((expect == Expect::kSaved && static_cast<bool>(said.error)) ||
                 (expect == Expect::kRefused && !said.error) ||
                 (expect == Expect::kRefusedOrSaidUnsynced && !said.error &&
                  said.unsynced == 0)) {
        why = expect == Expect::kSaved ? "refused what it can work around"
                                       : "saved what it must not risk";
      } else if (expect == Expect::kSaved && way.fixture == Fixture::kPlain &&
                 way.old != nullptr && !replaced(folder)) {
        // What the save works around is no reason to save another way.
        why = "wrote in place a record it could replace";
      } else if (said.error && !putBackSynced(said.calls, c.call)) {
        why = "said refused before what it put back was synced";
      } else {
        why = judge(way, folder, said, oldPermissions_);
      }
    } else if (c.outcome == Outcome::kElsewhere) {
      why = judgeElsewhere(
          way, folder,
          save(way, name, held != nullptr, c.call, Fault::kElsewhere, 0));
    } else {
      const ChildEnd end =
          runInChild({std::to_string(c.way), name, held ? "1" : "0",
                      std::to_string(c.call),
                      c.outcome == Outcome::kKilled ? "kill" : "interrupt"});
      why = judgeEnd(way, folder, c.outcome, end);
    }
    held.reset();
    stdfs::remove_all(folder);
    return why;
  }

 private:
  static std::string label(const Case& c) {
    return std::to_string(c.way) + "-" + std::to_string(c.call) + "-" +
           nameOf(c.outcome) + "-" + std::to_string(c.error);
  }

  // An old record has permissions no new file is made with where the
  // system has them, so that a replace that did not keep them shows.
  static constexpr stdfs::perms kOldPermissions =
      stdfs::perms::owner_read | stdfs::perms::owner_write |
      stdfs::perms::group_read | stdfs::perms::others_read;

  [[nodiscard]] stdfs::path layOut(int way, const std::string& label) {
    stdfs::path folder = base_ / label;
    stdfs::remove_all(folder);
    stdfs::create_directories(folder);
    if (kWays[way].old != nullptr) {
      std::ofstream(folder / "rook.txt", std::ios::binary)
          << stored(kWays[way].old);
      stdfs::permissions(folder / "rook.txt", kOldPermissions);
      // As the system holds them: on Windows, only whether it is read-only.
      oldPermissions_ = stdfs::status(folder / "rook.txt").permissions();
      oldRecord_ = file_system::systemFileSystem()
                       .nameIdentity((folder / "rook.txt").string())
                       .value;
    }
    return folder;
  }

  // Whether the record under the name is a new file, not the old one.
  [[nodiscard]] bool replaced(const stdfs::path& folder) const {
    const file_system::Result<file_system::Identity> now =
        file_system::systemFileSystem().nameIdentity(
            (folder / "rook.txt").string());
    return now.error == 0 && now.value != oldRecord_;
  }

  // Whether what a save wrote after the call that failed it (the old
  // record's bytes put back) was synced after its last write or cut.
  static bool putBackSynced(const std::vector<Verb>& calls, int failed) {
    const auto after = calls.begin() + failed;
    const auto last = std::find_if(
        calls.rbegin(), std::make_reverse_iterator(after), [](Verb verb) {
          return verb == Verb::kWriteAt || verb == Verb::kSetLength;
        });
    return last == std::make_reverse_iterator(after) ||
           std::find(calls.rbegin(), last, Verb::kSync) != last;
  }

  static std::unique_ptr<HeldOpen> hold(int way, const stdfs::path& folder) {
    return kWays[way].fixture == Fixture::kHeldWhereItIs
               ? holdOpen((folder / "rook.txt").string())
               : nullptr;
  }

  struct Look {
    bool present = false;
    std::string record;
    stdfs::perms permissions = stdfs::perms::none;
    std::set<std::string> others;
  };

  static Look look(const stdfs::path& folder) {
    Look seen;
    for (const auto& entry : stdfs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name == "rook.txt") {
        seen.present = true;
        seen.record = contents(entry.path());
        seen.permissions = stdfs::status(entry.path()).permissions();
      } else {
        seen.others.insert(name);
      }
    }
    return seen;
  }

  static std::string permissionsOf(const Look& seen) {
    char octal[8];
    static_cast<void>(std::snprintf(octal, sizeof octal, "%o",
                                    static_cast<unsigned>(seen.permissions)));
    return octal;
  }

  static std::string shown(const Look& seen) {
    std::string out = seen.present
                          ? "rook.txt (" + permissionsOf(seen) + ") holds \""
                          : "no rook.txt";
    if (seen.present) {
      for (const char c : seen.record) {
        out += c == '\n'   ? std::string("\\n")
               : c == '\r' ? std::string("\\r")
                           : std::string(1, c);
      }
      out += "\"";
    }
    for (const std::string& other : seen.others) {
      out += ", and " + other;
    }
    return out;
  }

  // Another file found where the save looks is never taken for the record:
  // the save says it could not save, and leaves nothing of its own. Past a
  // rename, nothing can be put back: saved, it says the name no longer
  // leads to the record.
  static std::string judgeElsewhere(const Way& way, const stdfs::path& folder,
                                    const Said& said) {
    const Look seen = look(folder);
    const bool recordFine =
        !seen.present ||
        seen.record == (way.old != nullptr ? stored(way.old) : "") ||
        seen.record == stored(kNew);
    const bool saidFine =
        said.error ? said.notPutBack == 0
                   : said.nameLeadsElsewhere && seen.record == stored(kNew);
    if (saidFine && said.leftover.empty() && seen.others.empty() &&
        recordFine) {
      return {};
    }
    return std::string(said.error ? "said refused" : "said saved") +
           (said.nameLeadsElsewhere ? " (leads elsewhere)" : "") + "; " +
           shown(seen);
  }

  static std::string judge(const Way& way, const stdfs::path& folder,
                           const Said& said, stdfs::perms oldPermissions) {
    const Look seen = look(folder);
    std::set<std::string> allowed;
    const bool recordLeft = !said.leftover.empty() &&
                            said.leftover == (folder / "rook.txt").string();
    if (!said.leftover.empty() && !recordLeft) {
      allowed.insert(said.leftover);
    }
    bool othersFine = true;
    if (!said.oldLeftAs.empty()) {
      allowed.insert(stdfs::path(said.oldLeftAs).filename().string());
      othersFine =
          way.old != nullptr && contents(said.oldLeftAs) == stored(way.old);
    }
    othersFine =
        othersFine && std::includes(allowed.begin(), allowed.end(),
                                    seen.others.begin(), seen.others.end());
    bool recordFine = false;
    if (said.error && said.notPutBack != 0) {
      recordFine = true;  // said to hold some of the new record
    } else if (!said.error) {
      recordFine = seen.present && seen.record == stored(kNew) &&
                   (way.old == nullptr || seen.permissions == oldPermissions);
    } else if (way.old != nullptr) {
      recordFine = seen.present && seen.record == stored(way.old);
    } else {
      // A file the save made and another program locked first is that
      // program's: the save refused at once leaves it to it, empty.
      const bool leftToAnother = said.lockedByAnother && seen.record.empty();
      recordFine = !seen.present || recordLeft || leftToAnother;
    }
    if (recordFine && othersFine) {
      return {};
    }
    return std::string(!said.error
                           ? "said saved"
                           : "said refused (" + saidReason(said.error) + ")") +
           (said.leftover.empty() ? "" : ", left " + said.leftover) +
           (said.notPutBack == 0 ? "" : ", not put back") + "; " + shown(seen);
  }

  static std::string saidReason(SaveError error) {
    return saveErrorReason(error);
  }

  static std::string judgeEnd(const Way& way, const stdfs::path& folder,
                              Outcome outcome, const ChildEnd& end) {
    const Look seen = look(folder);
    const bool expectedEnd =
        outcome == Outcome::kKilled ? end.killed : end.interrupted;
    if (!expectedEnd) {
      return "the program did not end as planned (status " +
             std::to_string(end.status) + "); " + shown(seen);
    }
    const std::string fresh = stored(kNew);
    const std::string old = way.old != nullptr ? stored(way.old) : "";
    std::set<std::string> records;
    if (way.old == nullptr) {
      records = {"", fresh};  // "" with present: empty; absent allowed too
    } else {
      records = {old, fresh};
    }
    const bool killed = outcome == Outcome::kKilled;
    std::size_t temporaries = 0;
    if (killed && way.fixture != Fixture::kPlain) {
      // Written in place: the first lines are one whole record, old or
      // new, the rest the tail of the other.
      if (fresh.size() > old.size()) {
        records.insert(old + fresh.substr(old.size()));
      } else {
        records.insert(fresh + old.substr(fresh.size()));
      }
    }
    if (killed && way.old != nullptr && way.fixture != Fixture::kNoNewNames) {
      temporaries = 1;  // a temporary file beside it, made or swapped out
    }
    bool recordFine =
        seen.present ? records.count(seen.record) != 0 : way.old == nullptr;
    if (!killed && way.old == nullptr && seen.present && seen.record.empty()) {
      recordFine = false;  // the cleanup removes a file it made
    }
    const bool othersFine =
        seen.others.size() <= temporaries &&
        std::all_of(seen.others.begin(), seen.others.end(),
                    [](const std::string& name) {
                      return name.rfind(".tournamaster-", 0) == 0;
                    });
    return recordFine && othersFine ? std::string() : shown(seen);
  }

  stdfs::path base_;
  stdfs::perms oldPermissions_ = stdfs::perms::none;
  file_system::Identity oldRecord_;
};

struct Tally {
  int passed = 0;
  int cases = 0;
};

// Counts a case that passed (`failure` empty) or failed; true where it is
// to be printed.
bool tallied(Tally& tally, int& failures, const std::string& failure,
             bool verbose) {
  ++tally.cases;
  if (failure.empty()) {
    ++tally.passed;
  } else {
    ++failures;
  }
  return !failure.empty() || verbose;
}

std::string cell(const Tally& tally) {
  if (tally.cases == 0) {
    return "-";
  }
  return std::to_string(tally.passed) + "/" + std::to_string(tally.cases);
}

// Why a way cannot be had on this system as it is meant, or nullptr.
const char* skippedHere(int way) {
  return kWays[way].fixture == Fixture::kPlain && kWays[way].old != nullptr
             ? whyNoReplaceByRename()
             : nullptr;
}

}  // namespace

int childMain(const std::vector<std::string>& arguments) {
  const Way& way = kWays[std::stoi(arguments.at(0))];
  const Fault fault =
      arguments.at(4) == "kill" ? Fault::kKill : Fault::kInterrupt;
  const Said said = save(way, arguments.at(1), arguments.at(2) == "1",
                         std::stoi(arguments.at(3)), fault, 0);
  return !said.error ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) {
    return childMain(std::vector<std::string>(argv + 2, argv + argc));
  }
  const bool verbose = argc >= 2 && std::strcmp(argv[1], "--verbose") == 0;
  const stdfs::path base =
      stdfs::temp_directory_path() /
      ("tournamaster-steps-" +
       std::to_string(file_system::systemFileSystem().temporaryNameSeed()));
  Table table(base);
  const bool canInterrupt = canSendAnInterrupt();
  int failures = 0;

  std::printf("Every call of a save failed and ended, on %s\n\n",
              TOURNAMASTER_PLATFORM_NAME);
  std::printf("%-28s %5s", "way", "calls");
  for (const Outcome outcome : kOutcomes) {
    std::printf(" %11s", nameOf(outcome));
  }
  std::printf("\n");
  for (int way = 0; way < static_cast<int>(std::size(kWays)); ++way) {
    if (const char* skipped = skippedHere(way)) {
      std::printf("%-28s skipped: %s\n", kWays[way].name, skipped);
      continue;
    }
    std::string why;
    const std::vector<Verb> calls = table.count(way, why);
    if (calls.empty()) {
      std::printf("%-28s the unfaulted save failed: %s\n", kWays[way].name,
                  why.c_str());
      ++failures;
      continue;
    }
    Tally tallies[std::size(kOutcomes)];
    for (int call = 1; call <= static_cast<int>(calls.size()); ++call) {
      const Verb verb = calls[call - 1];
      const std::vector<int> errors = errorsOf(verb);
      std::vector<Case> cases;
      std::transform(errors.begin(), errors.end(), std::back_inserter(cases),
                     [way, call](int error) {
                       return Case{way, call, Outcome::kFailed, error};
                     });
      if (verb == Verb::kWriteAt) {
        cases.push_back({way, call, Outcome::kPartWay, ENOSPC});
      }
      cases.push_back({way, call, Outcome::kKilled, 0});
      if (canInterrupt) {
        cases.push_back({way, call, Outcome::kInterrupted, 0});
      }
      if (verb == Verb::kNameIdentity || verb == Verb::kEntryIdentity) {
        cases.push_back({way, call, Outcome::kElsewhere, 0});
      }
      for (const Case& c : cases) {
        const std::string failure = table.run(c, verb);
        if (tallied(tallies[static_cast<int>(c.outcome)], failures, failure,
                    verbose)) {
          std::printf("  %s, call %d (%s), %s%s%s: %s\n", kWays[way].name, call,
                      nameOf(verb), nameOf(c.outcome),
                      c.error != 0 ? " with " : "",
                      c.error != 0 ? std::strerror(c.error) : "",
                      failure.empty() ? "as allowed" : failure.c_str());
        }
      }
    }
    std::printf("%-28s %5zu", kWays[way].name, calls.size());
    for (const Tally& tally : tallies) {
      std::printf(" %11s", cell(tally).c_str());
    }
    std::printf("\n");
  }
  if (!canInterrupt) {
    std::printf("\n(interrupted: no signal a program can send itself here)\n");
  }

  // Every pair of calls, the first and then a later one failing with EIO,
  // as a failing disk may fail a save and then the putting back.
  std::printf("\nTwo calls failed in turn\n\n%-28s %11s\n", "way", "failed");
  for (int way = 0; way < static_cast<int>(std::size(kWays)); ++way) {
    if (skippedHere(way) != nullptr) {
      continue;
    }
    std::string why;
    const std::vector<Verb> unfaulted = table.count(way, why);
    Tally tally;
    for (int first = 1; first <= static_cast<int>(unfaulted.size()); ++first) {
      // An I/O error; and at the lock, another program's lock.
      std::vector<int> errors = {EIO};
      if (unfaulted[first - 1] == Verb::kLock) {
        errors.push_back(EAGAIN);
      }
      for (const int error : errors) {
        const std::vector<Verb> calls = table.countFailing(way, first, error);
        for (int second = first + 1; second <= static_cast<int>(calls.size());
             ++second) {
          const std::string failure = table.runTwo(
              way, first, calls[first - 1], error, second, calls[second - 1]);
          if (tallied(tally, failures, failure, verbose)) {
            std::printf("  %s, calls %d (%s, %s) and %d (%s): %s\n",
                        kWays[way].name, first, nameOf(calls[first - 1]),
                        std::strerror(error), second, nameOf(calls[second - 1]),
                        failure.empty() ? "as allowed" : failure.c_str());
          }
        }
      }
    }
    std::printf("%-28s %11s\n", kWays[way].name, cell(tally).c_str());
  }
  std::error_code ignored;
  stdfs::remove_all(base, ignored);
  std::printf(
      "\n%s\n",
      failures == 0
          ? "every case as allowed"
          : (std::to_string(failures) + " cases not as allowed").c_str());
  return failures == 0 ? 0 : 1;
}
