// The scheduler with 10,000 enabled bots.
//
// Idle: the time Start takes (next to the bare read of the same rows, measured
// in the same run), the memory each scheduled bot holds (heap in use and
// resident size), and the timer thread's CPU time over an idle stretch, next
// to a thread that merely wakes once a second over the same stretch (the cost
// a polling timer would pay at the least).
//
// All due at once: the same number of bots, hourly, each with one image,
// reach minute 0 together and post through the real posting job (NIP-96
// upload, relay pool, poster, post history) to a test relay and a test media
// server that run in a child process, so that this process's thread count
// is the scheduler's own. Printed: the peak thread count, the time from the
// firing to the last post, posts per second next to the same posts made by
// as many plain threads as the pool has (a reference measured in the same
// run), and the relay's check that no bot posted twice.
//
// Real uploads: 150 bots due at the same minute, each with a photo-sized
// file of several hashing chunks, through the same job to the same servers.
// Printed: the peak thread count next to the goal and to the figure of the
// small files above, and the count at rest before the firing.
//
// Next firings: for the same number of bots with schedules (times and
// weekdays in a few of the system's time zones), the next firing of each
// (the rule built from its settings, as scheduling does, then its next time)
// and its next ten (UpcomingFirings), next to the same for as many interval
// bots measured in the same run. Printed: the times, the goal and the ratios.
//
//   build/test/scheduler_bench [bots] [idle-seconds]      (10000 and 20 by default)
//   build/test/scheduler_bench firings [bots]             (the next firings alone)
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "common/log.h"
#include "db/bots.h"
#include "db/db.h"
#include "media/prepare/manager.h"
#include "media/upload/nip96/uploader.h"
#include "media/upload/uploaders.h"
#include "nostr/event.h"
#include "nostr/events/event_manager.h"
#include "history/history.h"
#include "nostr/relay/manager.h"
#include "posting/poster.h"
#include "posting/publisher.h"
#include "models/post_schedule.h"
#include "scheduler/firings.h"
#include "scheduler/post_rule.h"
#include "scheduler/posting_job.h"
#include "scheduler/scheduler.h"
#include "timer/time_zone.h"
#include "support/loopback_name.h"
#include "support/test_images.h"
#include "support/test_media_server.h"
#include "support/test_relay.h"

namespace {

using namespace orvanta;

// A benchmark that cannot set itself up says where and stops.
#define CHECK(cond)                                                         \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "scheduler_bench:%d: %s failed\n", __LINE__, #cond); \
      std::exit(1);                                                         \
    }                                                                       \
  } while (0)

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The system clock moved by a fixed amount, so that the benchmark can place
// "now" anywhere in the hour while time still passes at its real rate.
class ShiftedClock final : public timer::Clock {
 public:
  explicit ShiftedClock(std::chrono::system_clock::duration shift) : shift_(shift) {}
  TimePoint Now() const override { return std::chrono::system_clock::now() + shift_; }
  void WaitUntil(UniqueLock& lock, CondVar& cv, TimePoint deadline) override {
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

// Inserts one bot per public key with its settings (and, when `relayURL` is
// given, that relay for writing); returns the bots' ids.
std::vector<int64_t> insertBots(db::DB& database, const std::vector<std::string>& pubkeys, int64_t interval,
                                bool enabled, const std::string& relayURL = "") {
  std::vector<int64_t> ids;
  auto tx = database.Begin();
  CHECK(tx);
  for (size_t i = 0; i < pubkeys.size(); ++i) {
    auto bot = tx->Exec(
        "INSERT INTO bots (pubkey, encrypted_privkey, name, display_name, bio, nip05, zap_address, "
        "profile_picture, banner, owner_pubkey) VALUES (?, ?, ?, ?, '', '', '', '', '', ?)",
        {pubkeys[i], std::string(144, 'e'), fmt::format("bench bot {}", i), fmt::format("Bench Bot {}", i),
         std::string(64, 'a')});
    CHECK(bot);
    int64_t id = bot->LastInsertID;
    ids.push_back(id);
    CHECK(tx->Exec("INSERT INTO post_config (bot_id, hashtags, interval_minutes, post_template, enabled) "
                   "VALUES (?, '[\"nature\",\"photo\"]', ?, '', ?)",
                   {id, interval, enabled}));
    CHECK(tx->Exec("INSERT INTO media_config (bot_id, primary_service, fallback_service, nip94_server_url, "
                   "blossom_server_url) VALUES (?, 'nip94', '', '', '')",
                   {id}));
    CHECK(relayURL.empty() ||
          tx->Exec("INSERT INTO relays (bot_id, url, read, write) VALUES (?, ?, 1, 1)", {id, relayURL}));
  }
  CHECK(tx->Commit());
  return ids;
}

void idleBenchmark(const fs::path& dir, int bots, int idleSeconds) {
  std::ostringstream logs;
  Logger logger(logs);
  auto database = std::move(*db::DB::New((dir / "idle.db").string()));
  CHECK(database->Initialize());
  std::vector<std::string> pubkeys;
  for (int i = 0; i < bots; ++i) pubkeys.push_back(fmt::format("{:064x}", i + 1));
  insertBots(*database, pubkeys, 60, true);

  // Reference: the bare read of the rows that Start reads.
  auto readStart = SteadyClock::now();
  auto rows = database->Query(
      "SELECT b.*, pc.*, mc.* FROM bots b JOIN post_config pc ON b.id = pc.bot_id JOIN media_config mc ON b.id = "
      "mc.bot_id WHERE pc.enabled = 1");
  size_t read = 0;
  for (const auto& row : *rows) read += db::ScanBotWithSettings(row).has_value();
  auto readTime = SteadyClock::now() - readStart;
  rows = db::Rows();
  CHECK(read == static_cast<size_t>(bots));

  // Hourly bots at minute 10 of the hour: nothing fires for fifty minutes.
  ShiftedClock clock(shiftTo(10, 0));
  std::atomic<int> fired{0};
  malloc_trim(0);
  size_t heapBefore = heapInUse(), rssBefore = residentBytes();
  auto s = scheduler::Scheduler::New(*database, logger, (dir / "content").string(), (dir / "archive").string(),
                                     [&](const scheduler::BotJob&) { ++fired; }, {.MaxConcurrentRuns = 32, .clock = &clock});
  auto startStart = SteadyClock::now();
  CHECK(s->Start());
  auto startTime = SteadyClock::now() - startStart;
  malloc_trim(0);
  size_t heapAfter = heapInUse(), rssAfter = residentBytes();
  CHECK(s->timer().Entries().size() == static_cast<size_t>(bots));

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
  for (int i = 0; i < 1000 && !timerBefore; ++i) {  // the thread names itself once it runs
    std::this_thread::sleep_for(1ms);
    timerBefore = threadCPU("orvanta-timer");
  }
  CHECK(timerBefore);
  std::atomic<uint64_t> pollCPU{0};
  std::thread poller([&] {
    uint64_t begin = selfThreadCPU();
    auto earliest = std::chrono::system_clock::time_point::max();
    for (int i = 0; i < idleSeconds; ++i) {
      std::this_thread::sleep_for(1s);
      for (auto t : nexts) earliest = std::min(earliest, t);
    }
    CHECK(earliest != std::chrono::system_clock::time_point::min());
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

// ---- next firings ----

// The best of five runs of `work`, in milliseconds.
template <class F>
double bestOf5(F&& work) {
  double best = 1e18;
  for (int i = 0; i < 5; ++i) {
    auto start = SteadyClock::now();
    work();
    best = std::min(best, ms(SteadyClock::now() - start));
  }
  return best;
}

void firingsBenchmark(int bots) {
  const char* kZones[] = {"Europe/Berlin", "America/New_York", "Asia/Tokyo", "Australia/Sydney", "UTC"};
  std::vector<models::PostConfig> scheduled(static_cast<size_t>(bots)), interval(static_cast<size_t>(bots));
  for (size_t i = 0; i < scheduled.size(); ++i) {
    models::PostSchedule s;
    for (size_t t = 0; t < 1 + i % 4; ++t) s.Times.push_back(static_cast<int>((7 * 60 + i * 37 + t * 241) % 1440));
    std::sort(s.Times.begin(), s.Times.end());
    s.Times.erase(std::unique(s.Times.begin(), s.Times.end()), s.Times.end());
    if (i % 3 == 1) s.Days = {1, 2, 3, 4, 5};
    if (i % 3 == 2) s.Days = {static_cast<int>(1 + i % 7)};
    s.TimeZone = kZones[i % std::size(kZones)];
    scheduled[i].Schedule = s.Text();
    scheduled[i].JitterMinutes = static_cast<int64_t>(i % 31);
    interval[i].IntervalMinutes = static_cast<int64_t>(1 + i % 60);
  }
  for (const char* zone : kZones) {
    auto z = timer::LoadTimeZone(zone);
    if (!z) {
      std::fprintf(stderr, "scheduler_bench: zone %s: %s (is tzdata installed?)\n", zone, z.error().text().c_str());
      std::exit(1);
    }
  }
  const auto now = std::chrono::system_clock::now();
  size_t sink = 0;
  // The next firing of each bot from its settings: its rule, then its next time.
  auto nextOfAll = [&](const std::vector<models::PostConfig>& posts) {
    for (const auto& post : posts) {
      auto rule = scheduler::RuleOf(post);
      CHECK(rule);
      sink += static_cast<size_t>(rule->schedule->Next(now).time_since_epoch().count() & 1);
    }
  };
  auto upcomingOfAll = [&](const std::vector<models::PostConfig>& posts) {
    for (const auto& post : posts) sink += scheduler::UpcomingFirings(post, now, 10).size();
  };
  // The timer's own step: the next time of rules already built.
  std::vector<std::shared_ptr<const timer::Schedule>> scheduledRules, intervalRules;
  for (const auto& post : scheduled) scheduledRules.push_back(scheduler::RuleOf(post)->schedule);
  for (const auto& post : interval) intervalRules.push_back(scheduler::RuleOf(post)->schedule);
  auto stepOfAll = [&](const std::vector<std::shared_ptr<const timer::Schedule>>& rules) {
    for (const auto& rule : rules) sink += static_cast<size_t>(rule->Next(now).time_since_epoch().count() & 1);
  };

  const double nextScheduled = bestOf5([&] { nextOfAll(scheduled); });
  const double nextInterval = bestOf5([&] { nextOfAll(interval); });
  const double upScheduled = bestOf5([&] { upcomingOfAll(scheduled); });
  const double upInterval = bestOf5([&] { upcomingOfAll(interval); });
  const double stepScheduled = bestOf5([&] { stepOfAll(scheduledRules); });
  const double stepInterval = bestOf5([&] { stepOfAll(intervalRules); });
  std::printf("next firing, %d scheduled bots   %.1f ms (goal < 50 ms; %d interval bots: %.1f ms, ratio %.2f)\n",
              bots, nextScheduled, bots, nextInterval, nextScheduled / nextInterval);
  std::printf("  the timer's step alone        %.1f ms (interval bots: %.1f ms, ratio %.2f)\n", stepScheduled,
              stepInterval, stepScheduled / stepInterval);
  std::printf("next 10 firings, scheduled     %.1f ms (interval bots: %.1f ms, ratio %.2f)\n", upScheduled,
              upInterval, upScheduled / upInterval);
  if (sink == 0) std::printf("  (no firings)\n");
}

// ---- all due at once ----

void writeLine(int fd, const std::string& line) {
  std::string l = line + "\n";
  for (size_t off = 0; off < l.size();) {
    ssize_t n = ::write(fd, l.data() + off, l.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string readLine(int fd) {
  std::string out;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

// `url` ("http://127.0.0.1:port/...") with `host` in place of the address.
std::string withHost(const std::string& url, const std::string& host) {
  const std::string address = "127.0.0.1";
  auto at = url.find(address);
  CHECK(at != std::string::npos);
  return url.substr(0, at) + host + url.substr(at + address.size());
}

// The test relay and NIP-96 server in a child process of their own.
struct Servers {
  pid_t pid = -1;
  int toChild = -1, fromChild = -1;
  std::string relayURL, nip96URL;

  // The relay's count of events, of distinct authors, the most events of one
  // author, and the uploads the media server received.
  std::string Report() {
    writeLine(toChild, "report");
    return readLine(fromChild);
  }
  void Stop() {
    ::close(toChild);
    waitpid(pid, nullptr, 0);
  }
};

// Forks before this process starts any thread.
Servers startServers() {
  int down[2], up[2];
  CHECK(pipe(down) == 0 && pipe(up) == 0);
  pid_t pid = fork();
  CHECK(pid >= 0);
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    // The media server starts a thread per connection and keeps it until it
    // stops: small stacks keep ten thousand of them cheap.
    struct rlimit stack {256 * 1024, 256 * 1024};
    setrlimit(RLIMIT_STACK, &stack);
    {
      testing::TestRelay relay;
      testing::TestMediaServer nip96(testing::NIP96Handler());
      writeLine(up[1], relay.URL() + " " + nip96.URL("/upload"));
      while (readLine(down[0]) == "report") {
        std::map<std::string, int> perAuthor;
        auto events = relay.Events();
        for (const auto& ev : events) ++perAuthor[ev.pubkey];
        int most = 0;
        for (const auto& [author, n] : perAuthor) most = std::max(most, n);
        writeLine(up[1], fmt::format("{} {} {} {}", events.size(), perAuthor.size(), most, nip96.Requests().size()));
      }
    }
    _exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  Servers s;
  s.pid = pid;
  s.toChild = down[1];
  s.fromChild = up[0];
  std::istringstream urls(readLine(s.fromChild));
  urls >> s.relayURL >> s.nip96URL;
  return s;
}

int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

size_t filesIn(const fs::path& root) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file();
  return n;
}

// What one all-due run is given and what it measured.
struct DueRun {
  std::string name;       // names its database and folders
  int bots = 0;
  std::string image;      // every bot's one file
  bool reference = true;  // also the same posts by plain threads
  std::string mediaHost;  // in place of the media server's 127.0.0.1, when set
};

struct DuePeak {
  int atRest = 0;  // threads once the scheduler has started, before the firing
  int peak = 0;
};

DuePeak dueBenchmark(const fs::path& dir, const DueRun& run, Servers& servers) {
  constexpr size_t kPool = 32;
  const int bots = run.bots;
  const int referenceBots = run.reference ? std::max(1, std::min(bots, 2000)) : 0;
  std::ostringstream logs;
  Logger logger(logs);

  // Real keys: the uploads and the events are signed by each bot.
  std::map<std::string, std::string> keys;
  std::vector<std::string> pubkeys;
  for (int i = 0; i < bots + referenceBots; ++i) {
    std::string priv = HexEncode(*RandomBytes(32));
    std::string pub = *nostr::PublicKeyFromPrivate(priv);
    keys[pub] = priv;
    pubkeys.push_back(pub);
  }
  auto database = std::move(*db::DB::New((dir / (run.name + ".db")).string()));
  CHECK(database->Initialize());
  auto ids = insertBots(*database, std::vector<std::string>(pubkeys.begin(), pubkeys.begin() + bots), 60, true,
                        servers.relayURL);
  auto refIDs = insertBots(*database, std::vector<std::string>(pubkeys.begin() + bots, pubkeys.end()), 60, false,
                           servers.relayURL);
  const fs::path content = dir / (run.name + "-content"), archive = dir / (run.name + "-archive");
  // One copy on disk, a link to it in every bot's folder.
  const fs::path original = dir / (run.name + "-picture");
  std::ofstream(original, std::ios::binary) << run.image;
  for (auto id : ids) {
    fs::create_directories(content / fmt::format("bot_{}", id));
    fs::create_hard_link(original, content / fmt::format("bot_{}", id) / "picture.jpg");
  }
  for (auto id : refIDs) {
    fs::create_directories(content / fmt::format("bot_{}", id));
    fs::create_hard_link(original, content / fmt::format("bot_{}", id) / "picture.jpg");
  }

  auto lookup = [&keys](const std::string& pub) -> Result<std::string> {
    auto it = keys.find(pub);
    if (it == keys.end()) return Fail(std::string("key not found"));
    return it->second;
  };
  auto relayMgr = nostr::relay::NewManager(logger);
  auto eventMgr = nostr::events::NewEventManager(lookup);
  auto prep = media::prepare::NewManager(logger);
  posting::Publisher publisher(*relayMgr, logger);
  posting::Poster poster(*eventMgr, publisher, logger);
  auto postHistory = history::History::New(*database);
  auto nip94 = media::upload::nip96::NewUploader(
      run.mediaHost.empty() ? servers.nip96URL : withHost(servers.nip96URL, run.mediaHost), logger,
      [&lookup](const std::string& url, const std::string& method, const std::string& payloadHash,
                const std::string& pub) -> Result<std::string> {
        std::string priv = TRY(lookup(pub));
        return media::upload::nip96::CreateNIP98AuthHeaderForHash(url, method, payloadHash, priv);
      });

  std::atomic<int> posted{0}, runs{0};
  std::mutex lastMu;
  SteadyClock::time_point lastPost;
  media::upload::Uploaders uploaders(*nip94, *nip94, logger);
  scheduler::PostingDeps deps{*database, logger, uploaders, *prep, poster, *postHistory};
  // One run, counted as a post when its file reached the archive.
  auto postOnce = [&](const scheduler::BotJob& job) {
    scheduler::RunPostingJob(deps, job);
    if (fs::exists(fs::path(job.archiveDir) / "picture.jpg")) {
      ++posted;
      std::lock_guard lock(lastMu);
      lastPost = SteadyClock::now();
    }
  };

  // Two seconds before the top of the hour.
  ShiftedClock clock(shiftTo(59, 58));
  auto s = scheduler::Scheduler::New(
      *database, logger, content.string(), archive.string(),
      [&](const scheduler::BotJob& job) {
        postOnce(job);
        ++runs;
      },
      {.MaxConcurrentRuns = kPool, .clock = &clock});
  CHECK(s->Start());
  auto firing = s->timer().Entries()[0].Next;
  auto fireAt = SteadyClock::now() + (firing - clock.Now());

  const int atRest = threadCount();
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), threadCount() - 1);  // without the sampler itself
      std::this_thread::sleep_for(200us);
    }
  });
  while (runs < bots && SteadyClock::now() < fireAt + 10min) std::this_thread::sleep_for(10ms);
  sampling = false;
  sampler.join();
  s->Stop();
  double seconds = std::chrono::duration<double>(lastPost - fireAt).count();
  std::string report = servers.Report();
  DuePeak figures{atRest, peak.load()};
  size_t errors = 0;
  for (size_t pos = 0; (pos = logs.str().find("\"level\":\"error\"", pos)) != std::string::npos; ++pos) ++errors;

  if (!run.reference) {
    std::printf("\nreal uploads                   %d hourly bots at minute 0, pool %zu, %.1f MiB files, NIP-96 at %s\n",
                bots, kPool, static_cast<double>(run.image.size()) / (1 << 20),
                run.mediaHost.empty() ? "127.0.0.1" : run.mediaHost.c_str());
    std::printf("firing to last post            %.2f s, %d posted\n", seconds, posted.load());
    std::printf("relay after the firing         %s\n", report.c_str());
    if (errors) std::printf("  error entries logged (sampled): %zu\n", errors);
    return figures;
  }

  // Reference: the same posts of other bots, run by as many plain threads as
  // the pool has, one after another on each.
  std::atomic<size_t> next{0};
  std::atomic<int> refPosted{0};
  int postedBefore = posted;
  auto refStart = SteadyClock::now();
  std::vector<std::thread> workers;
  for (size_t w = 0; w < kPool; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < refIDs.size(); i = next++) {
        scheduler::BotJob job;
        job.bot = *database->QueryOne<models::Bot>("SELECT * FROM bots WHERE id = ?", {refIDs[i]});
        job.bot.MediaConfig.emplace();
        job.bot.MediaConfig->PrimaryService = "nip94";
        job.contentDir = (content / fmt::format("bot_{}", refIDs[i])).string();
        job.archiveDir = (archive / fmt::format("bot_{}", refIDs[i])).string();
        job.hashtags = {"nature", "photo"};
        postOnce(job);
      }
    });
  }
  for (auto& t : workers) t.join();
  double refSeconds = std::chrono::duration<double>(SteadyClock::now() - refStart).count();
  refPosted = posted - postedBefore;
  std::string finalReport = servers.Report();

  size_t archived = filesIn(archive), left = filesIn(content);
  std::printf("\nall due at once                %d hourly bots at minute 0, pool %zu\n", bots, kPool);
  std::printf("peak threads                   %d (goal < 100; %d at rest)\n", figures.peak, figures.atRest);
  std::printf("firing to last post            %.2f s, %d posted (%.0f posts/s)\n", seconds, postedBefore,
              postedBefore / seconds);
  std::printf("  %zu plain threads, %d bots    %.2f s, %d posted (%.0f posts/s; scheduled/plain rate %.2f)\n", kPool,
              referenceBots, refSeconds, refPosted.load(), refPosted / refSeconds,
              (postedBefore / seconds) / (refPosted / refSeconds));
  std::printf("relay after the firing         events, authors, most by one author, uploads: %s\n", report.c_str());
  std::printf("relay after the reference      %s\n", finalReport.c_str());
  std::printf("files archived / left          %zu / %zu\n", archived, left);
  if (errors) std::printf("  error entries logged (sampled): %zu\n", errors);
  return figures;
}

// A photo as phones store it: a JPEG followed by data the image decoders
// never read (a motion photo's video), `bytes` long in all, so that hashing
// it takes several chunks.
std::string photoFile(size_t bytes) {
  std::string file = testing::EncodeJPEG(1600, 1200);
  if (file.size() < bytes) file += *RandomBytes(bytes - file.size());
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "firings") {
    firingsBenchmark(argc > 2 ? std::atoi(argv[2]) : 10000);
    return 0;
  }
  int bots = argc > 1 ? std::atoi(argv[1]) : 10000;
  firingsBenchmark(bots);
  int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 20;
  Servers servers = startServers();
  fs::path dir = fs::temp_directory_path() / fmt::format("scheduler_bench_{}", getpid());
  fs::create_directories(dir);
  idleBenchmark(dir, bots, idleSeconds);
  DuePeak small = dueBenchmark(dir, {.name = "due", .bots = bots, .image = testing::EncodePNG(16, 16), .reference = true, .mediaHost = ""}, servers);
  // By address, and by name when this machine has one for loopback: only
  // a name makes the HTTP client look the host up.
  std::vector<std::string> hosts{""};
  if (auto name = testing::LoopbackHostName()) hosts.push_back(*name);
  const std::string photo = photoFile(size_t{5} << 20);
  for (size_t i = 0; i < hosts.size(); ++i) {
    DuePeak real = dueBenchmark(dir,
                                {.name = fmt::format("real{}", i),
                                 .bots = 150,
                                 .image = photo,
                                 .reference = false,
                                 .mediaHost = hosts[i]},
                                servers);
    std::printf("peak threads                   %d (goal < 100; %d at rest; small files above: %d)\n", real.peak,
                real.atRest, small.peak);
  }
  servers.Stop();
  fs::remove_all(dir);
  return 0;
}
