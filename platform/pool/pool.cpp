#include "pool/pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "log/log.hpp"

namespace pool {
namespace {

ThreadPool* g_pool = nullptr;
std::once_flag g_atfork_once;
std::mutex g_create_mutex;
thread_local bool t_on_worker = false;

// In a forked child the pool's threads do not exist and its mutex may be held
// by one of them: forget it (leaked on purpose) and start afresh on next use.
void forget_pool_in_child() {
  g_pool = nullptr;
  new (&g_create_mutex) std::mutex;
}

// The processors in the CPU affinity mask, else those of the machine.
std::size_t usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

// The setting in quotes, bytes other than printable ASCII as \xNN, so that
// any value makes a readable line of valid UTF-8.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out + "\"";
}

}  // namespace

PoolSize pool_size(const char* setting, std::size_t processors) {
  if (setting == nullptr) return {processors, {}};
  const std::string_view text(setting);
  const std::size_t most = kMaxThreadsPerProcessor * processors;
  // Digits only; past `most` the value stops growing, so that no setting overflows.
  bool digits = !text.empty();
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      digits = false;
    } else {
      value = std::min(value * 10 + static_cast<std::size_t>(c - '0'), most + 1);
    }
  }
  const std::string setting_text = "KARVIK_NUM_THREADS=" + quoted(text);
  if (!digits || value == 0) {
    return {processors, setting_text + " is not a positive integer; using " + std::to_string(processors) +
                            " threads, as many as the processors this process may use"};
  }
  if (value > most) {
    const std::string per_processor = std::to_string(kMaxThreadsPerProcessor);
    return {most, setting_text + " is more than " + per_processor + " threads a processor; using " +
                      std::to_string(most) + " threads, " + per_processor + " for each processor this process may use"};
  }
  return {value, {}};
}

ThreadPool& ThreadPool::global() {
  std::call_once(g_atfork_once, [] { pthread_atfork(nullptr, nullptr, forget_pool_in_child); });
  std::lock_guard lock(g_create_mutex);
  if (g_pool == nullptr) g_pool = new ThreadPool(default_size());
  return *g_pool;
}

std::size_t ThreadPool::default_size() {
  const PoolSize size = pool_size(std::getenv("KARVIK_NUM_THREADS"), usable_processors());
  if (!size.warning.empty()) KARVIK_LOG(logging::Level::Warn, "karvik::pool", size.warning);
  return size.threads;
}

// Starts as many of the threads as the system allows. Without any, the pool
// cannot work: that throws, and since no thread holds `this`, nothing dangles.
ThreadPool::ThreadPool(std::size_t threads) : threads_(0) {
  for (; threads_ < threads; ++threads_) {
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error& error) {
      if (threads_ == 0) throw std::system_error(error.code(), "cannot start a worker thread");
      break;
    } catch (const std::bad_alloc&) {
      // Started workers wait on this pool's members, which a throw would destroy under them.
      if (threads_ == 0) throw;
      break;
    }
  }
}

void ThreadPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

bool ThreadPool::on_worker_thread() { return t_on_worker; }

void ThreadPool::work() {
  t_on_worker = true;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return head_ < queue_.size(); });
      task = std::move(queue_[head_++]);
      if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
      }
    }
    task();
  }
}

}  // namespace pool
