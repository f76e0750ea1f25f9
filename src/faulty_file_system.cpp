/*
 * Stands between a save and the real file system so that a test can make one chosen call go wrong.
 * Each wrapper stamped out from the verb table first asks `step` what is planned, then passes the
 * call on, swaps its answer, or fails it in the shape its return type needs. The count of calls is
 * shared by all verbs, so a planned number refers to the whole sequence, failed calls included.
 */
#include "faulty_file_system.h"

#include <algorithm>

#include "test_support.h"

namespace fs = file_system;

namespace {

// What a call answers when it fails with `error`.
template <typename T>
struct Failed;
template <>
struct Failed<int> {
  static int with(int error) { return error; }
};
template <>
struct Failed<bool> {
  static bool with(int /*error*/) { return false; }
};
// The value beside the error is a default one, so a caller must look at the error first.
template <typename T>
struct Failed<fs::Result<T>> {
  static fs::Result<T> with(int error) { return {error, T{}}; }
};

// What a call answers where it finds another file: a look at a name, an
// identity no file the save holds has. Any other call answers as it does.
template <typename T>
T elsewhere(T answer) {
  return answer;
}
// The real answer is dropped even if it was an error: the look succeeds, with an identity of all
// one bits.
template <>
fs::Result<fs::Identity> elsewhere(fs::Result<fs::Identity> /*answer*/) {
  return {0, {~std::uint64_t{0}, ~std::uint64_t{0}}};
}

}  // namespace

const char* nameOf(Verb verb) {
  switch (verb) {
#define TOURNAMASTER_NAME(Name, name, type, parameters, arguments) \
  case Verb::k##Name:                                              \
    return #name;
    TOURNAMASTER_VERBS(TOURNAMASTER_NAME)
#undef TOURNAMASTER_NAME
  }
  return "?";
}

FaultyFileSystem::Planned FaultyFileSystem::step(Verb verb) {
  calls_.push_back(verb);
  // The call is already recorded, so the first is 1 and the default `call_` of 0 matches none.
  if (static_cast<int>(calls_.size()) == call_) {
    switch (fault_) {
      case Fault::kNone:
        break;
      case Fault::kFail:
        return {error_, false, false};
      case Fault::kFailPartWay:
        return {error_, true, false};
      case Fault::kElsewhere:
        return {0, false, true};
      case Fault::kKill:
        endAsKilled();
      // If the program is still running after the signal, the call may yet fail by the lists
      // below.
      case Fault::kInterrupt:
        static_cast<void>(interrupt());
        break;
    }
  }
  const int count = static_cast<int>(calls_.size());
  const auto also =
      std::find_if(also_.begin(), also_.end(),
                   [count](const Also& each) { return each.call == count; });
  if (also != also_.end()) {
    return {also->error, false, false};
  }
  // Of two entries for one verb, the first added wins.
  const auto standing =
      std::find_if(standing_.begin(), standing_.end(),
                   [verb](const Standing& each) { return each.verb == verb; });
  return {standing != standing_.end() ? standing->error : 0, false, false};
}

void FaultyFileSystem::doPartWay(fs::File& file, std::int64_t offset,
                                 std::string_view data) {
  // Five bytes leave two. The result is dropped, since the caller gets the planned error anyway.
  static_cast<void>(
      real_.writeAt(file, offset, data.substr(0, data.size() / 2)));
}

// The interface's names, as the list spells them.
using fs::Directory;
using fs::File;
using fs::Identity;
using fs::Result;
using fs::Status;

// `elsewhere` is tested first because it comes with error 0, which would otherwise pass as a plain
// call. A failure planned with error 0 likewise goes through to the real system.
#define TOURNAMASTER_WRAPPER(Name, name, type, parameters, arguments) \
  type FaultyFileSystem::name parameters {                            \
    const Planned planned = step(Verb::k##Name);                      \
    if (planned.elsewhere) {                                          \
      return elsewhere(real_.name arguments);                         \
    }                                                                 \
    if (planned.error == 0) {                                         \
      return real_.name arguments;                                    \
    }                                                                 \
    if (planned.partWay) {                                            \
      doPartWay arguments;                                            \
    }                                                                 \
    return Failed<type>::with(planned.error);                         \
  }
TOURNAMASTER_VERBS(TOURNAMASTER_WRAPPER)
#undef TOURNAMASTER_WRAPPER
