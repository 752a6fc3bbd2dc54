#pragma once

#include "io/error.hpp"

namespace las {

// The LAS/LAZ platform fails with the file layer's error type.
using Error = io::Error;

}  // namespace las
