#ifndef TOURNAMASTER_TEXT_LIMITS_H_
#define TOURNAMASTER_TEXT_LIMITS_H_

#include <cstddef>

// The most that one read of the console keeps of a line or a word, so that
// memory stays flat whatever the input. No name on a stats sheet needs to
// be longer, and no system takes a longer file name: one cut here is
// refused by the system as too long.
constexpr std::size_t kLongestKeptText = std::size_t{64} * 1024;

#endif  // TOURNAMASTER_TEXT_LIMITS_H_
