// How far the HTTP transfers of one operation have come: the bytes moved
// and the bytes announced, summed over every transfer that reports to one
// meter, from any number of threads. Transfers only add, with one relaxed
// atomic add per piece of a body, so a meter costs a download nothing
// worth measuring; whoever shows progress reads the counts when it likes.
#pragma once

#include <atomic>
#include <cstdint>

namespace yot::net {

struct TransferMeter {
  // Body bytes received (GET) or handed to the library (PUT) so far.
  std::atomic<uint64_t> done{0};
  // The lengths of those bodies, added as each one starts: a response's
  // announced length, an upload's own.
  std::atomic<uint64_t> total{0};
  // Bodies that started without an announced length; while there are any,
  // `total` is not the whole.
  std::atomic<uint64_t> open_ended{0};
};

}  // namespace yot::net
