#ifndef TOURNAMASTER_TEXT_LIMITS_H_
#define TOURNAMASTER_TEXT_LIMITS_H_

#include <cstddef>

// The most that one read of the console keeps of a line or a word, so that
// memory stays flat whatever the input. No system takes a longer file
// name, and no name on a stats sheet needs to be longer; a file name this
// long may have been cut, so the save refuses it rather than save under a
// name the user never confirmed.
constexpr std::size_t kLongestKeptText = std::size_t{64} * 1024;

#endif  // TOURNAMASTER_TEXT_LIMITS_H_
