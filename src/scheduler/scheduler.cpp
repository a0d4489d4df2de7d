#include "scheduler/scheduler.h"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "db/bots.h"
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
      timer_(options.MaxConcurrentRuns, options.clock) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Stop() { timer_.Stop(); }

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

Status Scheduler::schedule(const models::Bot& bot, bool logReplaced) {
  MutexLock lock(mu_);
  auto old = botJobs_.find(bot.ID);
  if (logReplaced && old != botJobs_.end()) logger_.Info("Bot unscheduled", {{"bot_id", bot.ID}});
  auto p = prepare(bot);
  if (!p) {
    unscheduleLocked(bot.ID);
    return Fail(p.error());
  }
  Job run = [this, job = p->job] { runTimed(*job); };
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

void Scheduler::UnscheduleBot(int64_t botID) {
  MutexLock lock(mu_);
  if (!botJobs_.contains(botID)) return;
  unscheduleLocked(botID);
  logger_.Info("Bot unscheduled", {{"bot_id", botID}});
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

void Scheduler::runTimed(const BotJob& job) {
  {
    MutexLock lock(runMu_);
    if (!running_.insert(job.bot.ID).second) {
      metrics::FiringsSkipped().Inc();
      logger_.Warn("Previous run still in progress, skipping", {{"bot_id", job.bot.ID}});
      return;
    }
  }
  RunMark mark([&] { endRun(job.bot.ID); });
  (void)guarded([&] { run_(job); }, job.bot.ID);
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
