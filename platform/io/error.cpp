/*
 * Builds errors from errno values and tells failures of the whole system from failures of one
 * file.
 */
#include "io/error.hpp"

#include <cerrno>

namespace io {

Error Error::from_errno(int err, const std::string& path) {
  std::error_code code(err, std::generic_category());
  return Error(code, code.message() + ": " + path);
}

bool Error::is_system_failure() const {
  // Only generic-category codes can count.
  if (io_.category() != std::generic_category()) return false;
  switch (io_.value()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EIO:
      return true;
    default:
      return false;
  }
}

}  // namespace io
