#include <iostream>
#include <string_view>

#include "dialogue.h"
#include "platform.h"
#include "standard_streams.h"

int main() {
  prepareProcess();
  runRegistration(standardInput(), standardOutput());
  closeStandardOutput();
  return 0;
}
