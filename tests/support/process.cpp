/*
 * Gives tests temporary folders, file access, free ports and child processes. A ChildProcess owns
 * a TempDir into which the forked child writes its stdout and stderr, and the parent reads them
 * back from there while it runs or after it ended. Running polls for the end and keeps the wait
 * status; Wait and WaitForOutput are loops around it, and RunProcess is a constructor and a Wait.
 * Once reaped_ is set, the pid is no longer signalled or waited for.
 */
#include "support/process.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvanta::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "orvanta-test-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs the string's own buffer.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

namespace {

// Sets or clears the immutable attribute; false where the file system or the
// user's rights do not allow it.
bool setImmutable(const fs::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok && ((flags & FS_IMMUTABLE_FL) != 0) != on) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool MakeReadOnly(const fs::path& file) {
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, ec);
  // Root normally passes this check whatever the mode says, so the access test, not the result of
  // the mode change, decides whether the attribute is needed.
  if (::access(file.c_str(), W_OK) != 0) return true;
  return setImmutable(file, true) && ::access(file.c_str(), W_OK) != 0;
}

void ClearReadOnly(const fs::path& file) {
  // The attribute goes first: an immutable file refuses a change of mode.
  if (::geteuid() == 0) setImmutable(file, false);
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add, ec);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write permission so that read-only fixtures can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The folder gets its rights back before increment tries to descend into it.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    if (::geteuid() == 0 && it->is_regular_file(ec)) setImmutable(it->path(), false);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

namespace {

pid_t spawn(const std::vector<std::string>& argv, const ProcessOptions& opts, const fs::path& out,
            const fs::path& err) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A process group of its own lets kill(-pid_) reach the child's own children too.
    setpgid(0, 0);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = open("/dev/null", O_RDONLY);
    dup2(n, 0);
    dup2(opts.stdout_fd >= 0 ? opts.stdout_fd : o, 1);
    dup2(e, 2);
    // _exit leaves the atexit handlers inherited from the test process, which are the parent's to
    // run, alone. 127 stands for a failed chdir and a failed execv alike.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
    // Removals come first, so a name in both lists ends up set.
    for (const auto& name : opts.unset_env) unsetenv(name.c_str());
    for (const auto& [k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

ProcessResult resultOf(int status) {
  ProcessResult r;
  // Only one of the two holds: exit(3) gives exit_code 3 and signal 0, SIGKILL gives exit_code -1
  // and signal 9.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  ChildProcess child(argv, opts);
  return child.Wait(opts.timeout);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  pid_ = spawn(argv, opts, dir_ / "stdout", dir_ / "stderr");
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    // The group does not exist until the child has run setpgid, so the pid is killed by itself as
    // well. waitpid then leaves no zombie, and dir_ is removed only after this body.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

std::string ChildProcess::Stdout() const { return ReadFile(dir_ / "stdout"); }
std::string ChildProcess::Stderr() const { return ReadFile(dir_ / "stderr"); }

bool ChildProcess::Running() {
  if (reaped_) return false;
  // Reaping happens once: the system may hand the pid to another process afterwards.
  if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos) return true;
    if (!Running()) {
      // The child may have written the text and ended after the search above, so its final output
      // is searched once more.
      return Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ChildProcess::Kill(int sig) {
  if (!reaped_) kill(pid_, sig);
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ProcessResult r = resultOf(status_);
  r.out = Stdout();
  r.err = Stderr();
  return r;
}

std::string ServerBinary() {
  if (const char* p = std::getenv("ORVANTA_BINARY")) return p;
  return ORVANTA_BINARY;
}

int FreePort() {
  // Below the system's range of ephemeral ports: those are handed to every
  // outgoing connection of every test running at the same time, so a port
  // taken from there may be some client's by the time the server binds it.
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const int first = 10000;
  // With low = 32768 the span is 22768, giving ports 10000 to 32767; a low of 10500 would give
  // 500, which is raised to 1000.
  const int span = std::max(low - first, 1000);
  // Starting from the pid spreads test processes that run side by side over different ports; the
  // atomic step does the same for threads of one process.
  static std::atomic<unsigned> counter{static_cast<unsigned>(::getpid()) * 7919u};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = first + static_cast<int>(counter.fetch_add(104729u) % static_cast<unsigned>(span));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);  // the server listens on every interface
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free TCP port");
}

}  // namespace orvanta::testing
