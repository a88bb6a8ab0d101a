#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace yot {
namespace {

size_t current_stack_size() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

TEST(ThreadTest, RunsWithRequestedStack) {
  size_t seen = 0;
  {
    auto t = spawn_thread([&] { seen = current_stack_size(); });
    ASSERT_TRUE(t) << t.error().message();
    t->join();
    EXPECT_FALSE(t->joinable());
  }
  EXPECT_EQ(seen, kDefaultThreadStack);

  auto big = spawn_thread([&] { seen = current_stack_size(); }, 1 << 20);
  ASSERT_TRUE(big);
  big->join();
  EXPECT_EQ(seen, size_t{1} << 20);

  // Tiny requests are raised to the system minimum, odd ones to whole pages.
  auto tiny = spawn_thread([&] { seen = current_stack_size(); }, 1);
  ASSERT_TRUE(tiny);
  tiny->join();
  EXPECT_GE(seen, static_cast<size_t>(PTHREAD_STACK_MIN));
}

TEST(ThreadTest, DestructorJoins) {
  std::atomic<int> done{0};
  {
    std::vector<Thread> threads;
    for (int i = 0; i < 50; ++i) {
      auto t = spawn_thread([&] { done.fetch_add(1); });
      ASSERT_TRUE(t);
      threads.push_back(std::move(*t));
    }
  }
  EXPECT_EQ(done.load(), 50);
}

TEST(ThreadTest, MoveAssignJoinsPrevious) {
  std::atomic<int> done{0};
  auto a = spawn_thread([&] { done.fetch_add(1); });
  auto b = spawn_thread([&] { done.fetch_add(10); });
  ASSERT_TRUE(a && b);
  Thread t = std::move(*a);
  EXPECT_FALSE(a->joinable());
  t = std::move(*b);  // joins the first before taking the second
  EXPECT_GE(done.load(), 1);
  t.join();
  EXPECT_EQ(done.load(), 11);
}

TEST(ThreadTest, Detached) {
  Mutex mu;
  CondVar cv;
  bool ran = false;
  ASSERT_TRUE(spawn_detached_thread([&] {
    MutexLock lock(mu);
    ran = true;
    cv.notify_all();
  }));
  MutexLock lock(mu);
  while (!ran) cv.wait(mu);
  EXPECT_TRUE(ran);

  // The detached thread may outlive this test: it owns what it touches.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto t = spawn_thread([flag] { *flag = true; });
  ASSERT_TRUE(t);
  t->detach();
  EXPECT_FALSE(t->joinable());
}

// Detached tasks are never queued: each starts at once, even when all the
// others wait for it. And one after the other they run on few threads.
TEST(ThreadTest, DetachedTasksStartAtOnceAndReuseThreads) {
  Mutex mu;
  CondVar cv;
  constexpr int kTogether = 50;
  int started = 0;
  int finished = 0;
  for (int i = 0; i < kTogether; ++i) {
    ASSERT_TRUE(spawn_detached_thread([&] {
      MutexLock lock(mu);
      ++started;
      cv.notify_all();
      while (started != kTogether) cv.wait(mu);
      ++finished;
      cv.notify_all();
    }));
  }
  {
    MutexLock lock(mu);
    while (finished != kTogether) cv.wait(mu);
  }

  std::set<pthread_t> threads;
  for (int i = 0; i < 200; ++i) {
    bool done = false;
    ASSERT_TRUE(spawn_detached_thread([&] {
      MutexLock lock(mu);
      threads.insert(pthread_self());
      done = true;
      cv.notify_all();
    }));
    MutexLock lock(mu);
    while (!done) cv.wait(mu);
  }
  EXPECT_LT(threads.size(), 100u);
}

// Past the limit a task is left to its caller, whole; once a running one
// has finished, the next gets a thread again.
TEST(ThreadTest, TasksBeyondTheLimitStayWithTheCaller) {
  set_task_thread_limit(2);
  Mutex mu;
  CondVar cv;
  bool release = false;
  int done = 0;
  auto blocking = [&] {
    MutexLock lock(mu);
    while (!release) cv.wait(mu);
    ++done;
    cv.notify_all();
  };
  for (int i = 0; i < 2; ++i) {
    std::function<void()> task = blocking;
    ASSERT_TRUE(try_spawn_task(task));
  }
  bool ran_inline = false;
  std::function<void()> third = [&] { ran_inline = true; };
  EXPECT_FALSE(try_spawn_task(third));
  ASSERT_TRUE(third);
  third();
  EXPECT_TRUE(ran_inline);

  {
    MutexLock lock(mu);
    release = true;
    cv.notify_all();
    while (done != 2) cv.wait(mu);
  }
  // The two count themselves off just after they finish.
  bool spawned = false;
  for (int i = 0; i < 1000 && !spawned; ++i) {
    std::function<void()> task = [] {};
    spawned = try_spawn_task(task);
    if (!spawned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(spawned);
  set_task_thread_limit(0);
  EXPECT_GE(task_thread_limit(), 16);
  EXPECT_LE(task_thread_limit(), 4096);
}

// Every index is visited exactly once, whatever the cut; a range below
// one part stays on the calling thread.
TEST(ThreadTest, ForEachPartCoversTheRangeOnce) {
  for (size_t n : {0, 1, 255, 256, 257, 1000, 4099}) {
    std::vector<std::atomic<int>> seen(n);
    for_each_part(n, 256, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
    });
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << n << " " << i;
  }
  const pthread_t caller = pthread_self();
  bool on_caller = false;
  for_each_part(100, 256,
                [&](size_t, size_t) { on_caller = pthread_equal(pthread_self(), caller); });
  EXPECT_TRUE(on_caller);
}

// Every index once, each by a worker made for it; no more workers than
// CPUs (nor than indices), and a single index on the calling thread.
TEST(ThreadTest, ForEachIndexHandsOutEveryIndexOnce) {
  const size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  for (size_t n : {0, 1, 2, 3, 100}) {
    std::vector<std::atomic<int>> seen(n);
    std::atomic<size_t> workers{0};
    for_each_index(n, [&]() -> std::function<void(size_t)> {
      workers.fetch_add(1);
      return [&](size_t i) { seen[i].fetch_add(1); };
    });
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << n << " " << i;
    EXPECT_LE(workers.load(), std::max<size_t>(1, std::min(n, cpus))) << n;
  }
  const pthread_t caller = pthread_self();
  bool on_caller = false;
  for_each_index(1, [&]() -> std::function<void(size_t)> {
    return [&](size_t) { on_caller = pthread_equal(pthread_self(), caller); };
  });
  EXPECT_TRUE(on_caller);
}

TEST(ThreadTest, InheritsSignalMask) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  bool blocked = false;
  auto t = spawn_thread([&] {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    blocked = sigismember(&now, SIGUSR1) == 1;
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(t);
  t->join();
  EXPECT_TRUE(blocked);
}

}  // namespace
}  // namespace yot
