/*
 * Backs InterruptGuard with one process-wide atomic that the signal handler sets and
 * signal_received reads. Construction clears it and installs the handler for SIGINT, SIGTERM and
 * SIGHUP, saving the previous handlers; destruction puts them back.
 */
#include "interrupt.hpp"

#include <atomic>

namespace karvik_cli {
namespace {

std::atomic<int> received{0};
// The handler does nothing but store an int, which is allowed in a signal handler only for a
// lock-free atomic.
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void note(int signal) { received.store(signal, std::memory_order_relaxed); }

}  // namespace

InterruptGuard::InterruptGuard() {
  // Clears a signal noted under an earlier guard, so each guarded command starts from 0.
  received.store(0);
  struct sigaction action {};
  action.sa_handler = note;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;  // the second signal takes its default course
  sigaction(SIGINT, &action, &previous_int_);
  sigaction(SIGTERM, &action, &previous_term_);
  sigaction(SIGHUP, &action, &previous_hup_);
}

InterruptGuard::~InterruptGuard() {
  sigaction(SIGINT, &previous_int_, nullptr);
  sigaction(SIGTERM, &previous_term_, nullptr);
  sigaction(SIGHUP, &previous_hup_, nullptr);
}

int InterruptGuard::signal_received() { return received.load(std::memory_order_relaxed); }

}  // namespace karvik_cli
