// A loopback HTTP server for tests (test binaries only): a real server on
// 127.0.0.1 and a port of its own, running on a thread until the object goes
// away. Routes cover what a download must cope with: plain files, redirects,
// missing files, slow bodies and connections dropped mid-body.
//
//   /files/<name>          the bytes set with put(name, ...), else 404
//   /redirect/<n>/<name>   n redirects (302), then /files/<name>
//   /slow/<name>           the file in 64 KiB pieces, 20 ms apart
//   /chunked/<name>        the file without an announced length
//   /drop/<name>           announces the file's length, sends half, closes
//   /status/<code>[/...]   that status with a short body
//   PUT /files/<name>      stores the body: 201 for a new file, 204 for a
//                          replaced one; PUT /status/<code>[/...] answers that
//   PUT /flaky/<name>      503 while fail_puts(n) has failures left, then
//                          stores like PUT /files/<name>; GET serves it
//   /hang[/...]            never answers (until the server stops)
//   /trickle[/...]         answers 200 with a 1 MiB length, then sends one
//                          byte every 100 ms (until the client gives up or
//                          the server stops)
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace yot::testing_util {

class TestHttpServer {
 public:
  TestHttpServer() {
    // One request per connection: stopping the server then never waits out
    // a client's idle keep-alive connection.
    server_.set_keep_alive_max_count(1);
    server_.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = file(req.matches[1]);
      if (!body) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      res.set_content(*body, "application/octet-stream");
    });
    server_.Get(R"(/redirect/(\d+)/(.+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      std::string name = req.matches[2];
      res.set_redirect(n <= 1 ? "/files/" + name
                              : "/redirect/" + std::to_string(n - 1) + "/" + name);
    });
    server_.Get(R"(/slow/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = file(req.matches[1]);
      if (!body) {
        res.status = 404;
        return;
      }
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 size_t n = std::min<size_t>(length, 64 * 1024);
                                 return sink.write(body->data() + offset, n);
                               });
    });
    server_.Get(R"(/chunked/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = file(req.matches[1]);
      if (!body) {
        res.status = 404;
        return;
      }
      res.set_chunked_content_provider("application/octet-stream",
                                       [body](size_t offset, httplib::DataSink& sink) {
                                         if (offset < body->size()) {
                                           sink.write(body->data() + offset, body->size() - offset);
                                         } else {
                                           sink.done();
                                         }
                                         return true;
                                       });
    });
    server_.Get(R"(/drop/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = file(req.matches[1]);
      if (!body) {
        res.status = 404;
        return;
      }
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;  // closes the connection
                                 return sink.write(body->data(), body->size() / 2);
                               });
    });
    server_.Get(R"(/status/(\d+)(/.*)?)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("status body", "text/plain");
    });
    auto store = [this](const httplib::Request& req, httplib::Response& res) {
      MutexLock lock(mu_);
      last_authorization_ = req.get_header_value("Authorization");
      auto [it, added] =
          files_.insert_or_assign(req.matches[1], std::make_shared<const std::string>(req.body));
      res.status = added ? 201 : 204;
    };
    server_.Put(R"(/files/(.+))", store);
    server_.Put(R"(/flaky/(.+))",
                [this, store](const httplib::Request& req, httplib::Response& res) {
                  {
                    MutexLock lock(mu_);
                    if (failures_left_ > 0) {
                      --failures_left_;
                      res.status = 503;
                      return;
                    }
                  }
                  store(req, res);
                });
    server_.Get(R"(/flaky/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = file(req.matches[1]);
      if (!body) {
        res.status = 404;
        return;
      }
      res.set_content(*body, "application/octet-stream");
    });
    server_.Put(R"(/status/(\d+)(/.*)?)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("status body", "text/plain");
    });
    server_.Get(R"(/hang(/.*)?)", [this](const httplib::Request&, httplib::Response& res) {
      MutexLock lock(mu_);
      while (!stopping_) stopping_cv_.wait(mu_);
      res.status = 503;
    });
    server_.Get(R"(/trickle(/.*)?)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1 << 20, "application/octet-stream",
                               [this](size_t, size_t, httplib::DataSink& sink) {
                                 MutexLock lock(mu_);
                                 if (!stopping_) {
                                   stopping_cv_.wait_for(mu_, std::chrono::milliseconds(100));
                                 }
                                 if (stopping_) return false;
                                 lock.unlock();
                                 return sink.write("x", 1);
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) ADD_FAILURE() << "test HTTP server: bind failed";
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing before the loop runs, so wait for it.
    while (port_ > 0 && !server_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~TestHttpServer() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Serves `content` as /files/<name> (and through the other routes).
  void put(const std::string& name, std::string content) {
    MutexLock lock(mu_);
    files_[name] = std::make_shared<const std::string>(std::move(content));
  }

  // Forgets every file whose name starts with `prefix`.
  void erase_prefix(const std::string& prefix) {
    MutexLock lock(mu_);
    std::erase_if(files_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
  }

  // The next `n` uploads to /flaky/ are answered 503.
  void fail_puts(int n) {
    MutexLock lock(mu_);
    failures_left_ = n;
  }
  // The Authorization header of the last upload stored.
  std::string last_authorization() {
    MutexLock lock(mu_);
    return last_authorization_;
  }

  // The bytes stored as /files/<name>, if any.
  std::optional<std::string> stored(const std::string& name) {
    auto f = file(name);
    if (!f) return std::nullopt;
    return *f;
  }

  // "http://127.0.0.1:<port><path>".
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

 private:
  std::shared_ptr<const std::string> file(const std::string& name) {
    MutexLock lock(mu_);
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : it->second;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> files_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  int failures_left_ GUARDED_BY(mu_) = 0;
  std::string last_authorization_ GUARDED_BY(mu_);
  CondVar stopping_cv_;
};

}  // namespace yot::testing_util
