#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <csignal>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>

namespace karvik_cli {

// While it lives, the first SIGINT (Ctrl-C), SIGTERM or SIGHUP is only noted,
// for the running command to stop at its next check; a second one ends the
// process as it would without the guard.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // The signal that arrived, or 0.
  static int signal_received();

 private:
  struct sigaction previous_int_ {}, previous_term_ {}, previous_hup_ {};
};

// The exit status of a command stopped by `signal`, as the shell reports one killed by it.
inline int exit_status_for(int signal) { return 128 + signal; }

// Runs work(stop_token) on a thread of its own while this thread, about ten
// times a second, requests the stop once InterruptGuard has noted a signal
// and calls watch(); returns what work returned, or throws again here what it
// threw (no memory, no thread). Should this thread throw, the worker's
// destruction requests the stop and waits for it.
template <typename Work, typename Watch>
std::invoke_result_t<Work&, std::stop_token> run_watched(Work&& work, Watch&& watch) {
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<std::invoke_result_t<Work&, std::stop_token>> result;
  std::exception_ptr failure;
  std::jthread worker([&](std::stop_token stop) {
    try {
      auto outcome = work(stop);
      std::lock_guard lock(mutex);
      result.emplace(std::move(outcome));
    } catch (...) {
      std::lock_guard lock(mutex);
      failure = std::current_exception();
    }
    finished.notify_one();
  });
  {
    std::unique_lock lock(mutex);
    while (!finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return result || failure; })) {
      if (InterruptGuard::signal_received() != 0) worker.request_stop();
      lock.unlock();
      watch();
      lock.lock();
    }
  }
  worker.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace karvik_cli
