// Decoders that turn a compressed InputFile into a Source of plain bytes:
// one gzip member at a time (so several members can be taken one after
// another), bzip2, xz and Zstandard (each over the rest of the file,
// concatenated streams included).
//
// Every decoder reports input that ends inside a compressed stream as an
// error: only a complete stream reaches the clean end. A tar reader on top
// can then tell a tar that was cut short (its own, tolerated, end) from a
// damaged download.
#pragma once

#include <memory>

#include "archive/io.h"

namespace yot::archive {

// One gzip member read from the current position of `in`. open() reads and
// checks the member header; read() yields the member's data and, at its
// end, checks the trailer (CRC-32 and length) and leaves `in` just after it.
class GzipMember : public Source {
 public:
  explicit GzipMember(InputFile& in);
  ~GzipMember() override;
  GzipMember(const GzipMember&) = delete;
  GzipMember& operator=(const GzipMember&) = delete;

  // Errors: "invalid header", unexpected_end().
  Result<void> open();
  Result<size_t> read(char* buf, size_t n) override;

 private:
  struct State;
  InputFile& in_;
  std::unique_ptr<State> st_;
};

enum class Compression { kBzip2, kXz, kZstd };

// A decoder of the given kind over the rest of `in`.
std::unique_ptr<Source> open_decoder(Compression kind, InputFile& in);

}  // namespace yot::archive
