// The wire side of one running recipe.
//
// For every recipe it starts, the engine serves a Session on a fresh
// Unix-domain socket, whose path the recipe finds in YOT_SOCK. Each
// recipe-side command (`yot need`, `yot src`, ...) is a short-lived process
// that connects, sends one or more request lines and exits. The session
// looks every command up in the recipe command table and hands it, with
// its payload, to a CommandHandler: the engine's record of the run, which
// answers it. The session itself knows nothing of builds or records.
//
// Threads. One thread accepts connections; each connection is served on a
// thread of its own, and each request line runs on yet another (line_mux),
// so a recipe that needs ten targets at once gets ten builds in parallel.
// Every one of these threads holds a shared reference to the session, and
// the session one to its handler, so both live until the last of them has
// finished.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/wait_group.h"
#include "protocol/line_mux.h"
#include "protocol/recipe_commands.h"

namespace yot {

// Answers the commands of one recipe.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // Answers one command with its raw payload: the reply payload, or an
  // error whose text becomes the error reply. Called from many connection
  // threads at once; implementations must be safe for that. `arrival`
  // numbers the commands in the order the session received them (see
  // MuxHandler): a record kept in order follows it.
  virtual Result<std::string> handle(const RecipeCommand& command, std::string_view payload,
                                     uint64_t arrival) = 0;
};

// A served session: where it listens and how to stop listening.
struct SessionSocket {
  std::string path;
  // Closes the listener (ending the accept loop) and removes the socket
  // file; connections already accepted are served until their recipe side
  // closes them. Safe to call more than once and from any thread; the
  // last copy of it to be destroyed stops the listener if nobody did.
  std::function<void()> stop;
};

// Removes the socket files of every session this process serves, for an
// exit that will not run their stop functions (an interrupt).
void remove_session_sockets();

// The process whose session a socket file in temp_dir() belongs to, from
// its name; absent for any other name.
std::optional<pid_t> session_socket_owner(std::string_view name);

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `request_key` names the socket; `handler` must be non-null.
  static std::shared_ptr<Session> create(std::string request_key,
                                         std::shared_ptr<CommandHandler> handler);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Listens at "$TMPDIR/yot-<pid>-<hash>.sock" ("/tmp" when TMPDIR is unset
  // or empty; <hash> is the first 12 digits of the hash of the request's
  // key), after removing whatever file is there, and starts accepting
  // connections on a thread of its own. A listen failure is returned
  // unchanged and nothing keeps running. Call at most once.
  Result<SessionSocket> serve();

  // Answers one request line; the handler serve() gives the line protocol.
  // A command the table does not serve fails with "unknown command: <it>";
  // the identifier is not used. Thread-safe.
  Result<std::string> dispatch(std::string_view id, std::string_view command,
                               std::string_view payload, uint64_t arrival);

  // Waits until every connection of this session has been served to its
  // end. For callers that must know no connection thread is still at work.
  void wait_idle();

 private:
  Session(std::string request_key, std::shared_ptr<CommandHandler> handler);

  void accept_loop(int listen_fd);

  const std::string request_key_;
  const std::shared_ptr<CommandHandler> handler_;
  const Mux mux_;

  WaitGroup threads_;  // connection threads running
};

}  // namespace yot
