#include <iostream>

#include "dialogue.h"
#include "platform.h"

int main() {
  prepareStandardStreams();
  runRegistration(std::cin, std::cout);
  return 0;
}
