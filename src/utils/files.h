// File-system helpers for the content and archive folders and start-up.
// Stateless; safe from any thread.
#pragma once

#include <string>

#include "common/error.h"

namespace orvanta::utils {

// Creates `dir` and every missing parent with mode 0755 (before the umask).
// An existing folder is success. Fails with the system's reason, as
// "mkdir <path>: <reason>"; an empty `dir` fails ("mkdir : no such file or
// directory").
Status EnsureDir(const std::string& dir);

}  // namespace orvanta::utils
