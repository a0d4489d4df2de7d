// File-system helpers for the content and archive folders and start-up.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace orvanta::utils {

// "op path: reason" for a failed system call, with the system's reason for
// `err` in lower case: "open keys.json: no such file or directory".
Error SystemError(std::string_view op, std::string_view path, int err);

// The whole content of a file. Fails with SystemError's "open …" or "read …".
Result<std::string> ReadFile(const std::string& path);

// Creates `dir` and every missing parent with mode 0755 (before the umask).
// An existing folder is success. Fails with the system's reason, as
// "mkdir <path>: <reason>"; an empty `dir` fails ("mkdir : no such file or
// directory").
Status EnsureDir(const std::string& dir);

}  // namespace orvanta::utils
