// Replays the checked-in fuzz corpus: every file of fuzz/corpus/<name>/
// goes to the entry of that name, so inputs that once crashed a reader
// (and the seeds that reach deep into it) are checked in every test run.
#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "base/path.h"
#include "base/walk.h"
#include "targets.h"

namespace yot::fuzz {
namespace {

class ReplayTest : public testing::TestWithParam<FuzzTarget> {};

TEST_P(ReplayTest, CorpusFilesRunToTheEnd) {
  std::string dir = path::join(YOT_FUZZ_CORPUS, GetParam().name);
  auto names = list_dir_sorted(dir);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_FALSE(names->empty()) << dir << " has no seed";
  for (const std::string& name : *names) {
    auto data = read_file(path::join(dir, name));
    ASSERT_TRUE(data) << data.error().message();
    SCOPED_TRACE(name);
    GetParam().run(*data);
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, ReplayTest, testing::ValuesIn(targets()),
                         [](const testing::TestParamInfo<FuzzTarget>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace yot::fuzz
