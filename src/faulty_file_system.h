#ifndef TOURNAMASTER_FAULTY_FILE_SYSTEM_H_
#define TOURNAMASTER_FAULTY_FILE_SYSTEM_H_

// For tests only, never linked into the program: a FileSystem that hands
// every call to the system's own and counts them, and at the call of the
// test's choosing fails it, or ends the program there. What the program
// has done by then stays done, as after a crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file_system.h"

// The calls that reach the file system, in the words of the table.
enum class Verb {
  kLookUp,
  kOpen,
  kStatus,
  kIsStandardStream,
  kIdentityOf,
  kLocate,
  kIsAppendOnlyOrImmutable,
  kLock,
  kCreateTemporary,
  kKeep,
  kRestorePrivileges,
  kReadAt,
  kWriteAt,
  kSetLength,
  kSync,
  kReserve,
  kFreeBytes,
  kExchange,
  kRename,
  kReopen,
  kIdentityUnder,
  kSyncDirectory,
  kRemoveArmed,
};
const char* nameOf(Verb verb);

enum class Fault {
  kNone,
  kFail,         // the call does nothing and fails with `error`
  kFailPartWay,  // a write writes half its bytes, then fails with `error`
  kKill,         // the program ends before the call, as SIGKILL ends it
  kInterrupt,    // a signal that ends the program arrives before the call
};

class FaultyFileSystem final : public file_system::FileSystem {
 public:
  explicit FaultyFileSystem(
      file_system::FileSystem& real = file_system::systemFileSystem())
      : real_(real) {}

  // At the `call`-th call that reaches the file system (from 1).
  void plan(int call, Fault fault, int error = 0) {
    call_ = call;
    fault_ = fault;
    error_ = error;
  }
  // The `call`-th call fails with `error` too: a second fault, after the
  // one planned, as a failing disk gives.
  void planAlso(int call, int error) { also_.push_back({call, error}); }
  // Every call of `verb` fails with `error`, as the fixture's standing
  // condition (a directory that takes no new names, a record the system
  // holds where it is); planned faults come first.
  void alwaysFail(Verb verb, int error) { standing_.push_back({verb, error}); }
  // The verbs called so far, in order.
  [[nodiscard]] const std::vector<Verb>& calls() const { return calls_; }

  file_system::Result<file_system::Kind> lookUp(
      const std::string& name) override;
  file_system::Result<file_system::File> open(
      const std::string& name, file_system::Open how,
      file_system::Access access) override;
  file_system::Result<file_system::Status> status(
      const file_system::File& file) override;
  file_system::Result<bool> isStandardStream(
      const file_system::File& file) override;
  file_system::Result<file_system::Identity> identityOf(
      const std::string& name) override;
  file_system::Result<file_system::Directory> locate(
      file_system::File& file, const std::string& name) override;
  file_system::Directory workingDirectory() override;
  file_system::Result<bool> isAppendOnlyOrImmutable(
      const file_system::Directory& directory) override;
  int lock(file_system::File& file, bool wait) override;
  file_system::Result<file_system::File> createTemporary(
      file_system::Directory& directory, const std::string& name) override;
  file_system::Result<bool> keep(file_system::Protection what,
                                 const file_system::File& from,
                                 file_system::File& to) override;
  int restorePrivileges(const file_system::File& from,
                        file_system::File& to) override;
  int readAt(file_system::File& file, std::int64_t offset, char* data,
             std::size_t size) override;
  int writeAt(file_system::File& file, std::int64_t offset,
              std::string_view data) override;
  int setLength(file_system::File& file, std::int64_t length) override;
  int sync(file_system::File& file) override;
  file_system::Result<bool> reserve(file_system::File& file,
                                    std::int64_t length) override;
  file_system::Result<std::int64_t> freeBytes(
      const file_system::File& file) override;
  std::int64_t fileSizeLimit() override;
  file_system::Result<bool> exchange(file_system::Directory& directory,
                                     file_system::File& a,
                                     file_system::File& b) override;
  int rename(file_system::Directory& directory, file_system::File& from,
             file_system::File& over) override;
  int reopen(file_system::Directory& directory, file_system::File& file,
             file_system::Access access) override;
  file_system::Result<file_system::Identity> identityUnder(
      const file_system::Directory& directory,
      const file_system::File& file) override;
  int syncDirectory(file_system::Directory& directory) override;
  void startCleanup() override;
  void endCleanup() override;
  void blockSignals() override;
  void unblockSignals() override;
  void arm(const file_system::Directory& directory,
           const file_system::File& file) override;
  void disarm() override;
  int removeArmed() override;
  std::uint64_t temporaryNameSeed() override;
  [[nodiscard]] std::string_view lineEnd() const override;

 private:
  struct Standing {
    Verb verb;
    int error;
  };
  struct Also {
    int call;
    int error;
  };
  // Counts the call; ends the program here if so planned; returns the
  // error it is to fail with, or 0. `partWay` says whether a failure was
  // planned to come after half of a write.
  int step(Verb verb, bool* partWay = nullptr);

  file_system::FileSystem& real_;
  int call_ = 0;
  Fault fault_ = Fault::kNone;
  int error_ = 0;
  std::vector<Standing> standing_;
  std::vector<Also> also_;
  std::vector<Verb> calls_;
};

#endif  // TOURNAMASTER_FAULTY_FILE_SYSTEM_H_
