#ifndef TOURNAMASTER_FAULTY_FILE_SYSTEM_H_
#define TOURNAMASTER_FAULTY_FILE_SYSTEM_H_

// For tests only, never linked into the program: a FileSystem that hands
// every call to the system's own and counts them, and at the call of the
// test's choosing fails it, or ends the program there. What the program
// has done by then stays done, as after a crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "file_system.h"

// Every verb that reaches the file system, once: its name as the table
// says it, its name, what it answers, and its parameters and arguments.
// The wrappers, the names and the enumeration below are all made from it,
// and the compiler holds it to the interface: a verb left out leaves the
// wrapper abstract, and one that differs overrides nothing.
// clang-format off
#define TOURNAMASTER_VERBS(VERB)                                              \
  VERB(OpenDirectory, openDirectory, Result<Directory>,                       \
       (const std::string& name, std::string& part), (name, part))            \
  VERB(Look, look, Result<File>,                                              \
       (Directory& directory, const std::string& part), (directory, part))    \
  VERB(Status, status, Result<Status>, (const File& file), (file))            \
  VERB(IsStandardStream, isStandardStream, Result<bool>,                      \
       (const File& file), (file))                                            \
  VERB(Reopen, reopen, int, (File& file, Access access), (file, access))      \
  VERB(Lock, lock, int, (File& file), (file))                                 \
  VERB(Create, create, Result<File>,                                          \
       (Directory& directory, const std::string& part), (directory, part))    \
  VERB(CreateThroughLink, createThroughLink, Result<File>,                    \
       (Directory& directory, const std::string& part, Access access),        \
       (directory, part, access))                                             \
  VERB(CreateTemporary, createTemporary, Result<File>,                        \
       (Directory& directory, const std::string& part), (directory, part))    \
  VERB(Remove, remove, int,                                                   \
       (Directory& directory, const std::string& part, File& file),           \
       (directory, part, file))                                               \
  VERB(EntryIdentity, entryIdentity, Result<Identity>,                        \
       (const Directory& directory, const std::string& part),                 \
       (directory, part))                                                     \
  VERB(NameIdentity, nameIdentity, Result<Identity>,                          \
       (const std::string& name), (name))                                     \
  VERB(Locate, locate, Result<Directory>,                                     \
       (const File& file, const Directory& foundIn, std::string& part),       \
       (file, foundIn, part))                                                 \
  VERB(IsAppendOnlyOrImmutable, isAppendOnlyOrImmutable, Result<bool>,        \
       (const Directory& directory), (directory))                             \
  VERB(Give, give, bool,                                                      \
       (Protection what, const File& from, File& to), (what, from, to))       \
  VERB(ReadAt, readAt, int,                                                   \
       (File& file, std::int64_t offset, char* data, std::size_t size),       \
       (file, offset, data, size))                                            \
  VERB(WriteAt, writeAt, int,                                                 \
       (File& file, std::int64_t offset, std::string_view data),              \
       (file, offset, data))                                                  \
  VERB(SetLength, setLength, int, (File& file, std::int64_t length),          \
       (file, length))                                                        \
  VERB(Sync, sync, int, (File& file), (file))                                 \
  VERB(Exchange, exchange, Result<bool>,                                      \
       (Directory& directory, const std::string& a, const std::string& b),    \
       (directory, a, b))                                                     \
  VERB(Rename, rename, int,                                                   \
       (Directory& directory, File& from, const std::string& fromPart,        \
        const std::string& toPart),                                           \
       (directory, from, fromPart, toPart))                                   \
  VERB(SyncDirectory, syncDirectory, int, (Directory& directory),             \
       (directory))
// clang-format on

// The calls that reach the file system, in the words of the table.
enum class Verb {
#define TOURNAMASTER_ENUMERATOR(Name, name, type, parameters, arguments) \
  k##Name,
  TOURNAMASTER_VERBS(TOURNAMASTER_ENUMERATOR)
#undef TOURNAMASTER_ENUMERATOR
};
const char* nameOf(Verb verb);

enum class Fault {
  kNone,
  kFail,         // the call does nothing and fails with `error`
  kFailPartWay,  // a write writes half its bytes, then fails with `error`
  kKill,         // the program ends before the call, as SIGKILL ends it
  kInterrupt,    // a signal that ends the program arrives before the call
  kElsewhere,    // a look at a name finds a file the save does not hold,
                 // as when another program has put one there
};

class FaultyFileSystem final : public file_system::FileSystem {
 public:
  // The interface's names, as the list spells them.
  using Access = file_system::Access;
  using Directory = file_system::Directory;
  using File = file_system::File;
  using Identity = file_system::Identity;
  using Protection = file_system::Protection;
  template <typename T>
  using Result = file_system::Result<T>;
  using Status = file_system::Status;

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

#define TOURNAMASTER_WRAPPER(Name, name, type, parameters, arguments) \
  type name parameters override;
  TOURNAMASTER_VERBS(TOURNAMASTER_WRAPPER)
#undef TOURNAMASTER_WRAPPER

  // What keeps no file changed is passed on uncounted.
  void release(File& file) override { real_.release(file); }
  std::int64_t fileSizeLimit() override { return real_.fileSizeLimit(); }
  void blockSignals() override { real_.blockSignals(); }
  void unblockSignals() override { real_.unblockSignals(); }
  std::uint64_t temporaryNameSeed() override {
    return real_.temporaryNameSeed();
  }
  [[nodiscard]] std::string_view lineEnd() const override {
    return real_.lineEnd();
  }

 private:
  struct Standing {
    Verb verb;
    int error;
  };
  struct Also {
    int call;
    int error;
  };
  struct Planned {
    int error = 0;           // the call fails with it, unless 0
    bool partWay = false;    // and a write writes half its bytes first
    bool elsewhere = false;  // a look finds another file
  };
  // Counts the call; ends the program here if so planned; says how the
  // call is to fail, if it is.
  Planned step(Verb verb);
  // What a failure part way leaves: half of a write, and of no other call.
  template <typename... Arguments>
  void doPartWay(Arguments&&... /*arguments*/) {}
  void doPartWay(file_system::File& file, std::int64_t offset,
                 std::string_view data);

  file_system::FileSystem& real_;
  int call_ = 0;
  Fault fault_ = Fault::kNone;
  int error_ = 0;
  std::vector<Standing> standing_;
  std::vector<Also> also_;
  std::vector<Verb> calls_;
};

#endif  // TOURNAMASTER_FAULTY_FILE_SYSTEM_H_
