/*
 * Draws many sets of statistics and checks the ranges, and that the name and wins stay untouched.
 */
#include "record/gauge.h"

#include <gtest/gtest.h>

TEST(GaugeStrength, StaysInItsRangesAndReachesTheEdges) {
  Character player;
  player.name = "Rook";
  player.wins = 3;
  bool sawLuckZero = false;
  bool sawLuckFive = false;
  bool sawLowestHp = false;
  // Enough rounds to meet the edges: `rand() % 50 + 51` gives 51 about once in 50 draws, so about
  // 100 times here.
  for (int round = 0; round < 5000; ++round) {
    gaugeStrength(player);
    ASSERT_GE(player.hp, 51);
    ASSERT_LE(player.hp, 100);
    for (const int stat : {player.atk, player.def, player.spd}) {
      ASSERT_GE(stat, 4);
      ASSERT_LE(stat, 10);
    }
    ASSERT_GE(player.luk, 0);
    ASSERT_LE(player.luk, 5);
    sawLuckZero |= player.luk == 0;
    sawLuckFive |= player.luk == 5;
    sawLowestHp |= player.hp == 51;
  }
  EXPECT_TRUE(sawLuckZero);
  EXPECT_TRUE(sawLuckFive);
  EXPECT_TRUE(sawLowestHp);
  EXPECT_EQ(player.name, "Rook");
  EXPECT_EQ(player.wins, 3);
}
