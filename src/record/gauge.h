#ifndef TOURNAMASTER_RECORD_GAUGE_H_
#define TOURNAMASTER_RECORD_GAUGE_H_

#include "record/Character.h"

// Draws the five statistics from the C library's generator, which is never
// seeded, so every run draws the same sequence of sets.
void gaugeStrength(Character& player);

#endif  // TOURNAMASTER_RECORD_GAUGE_H_
