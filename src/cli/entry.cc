#include "cli/entry.h"

#include <cstdio>

#include "cli/build_version.h"

namespace yot {

int main_entry(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("%s\n", kVersionText);
  return 0;
}

}  // namespace yot
