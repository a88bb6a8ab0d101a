#include "base/temp_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/path.h"
#include "base/test_util.h"

namespace yot {
namespace {

using testing_util::ScopedEnv;

TEST(TempNameTest, TemplateCarriesTheKindAndTheProcessId) {
  ScopedEnv env("TMPDIR", "/scratch");
  std::string tmpl = temp_template("git-fetch");
  EXPECT_EQ(tmpl, "/scratch/yot-git-fetch-" + std::to_string(::getpid()) + "-XXXXXX");
  // What mkdtemp makes of it names this process.
  std::string made = path::base(tmpl);
  made.replace(made.size() - 6, 6, "a1B2c3");
  EXPECT_EQ(temp_name_owner(made), ::getpid());
}

TEST(TempNameTest, OwnerIsReadFromTemplateNamesOnly) {
  struct Case {
    std::string_view name;
    std::optional<pid_t> owner;
  } cases[] = {
      {"yot-snapshot-4242-Ab9xYz", 4242},
      {"yot-run-out-7-abcdef", 7},
      {"yot-git-fetch-123456789-000000", 123456789},
      {"yot-bin-1-zzzzzz", 1},
      {"yot-snapshot-Ab9xYz", std::nullopt},       // no process id: made before ids
      {"yot-test-abc123", std::nullopt},           // a test's directory
      {"yot-4242-Ab9xYz", std::nullopt},           // no kind
      {"yot-snapshot-4242-Ab9xY", std::nullopt},   // five random letters
      {"yot-snapshot-4242-Ab9x.z", std::nullopt},  // not a letter or digit
      {"yot-snapshot-04242-Ab9xYz", std::nullopt},
      {"yot-snapshot-42x-Ab9xYz", std::nullopt},
      {"yot-4242-0123456789ab.sock", std::nullopt},  // a session socket
      {"other-snapshot-4242-Ab9xYz", std::nullopt},
      {"yot--4242-Ab9xYz", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(temp_name_owner(c.name), c.owner) << c.name;
}

}  // namespace
}  // namespace yot
