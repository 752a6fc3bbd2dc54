#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

namespace bench {

template <typename T>
struct ChildResult {
  T value;
  long peak_kb;  // the child's peak resident memory
};

// Runs `work` in a child process, with KARVIK_NUM_THREADS set to `threads`
// unless empty (the pool reads it once per process), and returns what it
// returned through a pipe. Exits when the child fails.
template <typename T, typename Work>
ChildResult<T> run_in_child(const std::string& threads, Work&& work) {
  static_assert(std::is_trivially_copyable_v<T>, "the result crosses a pipe as bytes");
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t child = fork();
  if (child == 0) {
    if (!threads.empty()) setenv("KARVIK_NUM_THREADS", threads.c_str(), 1);
    const T value = work();
    if (write(fds[1], &value, sizeof value) != sizeof value) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  ChildResult<T> result{};
  const bool got = read(fds[0], &result.value, sizeof result.value) == sizeof result.value;
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "benchmark child failed\n");
    std::exit(1);
  }
  result.peak_kb = usage.ru_maxrss;
  return result;
}

// A program run to its end: its wall time and peak resident memory.
struct ProgramRun {
  bool succeeded = false;  // it started and exited with status 0
  double seconds = 0;
  long peak_kb = 0;
};

// Runs `argv` (the program first, found on the PATH when it has no slash)
// with its standard output and error sent to /dev/null.
inline ProgramRun run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(127);
    execvp(args[0], args.data());
    _exit(127);
  }
  ProgramRun run;
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peak_kb = usage.ru_maxrss;
  return run;
}

}  // namespace bench
