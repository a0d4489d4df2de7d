#include "scheduler/scheduler.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <random>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "db/bots.h"
#include "db/db.h"
#include "db/firings.h"
#include "metrics/families.h"
#include "models/bot_folders.h"
#include "scheduler/post_rule.h"
#include "utils/files.h"

namespace orvanta::scheduler {

using timer::Clock;
using timer::EntryID;
using timer::Job;

namespace {

// The hashtags text of a bot's settings: a JSON array of strings; empty text
// and null give none.
Result<std::vector<std::string>> parseHashtags(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  nlohmann::json j = TRY(ParseJSON<nlohmann::json>(text));
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(std::string("hashtags must be a JSON array of strings"));
  for (const auto& tag : j) {
    if (!tag.is_string()) return Fail(std::string("hashtags must be a JSON array of strings"));
    out.push_back(tag.get<std::string>());
  }
  return out;
}

// Clears a bot's running mark when the run ends, whichever way.
class RunMark {
 public:
  explicit RunMark(std::function<void()> clear) : clear_(std::move(clear)) {}
  ~RunMark() { clear_(); }
  RunMark(const RunMark&) = delete;
  RunMark& operator=(const RunMark&) = delete;

 private:
  std::function<void()> clear_;
};

// A name for this process in the firings' claims: 64 random bits in hex,
// drawn at every start so that a restarted server never finishes a claim
// of the process it replaced.
std::string newServerID() {
  std::random_device source;
  const uint64_t high = source();
  return fmt::format("{:016x}", (high << 32) | source());
}

// Whether a job built from `built` is what the stored record `stored` asks
// for. The relays are read by each run, so they do not count.
bool sameRecord(const models::Bot& built, const models::Bot& stored) {
  auto bare = [](models::Bot b) {
    b.Relays.clear();
    return b;
  };
  return bare(built) == bare(stored);
}

int64_t unixMinute(Clock::TimePoint t) {
  return std::chrono::floor<std::chrono::minutes>(t.time_since_epoch()).count();
}

// The hourly clean-up of the claims: after a day no server asks for a firing again.
constexpr std::string_view kFiringsPruneSchedule = "0 0 * * * *";

// kBotNotScheduled, wrapped around why scheduling failed when it did:
// "bot not scheduled: failed to create bot content directory: <cause>".
Error notScheduled(const Status& scheduled) {
  if (scheduled) return Error(kBotNotScheduled);
  return scheduled.error().wrap(kBotNotScheduled);
}

}  // namespace

std::string CurrentExceptionMessage() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::unique_ptr<Scheduler> Scheduler::New(db::DB& db, Logger& logger, std::string contentDir, std::string archiveDir,
                                          RunFunc run, SchedulerOptions options) {
  return std::unique_ptr<Scheduler>(
      new Scheduler(db, logger, std::move(contentDir), std::move(archiveDir), std::move(run), options));
}

Scheduler::Scheduler(db::DB& db, Logger& logger, std::string contentDir, std::string archiveDir, RunFunc run,
                     const SchedulerOptions& options)
    : db_(db),
      logger_(logger),
      contentDir_(std::move(contentDir)),
      archiveDir_(std::move(archiveDir)),
      run_(std::move(run)),
      shared_(options.Shared),
      resyncEvery_(std::max(options.ResyncEvery, std::chrono::milliseconds(1))),
      lease_(options.Lease),
      serverID_(!options.Shared ? "" : options.ServerID.empty() ? newServerID() : options.ServerID),
      clock_(options.clock != nullptr ? *options.clock : systemClock_),
      timer_(options.MaxConcurrentRuns, options.clock) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Stop() {
  stopResync();
  timer_.Stop();
}

size_t Scheduler::Drain(std::chrono::milliseconds bound) {
  stopResync();
  return timer_.Drain(bound);
}

Status Scheduler::Start() {
  auto bots = TRY_WRAP(db::Bots(db_).Enabled(), "failed to load bots");
  for (const auto& bot : bots) {
    if (!bot) {
      logger_.Error("Failed to scan bot row", {ErrorField(bot.error())});
      continue;
    }
    if (auto st = ScheduleBot(*bot); !st) {
      logger_.Error("Failed to schedule bot", {{"name", bot->Name}, ErrorField(st.error())});
    }
  }
  if (shared_) {
    logger_.Info("Claiming firings in the shared store", {{"server_id", serverID_}});
    auto pruned = AddTask(kFiringsPruneSchedule, [this] {
      auto gone = db::PruneFirings(db_, unixMinute(clock_.Now() - db::kFiringsKept));
      if (!gone) logger_.Warn("Failed to delete old firings", {ErrorField(gone.error())});
    });
    if (!pruned) logger_.Warn("Failed to schedule firings clean-up", {ErrorField(pruned.error())});
    MutexLock lock(resyncMu_);
    // The first re-read is counted from now, not from when the thread gets going.
    if (!resyncStopping_ && !resyncThread_.joinable()) {
      resyncThread_ = std::thread([this, first = clock_.Now() + resyncEvery_] { resyncLoop(first); });
    }
  }
  timer_.Start();
  return {};
}

Result<Scheduler::Prepared> Scheduler::prepare(const models::Bot& bot) const {
  auto job = std::make_shared<BotJob>();
  job->bot = bot;
  auto folders = models::BotFolders::Of(contentDir_, archiveDir_, bot.ID);
  job->contentDir = std::move(folders.content);
  job->archiveDir = std::move(folders.archive);
  TRY_WRAP(utils::EnsureDir(job->contentDir), "failed to create bot content directory");
  TRY_WRAP(utils::EnsureDir(job->archiveDir), "failed to create bot archive directory");

  const std::string hashtags = bot.PostConfig ? bot.PostConfig->Hashtags : "";
  if (auto tags = parseHashtags(hashtags); tags) {
    job->hashtags = std::move(*tags);
  } else {
    logger_.Warn("Failed to parse hashtags", {{"hashtags", hashtags}, ErrorField(tags.error())});
  }

  PostRule rule = TRY_WRAP(RuleOf(bot.PostConfig.value_or(models::PostConfig{})), "failed to schedule bot");
  return Prepared{std::move(job), std::move(rule.schedule), rule.jitter, std::move(rule.description)};
}

Status Scheduler::ScheduleBot(const models::Bot& bot) { return schedule(bot, false); }

Status Scheduler::schedule(const models::Bot& bot, bool logReplaced, std::optional<uint64_t> readAt) {
  MutexLock lock(mu_);
  if (changedSince(bot.ID, readAt)) return {};
  auto old = botJobs_.find(bot.ID);
  if (logReplaced && old != botJobs_.end()) logger_.Info("Bot unscheduled", {{"bot_id", bot.ID}});
  auto p = prepare(bot);
  if (!p) {
    unscheduleLocked(bot.ID);
    if (shared_) unbuildable_.insert_or_assign(bot.ID, bot);
    return Fail(p.error());
  }
  if (shared_) unbuildable_.erase(bot.ID);
  timer::FiringJob run = [this, job = p->job](Clock::TimePoint firing) { runTimed(*job, firing); };
  Job skipped = [this, id = bot.ID] {
    metrics::FiringsSkipped().Inc();
    logger_.Warn("Previous run still in progress, skipping", {{"bot_id", id}});
  };
  // The old entry is replaced in place, so that its firing waiting for a run
  // thread, if any, is kept (and runs the new job) instead of being dropped.
  EntryID entry = 0;
  if (old != botJobs_.end() && timer_.Update(old->second.entry, p->schedule, p->jitter, run, skipped)) {
    entry = old->second.entry;
  } else {
    entry = timer_.Add(p->schedule, p->jitter, std::move(run), std::move(skipped));
  }
  botJobs_[bot.ID] = {entry, std::move(p->job)};
  logger_.Info("Bot scheduled successfully", {{"bot_id", bot.ID}, {"name", bot.Name}, {"schedule", p->expression}});
  return {};
}

Result<EntryID> Scheduler::AddTask(std::string_view expression, Job task) {
  return timer_.AddFunc(expression, [this, task = std::move(task)] { (void)guarded(task, std::nullopt); });
}

void Scheduler::unscheduleLocked(int64_t botID) {
  auto it = botJobs_.find(botID);
  if (it == botJobs_.end()) return;
  timer_.Remove(it->second.entry);
  botJobs_.erase(it);
}

void Scheduler::UnscheduleBot(int64_t botID) { unschedule(botID, std::nullopt); }

void Scheduler::unschedule(int64_t botID, std::optional<uint64_t> readAt) {
  MutexLock lock(mu_);
  if (changedSince(botID, readAt)) return;
  unbuildable_.erase(botID);
  if (!botJobs_.contains(botID)) return;
  unscheduleLocked(botID);
  logger_.Info("Bot unscheduled", {{"bot_id", botID}});
}

bool Scheduler::changedSince(int64_t botID, std::optional<uint64_t> readAt) {
  if (!shared_) return false;
  if (!readAt) {
    touched_.insert_or_assign(botID, ++changes_);
    return false;
  }
  auto it = touched_.find(botID);
  return it != touched_.end() && it->second > *readAt;
}

Status Scheduler::Resync() {
  MutexLock one(resyncRunMu_);
  uint64_t readAt = 0;
  {
    ReaderLock lock(mu_);
    readAt = changes_;
  }
  auto rows = TRY_WRAP(db::Bots(db_).Enabled(), "failed to load bots");
  std::unordered_map<int64_t, models::Bot> enabled;
  // A row that cannot be read names no bot, so no job may go for its sake.
  bool complete = true;
  for (auto& row : rows) {
    if (!row) {
      complete = false;
      continue;
    }
    const int64_t id = row->ID;
    enabled.insert_or_assign(id, std::move(*row));
  }

  std::vector<int64_t> gone;
  std::vector<const models::Bot*> added, changed;
  {
    ReaderLock lock(mu_);
    if (complete) {
      for (const auto& [id, registered] : botJobs_) {
        if (!enabled.contains(id)) gone.push_back(id);
      }
    }
    for (const auto& [id, bot] : enabled) {
      if (auto it = botJobs_.find(id); it != botJobs_.end()) {
        if (!sameRecord(it->second.job->bot, bot)) changed.push_back(&bot);
      } else if (auto failed = unbuildable_.find(id); failed == unbuildable_.end() || !sameRecord(failed->second, bot)) {
        added.push_back(&bot);
      }
    }
  }
  // Each change is made, or left to a newer one, under the job map's lock.
  for (int64_t id : gone) unschedule(id, readAt);
  for (const models::Bot* bot : added) {
    if (auto st = schedule(*bot, false, readAt); !st) {
      logger_.Error("Failed to schedule bot", {{"name", bot->Name}, ErrorField(st.error())});
    }
  }
  for (const models::Bot* bot : changed) {
    if (auto st = schedule(*bot, true, readAt); !st) {
      logger_.Error("Failed to update bot schedule", {{"botID", bot->ID}, ErrorField(st.error())});
    }
  }

  MutexLock lock(mu_);
  // Later reads see every change counted so far.
  std::erase_if(touched_, [readAt](const auto& entry) { return entry.second <= readAt; });
  std::erase_if(unbuildable_, [&enabled](const auto& entry) { return !enabled.contains(entry.first); });
  return {};
}

void Scheduler::resyncLoop(Clock::TimePoint next) {
  pthread_setname_np(pthread_self(), "orvanta-resync");
  bool failing = false;  // the last read failed; its error was logged
  UniqueLock lock(resyncMu_);
  Clock::TimePoint last = clock_.Now() - kResyncGap;
  while (!resyncStopping_) {
    const Clock::TimePoint due = resyncWanted_ ? std::min(next, last + kResyncGap) : next;
    if (clock_.Now() < due) {
      clock_.WaitUntil(lock, resyncCv_, due);
      continue;
    }
    resyncWanted_ = false;
    lock.unlock();
    Status st = Resync();
    if (!st && !failing) logger_.Warn("Failed to re-read bots", {ErrorField(st.error())});
    failing = !st;
    lock.lock();
    last = clock_.Now();
    next = last + resyncEvery_;
  }
}

void Scheduler::RequestResync() {
  if (!shared_) return;
  {
    MutexLock lock(resyncMu_);
    resyncWanted_ = true;
  }
  resyncCv_.notify_all();
}

void Scheduler::stopResync() {
  std::thread thread;
  {
    MutexLock lock(resyncMu_);
    resyncStopping_ = true;
    thread = std::move(resyncThread_);
  }
  resyncCv_.notify_all();
  if (thread.joinable()) thread.join();
}

Status Scheduler::UpdateBotSchedule(const models::Bot& bot) { return schedule(bot, true); }

Status Scheduler::RunNow(int64_t botID, std::string file) {
  models::Bot bot = TRY(db::Bots(db_).WithSettings(botID));

  std::shared_ptr<const BotJob> job;
  if (bot.PostConfig->Enabled) {
    // An enabled bot is (re)registered with its stored settings and stays so.
    Status scheduled = ScheduleBot(bot);
    EntryID entry = 0;
    {
      ReaderLock lock(mu_);
      auto it = botJobs_.find(botID);
      if (it == botJobs_.end()) return Fail(notScheduled(scheduled));
      entry = it->second.entry;
      job = it->second.job;
    }
    auto e = timer_.Entry(entry);
    if (!e || !e->Run) return Fail(kJobNotFound);
  } else {
    // A disabled bot runs once and is left without a job, so that one run
    // does not switch its timed posting back on.
    UnscheduleBot(botID);
    auto prepared = prepare(bot);
    if (!prepared) return Fail(notScheduled(Fail(prepared.error())));
    job = std::move(prepared->job);
  }
  if (file.empty()) return runWaiting(*job);
  BotJob chosen = *job;
  chosen.file = std::move(file);
  return runWaiting(chosen);
}

std::optional<EntryID> Scheduler::JobOf(int64_t botID) const {
  ReaderLock lock(mu_);
  auto it = botJobs_.find(botID);
  if (it == botJobs_.end()) return std::nullopt;
  return it->second.entry;
}

std::optional<Clock::TimePoint> Scheduler::NextRun(int64_t botID) const {
  auto entryID = JobOf(botID);
  if (!entryID) return std::nullopt;
  auto entry = timer_.Entry(*entryID);
  // Before the timer starts an entry has no next firing yet.
  if (!entry || entry->Next == Clock::TimePoint{}) return std::nullopt;
  return entry->Next;
}

void Scheduler::runTimed(const BotJob& job, Clock::TimePoint firing) {
  const int64_t botID = job.bot.ID;
  const int64_t minute = unixMinute(firing);
  // The claim comes first: a firing that this server skips because the
  // bot's previous run is still going here is not left for another server
  // to run alongside it.
  if (shared_ && !claim(botID, minute)) return;
  {
    MutexLock lock(runMu_);
    if (!running_.insert(botID).second) {
      metrics::FiringsSkipped().Inc();
      logger_.Warn("Previous run still in progress, skipping", {{"bot_id", botID}});
      if (shared_) finish(botID, minute);
      return;
    }
  }
  {
    RunMark mark([&] { endRun(botID); });
    (void)guarded([&] { run_(job); }, botID);
  }
  if (shared_) finish(botID, minute);
}

bool Scheduler::claim(int64_t botID, int64_t minute) {
  const int64_t now = std::chrono::floor<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  auto won = db::Claim(db_, botID, minute, serverID_, now, lease_);
  if (!won) {
    logger_.Warn("Failed to claim firing", {{"bot_id", botID}, ErrorField(won.error())});
    return false;
  }
  if (!*won) {
    firingsSkipped_.fetch_add(1, std::memory_order_relaxed);
    metrics::FiringsSkipped().Inc();
    logger_.Debug("Firing claimed by another server", {{"bot_id", botID}, {"minute", minute}});
    return false;
  }
  firingsClaimed_.fetch_add(1, std::memory_order_relaxed);
  metrics::FiringsClaimed().Inc();
  return true;
}

// A claim left unfinished is only taken over after its lease: a failure
// here costs nothing else.
void Scheduler::finish(int64_t botID, int64_t minute) {
  if (auto st = db::Finish(db_, botID, minute, serverID_); !st) {
    logger_.Warn("Failed to finish firing", {{"bot_id", botID}, ErrorField(st.error())});
  }
}

Status Scheduler::runWaiting(const BotJob& job) {
  {
    UniqueLock lock(runMu_);
    runEnded_.wait(lock, [&]() REQUIRES(runMu_) { return !running_.contains(job.bot.ID); });
    running_.insert(job.bot.ID);
  }
  RunMark mark([&] { endRun(job.bot.ID); });
  return guarded([&] { run_(job); }, job.bot.ID);
}

Status Scheduler::guarded(const std::function<void()>& work, std::optional<int64_t> botID) {
  try {
    work();
    return {};
  } catch (...) {
    // Whatever a run throws (a library's exception that slipped through) ends
    // that run only; the process, the bot's schedule and its next firings go on.
    const std::string text = CurrentExceptionMessage();
    if (botID) {
      logger_.Error("Run failed with an exception", {{"bot_id", *botID}, {"error", text}});
    } else {
      logger_.Error("Run failed with an exception", {{"error", text}});
    }
    return Fail(Error(kRunException, text).wrap("run failed"));
  }
}

void Scheduler::endRun(int64_t botID) {
  {
    MutexLock lock(runMu_);
    running_.erase(botID);
  }
  runEnded_.notify_all();
}

}  // namespace orvanta::scheduler
