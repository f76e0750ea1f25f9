#ifndef TOURNAMASTER_RECORD_CHARACTER_H_
#define TOURNAMASTER_RECORD_CHARACTER_H_

#include <string>

// The fighter being registered. A plain record: the dialogue fills it, the
// record file stores it, and nothing checks the ranges of its numbers.
struct Character {
  std::string name;
  int hp = 0;
  int atk = 0;
  int def = 0;
  int spd = 0;
  int luk = 0;
  int wins = 0;
};

#endif  // TOURNAMASTER_RECORD_CHARACTER_H_
