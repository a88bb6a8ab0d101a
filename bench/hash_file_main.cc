// yot_hash_file FILE...: prints "<hash>  <file>" for each file, like
// `b2sum -l 256`, using the store's hash_file. Used by hash_vs_b2sum.sh.
#include <cstdio>

#include "store/hash.h"

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    auto h = yot::hash_file(argv[i]);
    if (!h) {
      std::fprintf(stderr, "yot_hash_file: %s\n", h.error().message().c_str());
      status = 1;
      continue;
    }
    std::printf("%s  %s\n", h->c_str(), argv[i]);
  }
  return status;
}
