#include "record/gauge.h"

#include <cstdlib>

void gaugeStrength(Character& player) {
  // One draw per statistic, in this order: the sequence a run produces is
  // part of the program's behaviour, so the order must not change.
  player.hp = std::rand() % 50 + 51;
  player.atk = std::rand() % 7 + 4;
  player.def = std::rand() % 7 + 4;
  player.spd = std::rand() % 7 + 4;
  player.luk = std::rand() % 6;
}
