// The scheduler with 10,000 enabled bots.
//
// Idle: the time Start takes (next to the bare read of the same rows, measured
// in the same run), the memory each scheduled bot holds (heap in use and
// resident size), and the timer thread's CPU time over an idle stretch, next
// to a thread that merely wakes once a second over the same stretch (the cost
// a polling timer would pay at the least).
//
//   build/test/scheduler_bench [bots] [idle-seconds]      (10000 and 20 by default)
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "db/db.h"
#include "scheduler/scheduler.h"

namespace {

using namespace orvanta;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The system clock moved by a fixed amount, so that the benchmark can place
// "now" anywhere in the hour while time still passes at its real rate.
class ShiftedClock final : public scheduler::Clock {
 public:
  explicit ShiftedClock(std::chrono::system_clock::duration shift) : shift_(shift) {}
  TimePoint Now() const override { return std::chrono::system_clock::now() + shift_; }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) override {
    if (deadline == TimePoint::max()) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, deadline - shift_);
    }
  }

 private:
  std::chrono::system_clock::duration shift_;
};

// The shift that puts the local clock at minute `minute`, second `second` of the current hour.
std::chrono::seconds shiftTo(int minute, int second) {
  time_t now = time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  return std::chrono::seconds((minute - lt.tm_min) * 60 + (second - lt.tm_sec));
}

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t heapInUse() { return mallinfo2().uordblks; }

// CPU time of this process's thread named `name`, from its schedstat (nanoseconds).
std::optional<uint64_t> threadCPU(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream stat(task.path() / "schedstat");
    uint64_t ns = 0;
    stat >> ns;
    return ns;
  }
  return std::nullopt;
}

uint64_t selfThreadCPU() {
  struct timespec ts {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void insertBots(db::DB& database, int n, int64_t interval) {
  auto tx = database.Begin();
  if (!tx) std::abort();
  for (int i = 0; i < n; ++i) {
    std::string pubkey = fmt::format("{:064x}", i + 1);
    auto bot = tx->Exec(
        "INSERT INTO bots (pubkey, encrypted_privkey, name, display_name, bio, nip05, zap_address, "
        "profile_picture, banner, owner_pubkey) VALUES (?, ?, ?, ?, '', '', '', '', '', ?)",
        {pubkey, std::string(144, 'e'), fmt::format("bench bot {}", i), fmt::format("Bench Bot {}", i),
         std::string(64, 'a')});
    if (!bot) std::abort();
    int64_t id = bot->LastInsertID;
    if (!tx->Exec("INSERT INTO post_config (bot_id, hashtags, interval_minutes, post_template, enabled) "
                  "VALUES (?, '[\"nature\",\"photo\"]', ?, '', 1)",
                  {id, interval})) {
      std::abort();
    }
    if (!tx->Exec("INSERT INTO media_config (bot_id, primary_service, fallback_service, nip94_server_url, "
                  "blossom_server_url) VALUES (?, 'nip94', 'blossom', '', '')",
                  {id})) {
      std::abort();
    }
  }
  if (!tx->Commit()) std::abort();
}

void idleBenchmark(const fs::path& dir, int bots, int idleSeconds) {
  std::ostringstream logs;
  Logger logger(logs);
  auto database = std::move(*db::DB::New((dir / "idle.db").string()));
  if (!database->Initialize()) std::abort();
  insertBots(*database, bots, 60);

  // Reference: the bare read of the rows that Start reads.
  auto readStart = SteadyClock::now();
  auto rows = database->Query(
      "SELECT b.*, pc.*, mc.* FROM bots b JOIN post_config pc ON b.id = pc.bot_id JOIN media_config mc ON b.id = "
      "mc.bot_id WHERE pc.enabled = 1");
  size_t read = 0;
  for (const auto& row : *rows) read += db::ScanBotWithSettings(row).has_value();
  auto readTime = SteadyClock::now() - readStart;
  rows = db::Rows();
  if (read != static_cast<size_t>(bots)) std::abort();

  // Hourly bots at minute 10 of the hour: nothing fires for fifty minutes.
  ShiftedClock clock(shiftTo(10, 0));
  std::atomic<int> fired{0};
  malloc_trim(0);
  size_t heapBefore = heapInUse(), rssBefore = residentBytes();
  auto s = scheduler::Scheduler::New(*database, logger, (dir / "content").string(), (dir / "archive").string(),
                                     [&](const scheduler::BotJob&) { ++fired; }, {.MaxConcurrentRuns = 32, .clock = &clock});
  auto startStart = SteadyClock::now();
  if (!s->Start()) std::abort();
  auto startTime = SteadyClock::now() - startStart;
  malloc_trim(0);
  size_t heapAfter = heapInUse(), rssAfter = residentBytes();
  if (s->timer().Entries().size() != static_cast<size_t>(bots)) std::abort();

  std::printf("scheduled bots                 %d\n", bots);
  std::printf("Start                          %.1f ms (reading the rows alone: %.1f ms, ratio %.2f)\n", ms(startTime),
              ms(readTime), ms(startTime) / ms(readTime));
  std::printf("heap in use per bot            %.0f bytes (goal <= 4096)\n",
              static_cast<double>(heapAfter - heapBefore) / bots);
  std::printf("resident memory per bot        %.0f bytes\n",
              static_cast<double>(static_cast<ssize_t>(rssAfter) - static_cast<ssize_t>(rssBefore)) / bots);

  // Idle: the timer thread against a thread that wakes once a second and
  // finds the earliest of the bots' next firings, as a polling timer would.
  std::vector<std::chrono::system_clock::time_point> nexts;
  for (const auto& e : s->timer().Entries()) nexts.push_back(e.Next);
  auto timerBefore = threadCPU("orvanta-timer");
  if (!timerBefore) std::abort();
  std::atomic<uint64_t> pollCPU{0};
  std::thread poller([&] {
    uint64_t begin = selfThreadCPU();
    auto earliest = std::chrono::system_clock::time_point::max();
    for (int i = 0; i < idleSeconds; ++i) {
      std::this_thread::sleep_for(1s);
      for (auto t : nexts) earliest = std::min(earliest, t);
    }
    if (earliest == std::chrono::system_clock::time_point::min()) std::abort();
    pollCPU = selfThreadCPU() - begin;
  });
  poller.join();
  uint64_t timerCPU = *threadCPU("orvanta-timer") - *timerBefore;
  double scale = 60.0 / idleSeconds;
  std::printf("timer CPU over %d idle s        %.3f ms (x%.0f for 60 s: %.3f ms; goal < 10 ms)\n", idleSeconds,
              timerCPU / 1e6, scale, timerCPU / 1e6 * scale);
  std::printf("  a once-a-second poll         %.3f ms over the same time (ratio timer/poll %.3f)\n", pollCPU / 1e6,
              pollCPU ? static_cast<double>(timerCPU) / static_cast<double>(pollCPU) : 0.0);
  if (fired != 0) std::printf("  unexpected: %d firings while idle\n", fired.load());
  s->Stop();
}

}  // namespace

int main(int argc, char** argv) {
  int bots = argc > 1 ? std::atoi(argv[1]) : 10000;
  int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 20;
  fs::path dir = fs::temp_directory_path() / fmt::format("scheduler_bench_{}", getpid());
  fs::create_directories(dir);
  idleBenchmark(dir, bots, idleSeconds);
  fs::remove_all(dir);
  return 0;
}
