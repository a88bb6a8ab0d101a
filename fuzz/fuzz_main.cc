// One libFuzzer executable per target: YOT_FUZZ_TARGET names the entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The name is looked up once, on the first input, and later inputs reuse the pointer. A name
  // missing from targets() aborts at that point.
  static const yot::fuzz::Entry run = [] {
    for (const yot::fuzz::FuzzTarget& t : yot::fuzz::targets()) {
      if (t.name == YOT_FUZZ_TARGET) return t.run;
    }
    std::abort();
  }();
  run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
