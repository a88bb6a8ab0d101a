// Decoding on a second thread. Extraction alternates between decompressing
// and writing files; a ReadAhead runs the decoder on its own thread, a few
// large chunks ahead of the reader, so both proceed at once on a machine
// with more than one core.
#pragma once

#include <memory>

#include "archive/io.h"

namespace yot::archive {

class ReadAhead : public Source {
 public:
  // Reads `inner` on a new thread. `inner` must outlive this object and is
  // not touched by anyone else until this object is gone (the destructor
  // stops and joins the thread). When no thread can be started, reads go
  // straight to `inner`.
  explicit ReadAhead(Source& inner);
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The inner stream's bytes, its end and its first error, in order.
  Result<size_t> read(char* buf, size_t n) override;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace yot::archive
