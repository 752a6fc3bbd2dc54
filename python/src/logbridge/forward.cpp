/*
 * Forwards the logging facade's records into Python's logging. The RecordQueue singleton installs
 * the facade sink on first use and buffers records from any thread under its mutex. A thread
 * holding the GIL drains them with wait or take and passes them to emit. For each record, emit
 * looks up the target's Python logger, checks isEnabledFor, and passes makeRecord's result, which
 * carries the C++ file and line, to handle. follow_logger_level asks the same loggers which levels
 * are enabled to set the facade's maximum level.
 */
#include "logbridge/forward.hpp"

#include <array>
#include <utility>

#include "binding/ref.hpp"
#include "log_targets.hpp"

namespace logbridge {
namespace {

using binding::Ref;
using karvik_core::log_targets::python_logger_name;

// Maps facade levels onto Python's numbers (ERROR 40 down to DEBUG 10), with Trace at 5 below
// DEBUG; Off falls through to 100, above CRITICAL's 50.
int python_level(logging::Level level) {
  switch (level) {
    case logging::Level::Error: return 40;
    case logging::Level::Warn: return 30;
    case logging::Level::Info: return 20;
    case logging::Level::Debug: return 10;
    case logging::Level::Trace: return 5;
    case logging::Level::Off: break;
  }
  return 100;
}

Ref get_logger(const std::string& name) {
  Ref module(PyImport_ImportModule("logging"));
  if (!module) return Ref();
  // "s#" passes the length explicitly instead of relying on NUL termination.
  return Ref(PyObject_CallMethod(module.get(), "getLogger", "s#", name.data(), static_cast<Py_ssize_t>(name.size())));
}

// -1 with an exception set when the logger cannot be asked.
int enabled_for(PyObject* logger, int level) {
  Ref answer(PyObject_CallMethod(logger, "isEnabledFor", "i", level));
  // PyObject_IsTrue also returns -1 on failure, so callers only ever see 1, 0 or -1.
  return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// logger.handle(logger.makeRecord(...)) when the logger is enabled for the
// level; the record keeps the C++ source location of the statement.
bool emit_one(const QueuedRecord& record) {
  Ref logger = get_logger(python_logger_name(record.target));
  if (!logger) return false;
  const int level = python_level(record.level);
  const int enabled = enabled_for(logger.get(), level);
  // A disabled logger (0) counts as success with nothing emitted; -1 fails with the exception left
  // set.
  if (enabled <= 0) return enabled == 0;
  Ref name(PyObject_GetAttrString(logger.get(), "name"));
  if (!name) return false;
  // The message goes in as msg with args None, so getMessage applies no %-formatting to it.
  Ref entry(PyObject_CallMethod(logger.get(), "makeRecord", "Ois#Is#OO", name.get(), level, record.file.c_str(),
                                static_cast<Py_ssize_t>(record.file.size()), record.line, record.message.data(),
                                static_cast<Py_ssize_t>(record.message.size()), Py_None, Py_None));
  if (!entry) return false;
  Ref handled(PyObject_CallMethod(logger.get(), "handle", "O", entry.get()));
  return static_cast<bool>(handled);
}

}  // namespace

bool follow_logger_level(std::string_view target) {
  Ref logger = get_logger(python_logger_name(target));
  if (!logger) return false;
  // Most detailed first, so the first enabled level wins: with WARNING (30) effective, Trace,
  // Debug and Info fail and Warn becomes the maximum.
  static constexpr std::array kMostDetailedFirst = {logging::Level::Trace, logging::Level::Debug, logging::Level::Info,
                                                    logging::Level::Warn, logging::Level::Error};
  for (logging::Level level : kMostDetailedFirst) {
    const int enabled = enabled_for(logger.get(), python_level(level));
    if (enabled < 0) return false;
    if (enabled == 1) {
      logging::set_max_level(level);
      return true;
    }
  }
  logging::set_max_level(logging::Level::Off);
  return true;
}

bool emit(const std::vector<QueuedRecord>& records) {
  for (const QueuedRecord& record : records) {
    // Stops at the first failure; the rest of the batch is dropped.
    if (!emit_one(record)) return false;
  }
  return true;
}

bool emit_queued() { return emit(RecordQueue::global().take()); }

RecordQueue& RecordQueue::global() {
  static RecordQueue* queue = new RecordQueue;  // never destroyed: pool threads may log during exit
  return *queue;
}

RecordQueue::RecordQueue() {
  // Capturing this is sound because the only instance, made in global(), is never destroyed.
  logging::set_sink([this](const logging::Record& record) { push(record); });
}

void RecordQueue::push(const logging::Record& record) {
  // Copies into owned strings before taking the lock; a null file becomes empty.
  QueuedRecord queued{record.level, std::string(record.target), std::string(record.message),
                      record.file ? record.file : "", record.line};
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(queued));
  changed_.notify_all();
}

std::vector<QueuedRecord> RecordQueue::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(records_, {});
}

std::optional<std::vector<QueuedRecord>> RecordQueue::wait(const bool& done,
                                                           std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // finish sets done under this same mutex, so the predicate reads it consistently.
  changed_.wait_until(lock, deadline, [&] { return done || !records_.empty(); });
  // Records pushed before finish are still returned; a timeout with none returns an empty vector.
  if (done && records_.empty()) return std::nullopt;
  return std::exchange(records_, {});
}

void RecordQueue::finish(bool& done) {
  std::lock_guard lock(mutex_);
  done = true;
  changed_.notify_all();
}

}  // namespace logbridge
