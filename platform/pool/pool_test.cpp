/*
 * Tests for the pool header: ordered_map's index order, window bound and early stop; OrderedTasks
 * run inline on workers and dropping a slot that could not be queued; how KARVIK_NUM_THREADS and
 * the affinity mask set the size, with its warnings; and the pool's behaviour after fork and under
 * a tight address-space limit. Tests that change processor affinity, resource limits or fork a
 * busy process do that work in a forked child and report through its exit status, since gtest
 * assertions made there never reach the parent.
 */
#include "pool/pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace pool {
namespace {

TEST(OrderedMap, ResultsArriveInIndexOrderWhateverTheCompletionOrder) {
  std::mt19937 rng(7);
  std::vector<int> delays(64);
  // The fixed seed gives the same delays of 0 to 2999 microseconds on every run, so later indices
  // often finish before earlier ones.
  for (int& d : delays) d = static_cast<int>(rng() % 3000);
  std::vector<std::size_t> seen;
  ordered_map<std::size_t>(
      delays.size(), 8,
      [&](std::size_t i) {
        std::this_thread::sleep_for(std::chrono::microseconds(delays[i]));
        return i * 10;
      },
      [&](std::size_t i, std::size_t value) {
        EXPECT_EQ(value, i * 10);
        seen.push_back(i);
        return true;
      });
  ASSERT_EQ(seen.size(), delays.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
}

TEST(OrderedMap, NeverRunsMoreThanTheWindowAhead) {
  std::atomic<std::size_t> started{0};
  std::size_t max_ahead = 0;
  ordered_map<int>(
      100, 3,
      [&](std::size_t) {
        started.fetch_add(1);
        return 0;
      },
      [&](std::size_t i, int) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // a slow consumer
        // Tasks started minus those consumed so far: for example, consuming i = 5 with 9 started
        // gives 3 ahead. fill() runs after take() and before consume, so up to the window may have
        // started beyond the one being consumed.
        max_ahead = std::max(max_ahead, started.load() - (i + 1));  // started beyond the one consumed
        return true;
      });
  EXPECT_LE(max_ahead, 3u);
  EXPECT_EQ(started.load(), 100u);
}

TEST(OrderedMap, StopsEarlyAndRethrowsTaskExceptions) {
  std::atomic<int> ran{0};
  int consumed = 0;
  ordered_map<int>(
      1000, 4,
      [&](std::size_t i) {
        ran.fetch_add(1);
        return static_cast<int>(i);
      },
      [&](std::size_t i, int) {
        ++consumed;
        // True for i = 0 and 1, false at i = 2: exactly three are consumed, and at most the window
        // of four was started beyond them.
        return i < 2;
      });
  EXPECT_EQ(consumed, 3);
  EXPECT_LE(ran.load(), 3 + 4);

  EXPECT_THROW(ordered_map<int>(
                   10, 2,
                   [](std::size_t i) -> int {
                     // The exception is stored in the task's slot and rethrown by take() in
                     // ordered_map; the OrderedTasks destructor then waits for the tasks still
                     // running.
                     if (i == 5) throw std::runtime_error("boom");
                     return 0;
                   },
                   [](std::size_t, int) { return true; }),
               std::runtime_error);
}

// Tasks that start and wait for tasks of their own, on every worker at once,
// finish: those started from a worker run on it.
TEST(OrderedTasks, TasksStartedFromWorkersRunThereInsteadOfWaitingForThem) {
  const std::size_t workers = ThreadPool::global().size();
  std::vector<std::size_t> sums;
  ordered_map<std::size_t>(
      4 * workers, 2 * workers,
      [](std::size_t i) {
        OrderedTasks<std::size_t> inner;
        for (std::size_t j = 0; j < 3; ++j) inner.start([i, j] { return i * 10 + j; });
        std::size_t sum = 0;
        while (!inner.empty()) sum += inner.take();
        return sum;
      },
      [&](std::size_t, std::size_t sum) {
        sums.push_back(sum);
        return true;
      });
  ASSERT_EQ(sums.size(), 4 * workers);
  for (std::size_t i = 0; i < sums.size(); ++i) EXPECT_EQ(sums[i], 30 * i + 3);
}

TEST(ThreadPool, DefaultSizeFromEnvironmentOrAffinity) {
  setenv("KARVIK_NUM_THREADS", "3", 1);
  EXPECT_EQ(ThreadPool::default_size(), 3u);
  // An empty or sign-carrying value is refused like any non-digit, so the size falls back to the
  // processors in the affinity mask.
  for (const char* bad : {"0", "-2", "two", "4x", ""}) {
    setenv("KARVIK_NUM_THREADS", bad, 1);
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(ThreadPool::default_size(), static_cast<std::size_t>(CPU_COUNT(&set))) << bad;
  }
  unsetenv("KARVIK_NUM_THREADS");

  // The affinity mask, not the machine's processor count.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child pins itself to processor 0, so default_size() must report 1.
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof one, &one);
    _exit(ThreadPool::default_size() == 1 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ThreadPool, SizeFromTheSettingWithinFourThreadsAProcessor) {
  // Expected texts for 6 processors, where the cap is 4 × 6 = 24.
  const std::string refused =
      " is not a positive integer; using 6 threads, as many as the processors this process may use";
  const std::string lowered =
      " is more than 4 threads a processor; using 24 threads, 4 for each processor this process may use";
  const struct {
    const char* setting;
    std::size_t threads;
    std::string warning;
  } cases[] = {
      {nullptr, 6, ""},
      {"1", 1, ""},
      {"3", 3, ""},
      {"024", 24, ""},
      {"25", 24, "KARVIK_NUM_THREADS=\"25\"" + lowered},
      {"100000", 24, "KARVIK_NUM_THREADS=\"100000\"" + lowered},
      {"99999999999999999999999999", 24, "KARVIK_NUM_THREADS=\"99999999999999999999999999\"" + lowered},
      {"0", 6, "KARVIK_NUM_THREADS=\"0\"" + refused},
      {"-3", 6, "KARVIK_NUM_THREADS=\"-3\"" + refused},
      {"+3", 6, "KARVIK_NUM_THREADS=\"+3\"" + refused},
      {"abc", 6, "KARVIK_NUM_THREADS=\"abc\"" + refused},
      {"4x", 6, "KARVIK_NUM_THREADS=\"4x\"" + refused},
      {" 4", 6, "KARVIK_NUM_THREADS=\" 4\"" + refused},
      {"", 6, "KARVIK_NUM_THREADS=\"\"" + refused},
      {"2\n\xff\"", 6, "KARVIK_NUM_THREADS=\"2\\x0a\\xff\\x22\"" + refused},
  };
  // "024" keeps its leading zero and equals the cap, so it is not lowered; the 26-digit value
  // saturates at cap + 1 = 25 instead of overflowing.
  for (const auto& c : cases) {
    const PoolSize size = pool_size(c.setting, 6);
    EXPECT_EQ(size.threads, c.threads) << (c.setting ? c.setting : "(unset)");
    EXPECT_EQ(size.warning, c.warning);
  }
  // On one processor the cap is 4, so 5 is lowered.
  EXPECT_EQ(pool_size("5", 1).threads, 4u);
}

// The pool is started with default_size(): its warning is a log record.
TEST(ThreadPool, DefaultSizeWarnsThroughTheLog) {
  std::vector<std::string> records;
  // Warn must pass the level filter for the record to reach the sink; both are restored before the
  // checks.
  logging::set_max_level(logging::Level::Warn);
  logging::set_sink([&](const logging::Record& record) {
    EXPECT_EQ(record.level, logging::Level::Warn);
    EXPECT_EQ(record.target, "karvik::pool");
    records.emplace_back(record.message);
  });
  setenv("KARVIK_NUM_THREADS", "many", 1);
  const std::size_t size = ThreadPool::default_size();
  unsetenv("KARVIK_NUM_THREADS");
  logging::set_sink({});
  logging::set_max_level(logging::Level::Off);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], "KARVIK_NUM_THREADS=\"many\" is not a positive integer; using " + std::to_string(size) +
                            " threads, as many as the processors this process may use");
}

// A task whose move throws, as allocating its place in the pool's queue may.
struct UnqueueableTask {
  UnqueueableTask() = default;
  UnqueueableTask(const UnqueueableTask&) = default;
  // Moving the task into the std::function that submit() queues throws, as a failed allocation
  // would.
  UnqueueableTask(UnqueueableTask&&) { throw std::bad_alloc(); }
  int operator()() const { return 1; }
};

TEST(OrderedTasks, ATaskThatCannotBeQueuedIsNotWaitedFor) {
  signal(SIGALRM, SIG_DFL);
  // If start() left the unfilled slot behind, the OrderedTasks destructor would wait forever; the
  // alarm ends the process instead.
  alarm(20);  // waiting for a task that never runs ends the test here
  {
    OrderedTasks<int> tasks;
    const UnqueueableTask task;
    EXPECT_THROW(tasks.start(task), std::bad_alloc);
    EXPECT_TRUE(tasks.empty());
    // The failed start left no slot, so the next task's result is the first taken.
    tasks.start([] { return 2; });
    EXPECT_EQ(tasks.take(), 2);
  }
  alarm(0);
}

// Sum of 0 to n−1, that is n(n−1)/2: 4950 for 100 and 499500 for 1000.
int sum_on_pool(std::size_t n) {
  int sum = 0;
  ordered_map<int>(
      n, 4, [](std::size_t i) { return static_cast<int>(i); },
      [&](std::size_t, int v) {
        sum += v;
        return true;
      });
  return sum;
}

// What runs the tests when it is not the machine itself (qemu-user for the ARM build).
const char* test_emulator() { return std::getenv("KARVIK_TEST_EMULATOR"); }

TEST(ThreadPool, ForkedChildGetsAFreshPool) {
  if (const char* emulator = test_emulator()) {
    GTEST_SKIP() << emulator << " fails an assertion of its own when a process forks while other threads run";
  }
#if defined(__SANITIZE_ADDRESS__)
  // GCC 12's ASan allocator is not fork-safe: a lock that a parent thread holds
  // while allocating stays locked in the child and hangs any allocation there.
  GTEST_SKIP() << "ASan's allocator cannot follow a fork of a busy process";
#endif
  EXPECT_EQ(sum_on_pool(100), 4950);  // the parent's pool is running
  // Keep the parent's workers busy while forking, so a lock may be held.
  std::atomic<bool> stop{false};
  // Keeps the parent's workers taking tasks during fork(), so the child may inherit a held mutex;
  // its atfork handler must replace the pool and its creation mutex.
  std::thread busy([&] {
    while (!stop) sum_on_pool(50);
  });
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A child stuck on an inherited lock is killed by SIGALRM, which the parent sees as not
    // WIFEXITED.
    alarm(20);  // a hang ends the child with SIGALRM
    _exit(sum_on_pool(1000) == 499500 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  stop = true;
  busy.join();
  ASSERT_TRUE(WIFEXITED(status)) << "child hung or crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's own pool keeps working after the fork.
  EXPECT_EQ(sum_on_pool(100), 4950);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // sanitizers reserve more than the limit
TEST(ThreadPool, StartsWhatThreadsItCanOrThrows) {
  if (const char* emulator = test_emulator()) {
    GTEST_SKIP() << "RLIMIT_AS bounds " << emulator << "'s own address space, not the emulated process's";
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for a few thread stacks at most.
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    // The current mapped size plus 20 MiB leaves room for only a few thread stacks.
    limit.rlim_cur = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (20u << 20);
    setrlimit(RLIMIT_AS, &limit);
    // Either the pool starts fewer than 64 workers and still runs tasks, or it starts none and
    // global() throws system_error; both pass. With fewer than 16 processors, 64 is lowered below
    // 64 anyway.
    setenv("KARVIK_NUM_THREADS", "64", 1);
    try {
      const std::size_t size = ThreadPool::global().size();
      _exit(size >= 1 && size < 64 && sum_on_pool(100) == 4950 ? 0 : 1);
    } catch (const std::system_error&) {
      _exit(0);
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the child crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace pool
