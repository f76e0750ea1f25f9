#ifndef TOURNAMASTER_TEXT_LIMITS_H_
#define TOURNAMASTER_TEXT_LIMITS_H_

#include <cstddef>

// The most that one read of the console keeps of a line or a word, so that
// memory stays flat whatever the input. No name on a stats sheet needs to
// be longer. A file name this long may have been cut, and is refused as
// too long: by POSIX systems themselves, and by the Windows verbs, since
// Windows takes names of more bytes than this.
constexpr std::size_t kLongestKeptText = std::size_t{64} * 1024;

#endif  // TOURNAMASTER_TEXT_LIMITS_H_
