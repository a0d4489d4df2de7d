#include "support/wait.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace orvanta::testing {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

pid_t CurrentThreadID() { return ::gettid(); }

bool ThreadBlocked(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream statFile(task + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The state follows the command name, which may itself hold ") ".
  size_t end = stat.rfind(") ");
  if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'S') return false;
  std::ifstream wchanFile(task + "/wchan");
  std::string wchan;
  std::getline(wchanFile, wchan);
  // Kernels that hide the wait channel show "0": the sleep alone then counts.
  return wchan.empty() || wchan == "0" || wchan.find("futex") != std::string::npos;
}

}  // namespace orvanta::testing
