// The handlers of the user commands, one family per source file as they
// are built (build/test/run, query/var, fetch, ar/unar, serve, snapshot,
// rcache). Each takes the words after the command word and returns the exit
// status; fatal errors end the process.
#pragma once

#include <string>
#include <vector>

namespace yot {

int cmd_build(const std::vector<std::string>& args);
int cmd_test(const std::vector<std::string>& args);
int cmd_run(const std::vector<std::string>& args);
int cmd_query(const std::vector<std::string>& args);
int cmd_var(const std::vector<std::string>& args);
int cmd_fetch(const std::vector<std::string>& args);
int cmd_ar(const std::vector<std::string>& args);
int cmd_unar(const std::vector<std::string>& args);
int cmd_serve(const std::vector<std::string>& args);
int cmd_snapshot(const std::vector<std::string>& args);
int cmd_cache(const std::vector<std::string>& args);
int cmd_gc(const std::vector<std::string>& args);
// `yot query store`, which reads the store rather than a target's records.
int query_store(const std::vector<std::string>& args);

}  // namespace yot
