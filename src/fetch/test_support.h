// Helpers for the fetch layer's tests (test binaries only): a content store
// in a temporary directory and a look at what its blob area holds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/test_util.h"
#include "base/walk.h"
#include "store/cas.h"

namespace yot::fetch::testing {

// A store below a temporary directory, with a scratch area beside it.
struct StoreFixture {
  testing_util::TempDir tmp;
  Cas cas{tmp / "store/cas", tmp / "tree-cache"};

  // Every file below the blob directory, relative to it, sorted.
  std::vector<std::string> blob_files() const {
    std::vector<std::string> out;
    auto r = walk_sorted(cas.blob_dir(), [&](const WalkEntry& e) -> Result<WalkAction> {
      if (e.kind != EntryKind::kDir) out.emplace_back(e.rel);
      return WalkAction::kContinue;
    });
    (void)r;
    return out;
  }
};

}  // namespace yot::fetch::testing
