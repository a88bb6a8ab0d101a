// The configuration contexts each target was served with in one build.
//
// Requests that differ only in their contexts share one key, one in-flight
// build and one out link. When both are reached in one build, which of them
// is built first, and whether the second finds the first's output still in
// place, is the machine's timing. The ledger makes the outcome a matter of
// the records alone: a second context is refused whenever a value that a
// result of the other one read resolves differently in it, whichever
// finished first, whether they overlapped or not.
//
// Thread safety: all methods may be called from any number of threads.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "engine/build_result.h"
#include "model/request.h"

namespace yot {

class ServedContexts {
 public:
  // Before `req` is built: an error when another context served for its
  // key read a value that resolves differently under `req`'s context.
  Result<void> check(const Request& req, const ConfigMap& defaults) const;

  // Notes that `result` was served for `req`: an error when it conflicts
  // with another context served for the key, in either direction.
  Result<void> add(const Request& req, const BuildResult& result, const ConfigMap& defaults);

  // Starts a new build: forgets every context served.
  void clear();

 private:
  struct Served {
    Request request;
    std::vector<ConfigDep> configs;  // every value its result read, below it too
  };
  mutable Mutex mu_;
  std::map<std::string, std::vector<Served>> served_ GUARDED_BY(mu_);  // by request key
};

}  // namespace yot
