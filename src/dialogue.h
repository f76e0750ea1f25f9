#ifndef TOURNAMASTER_DIALOGUE_H_
#define TOURNAMASTER_DIALOGUE_H_

#include <istream>
#include <ostream>

// Registers one fighter: the whole conversation from the greeting to the
// close's pause, on the given streams.
void runRegistration(std::istream& in, std::ostream& out);

#endif  // TOURNAMASTER_DIALOGUE_H_
