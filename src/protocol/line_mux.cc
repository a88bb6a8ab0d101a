#include "protocol/line_mux.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

#include "base/mutex.h"
#include "base/thread.h"
#include "base/wait_group.h"
#include "protocol/line_reader.h"
#include "protocol/reply_text.h"
#include "protocol/unix_socket.h"

namespace yot {
namespace {

// Identifiers are decimal counters; a longer first field of an over-long
// line is not echoed back.
constexpr size_t kMaxIdBytes = 20;

// One served connection, shared by its reader and every request thread so
// that whichever finishes last frees it.
struct Conn {
  Conn(int fd_in, std::shared_ptr<const MuxHandler> handler_in)
      : fd(fd_in), handler(std::move(handler_in)) {}

  const int fd;
  const std::shared_ptr<const MuxHandler> handler;
  Mutex write_mu;     // held while one reply line is written, keeping lines whole
  WaitGroup running;  // requests read but not yet answered
};

struct Job {
  std::string id;
  std::string command;
  std::string payload;
  uint64_t arrival;
};

std::string error_line(std::string_view id, std::string_view message) {
  return fmt::format("{} ERR {}\n", id, escape_error_text(message));
}

void send_line(Conn& conn, std::string_view line) {
  MutexLock lock(conn.write_mu);
  // A lost reply shows on the other side as the connection ending.
  (void)send_all(conn.fd, line);
}

void answer(Conn& conn, const Job& job) {
  Result<std::string> reply = (*conn.handler)(job.id, job.command, job.payload, job.arrival);
  // A reply is one line: a line break in it (a file name in a glob's list)
  // would cut the list short or lose its last byte without a word.
  if (reply && reply->find_first_of("\r\n") != std::string::npos) {
    reply = Error(fmt::format("{}: reply holds a line break", job.command));
  }
  std::string line = reply ? fmt::format("{} OK {}\n", job.id, *reply) : "";
  if (line.size() > kMaxProtocolLineBytes + 1) {
    reply = Error(line_limit_error(fmt::format("{}: reply", job.command)));
  }
  if (!reply) line = error_line(job.id, reply.error().message());
  send_line(conn, line);
  conn.running.done();
}

}  // namespace

LineFields parse_line(std::string_view line) {
  LineFields f;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) {
    f.first = line;
    return f;
  }
  f.first = line.substr(0, sp);
  std::string_view after = line.substr(sp + 1);
  size_t sp2 = after.find(' ');
  if (sp2 == std::string_view::npos) {
    f.second = after;
    return f;
  }
  f.second = after.substr(0, sp2);
  f.rest = after.substr(sp2 + 1);
  return f;
}

Mux::Mux(MuxHandler handler) : handler_(std::make_shared<const MuxHandler>(std::move(handler))) {}

void Mux::serve(int fd) const {
  auto conn = std::make_shared<Conn>(fd, handler_);
  LineReader reader(fd);
  std::string_view line;
  LineReader::Status status;
  while ((status = reader.next(&line)) == LineReader::Status::kLine) {
    LineFields f = parse_line(line);
    // Numbered here, on the one thread that reads the connection, so that
    // the lines of one connection are numbered in the order they were sent.
    auto job = std::make_shared<const Job>(Job{std::string(f.first), std::string(f.second),
                                               std::string(f.rest), arrivals_->fetch_add(1)});
    conn->running.add();
    // Without a thread to spare the request is still answered, only not
    // in parallel with the next one: the lines after it stay unread until
    // it is done. That cannot stall it, as no request waits for another
    // line of its own connection.
    std::function<void()> task = [conn, job] { answer(*conn, *job); };
    if (!try_spawn_task(task)) task();
  }
  // The reader cannot find where an over-long line ends, so nothing after
  // it is read; its sender is told why, under the identifier it began with.
  if (status == LineReader::Status::kTooLong) {
    std::string_view id = parse_line(line).first;
    if (id.size() > kMaxIdBytes) id = "";
    send_line(*conn, error_line(id, line_limit_error("request line")));
  }
  conn->running.wait();
  ::close(fd);
}

}  // namespace yot
