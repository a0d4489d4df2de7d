// Test helpers: temporary folders and child processes whose output is
// captured in files, so tests can run the real binary and read what it wrote.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::testing {

// A fresh folder under the system's temp folder, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);
// Makes `file` unwritable for this process: mode 0444, and for root, who
// ignores modes, the immutable attribute (TempDir clears it again). False
// when neither binds, for instance for root on a file system without the
// attribute; the caller then skips.
bool MakeReadOnly(const std::filesystem::path& file);
// Undoes MakeReadOnly: the immutable attribute cleared, the owner's write bit back.
void ClearReadOnly(const std::filesystem::path& file);
void WriteFile(const std::filesystem::path& p, const std::string& content);

struct ProcessOptions {
  std::filesystem::path cwd;                                 // empty: the test's own
  std::vector<std::pair<std::string, std::string>> env;      // set on top of the inherited ones
  std::vector<std::string> unset_env;                        // removed from the inherited ones
  std::chrono::milliseconds timeout{60000};                  // RunProcess kills the child after it
  int stdout_fd = -1;                                        // >= 0: the child's stdout instead of a file
};

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out, err;
};

// Runs argv[0] (a path) with the arguments and waits for it to end.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// A child that runs in the background; its stdout and stderr go to files.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until stdout or stderr contains `text`; false on timeout or when the child ended first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Kill(int sig);
  // Waits for the child to end and returns its result.
  ProcessResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool Running();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// The path of the built server binary.
std::string ServerBinary();
// A TCP port that was free on every interface a moment ago, outside the
// range the system hands to outgoing connections.
int FreePort();

}  // namespace orvanta::testing
