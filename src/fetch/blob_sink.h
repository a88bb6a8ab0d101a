// Streaming downloads into the content store's blob area.
//
// A download is written to a temporary file in the blob directory while it
// is hashed, in the one pass over its bytes; only at the end, when its hash
// is known, is it placed at its blob path. Nothing is ever held whole in
// memory. The temporary file is anonymous where the file system allows it
// (O_TMPFILE), so even a killed process leaves nothing behind; elsewhere it
// is named "fetch-<random>.tmp.<n>.<pid>" and removed on every way out
// (and, should the process be killed, by the store's sweep). Placement
// links the finished file at the blob path in one step, so a blob path
// never shows a partial file, and an existing blob (another download of the
// same bytes) is kept.
//
// Hashing costs about as much CPU as receiving and writing together, so once
// a download fills its first write buffer, full buffers are hashed on a
// second thread while the next one fills; a small download is hashed
// inline at the end and never starts a thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "store/atomic_fs.h"
#include "store/cas.h"
#include "store/hash.h"

namespace yot::fetch {

class BlobSink {
 public:
  // Creates the blob directory if needed and opens the temporary file.
  // `anonymous` false forces a named temporary file (for tests of that
  // path).
  static Result<BlobSink> create(const Cas& cas, bool anonymous = true);

  BlobSink(BlobSink&& other) noexcept;
  BlobSink& operator=(BlobSink&&) = delete;
  BlobSink(const BlobSink&) = delete;
  BlobSink& operator=(const BlobSink&) = delete;
  // Discards an uncommitted download: closes and removes the temporary file.
  ~BlobSink();

  // Writes and hashes the next bytes (buffered). Errors: "write <path>: ...".
  Result<void> write(std::string_view data);
  // Finishes the download: flushes, places the blob and returns its hash.
  // The sink is used up whatever the outcome.
  Result<std::string> commit();

  // The temporary file's name while it has one ("" when anonymous).
  const std::string& tmp_path() const { return tmp_path_; }

 private:
  class HashWorker;

  BlobSink(const Cas& cas, int fd, std::string tmp_path, std::string shown);
  // Writes the buffer to the file and hands it to the hashing thread
  // (starting it for a full buffer); at the end (`last`) a download that
  // never filled a buffer is hashed here instead.
  Result<void> flush(bool last);
  // The hash of everything written, once the last flush is done.
  std::string finish_hash();
  void discard();

  const Cas* cas_;
  UniqueFd fd_;
  std::string tmp_path_;                // empty for an anonymous file
  std::string shown_;                   // how errors name the file
  Hasher hasher_;                       // used when no worker was started
  std::unique_ptr<HashWorker> worker_;  // hashes full buffers in order
  std::string buf_;
};

// Copies the stream into the store and returns the hash of its bytes (the
// whole stream is stored, whatever it turns out to be). The stream's errors
// and the store's are returned unchanged.
Result<std::string> store_stream(const Cas& cas, const Reader& reader);

}  // namespace yot::fetch
