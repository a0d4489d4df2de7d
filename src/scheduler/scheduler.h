// The scheduler: one timed posting job per scheduled bot, fired at second 0
// of the minutes its interval selects or at its schedule's local times (each
// firing delayed by its jitter), plus the bots' content and archive
// folders. With a store shared by several servers, each firing runs on the
// one server that claims it, and the bots are re-read every few seconds so
// that changes made on another server reach this one's timer. Built once by
// the wiring and shared by reference with the API; every method is safe to
// call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/mutex.h"
#include "models/bot.h"
#include "timer/cron.h"
#include "timer/schedule.h"
#include "timer/timer.h"

namespace orvanta::db {
class DB;
}

namespace orvanta::scheduler {

inline constexpr ErrorCode kBotNotScheduled{"bot not scheduled"};
inline constexpr ErrorCode kJobNotFound{"job not found"};
// The cause of RunNow's error when the run threw; its text is the exception's.
inline constexpr ErrorCode kRunException{"the run threw an exception"};

// The message of the exception being handled, for run errors and history
// rows: what() of a std::exception, else "unknown exception" (the crash
// report's http::CurrentExceptionText also names the type). Call only inside
// a catch block.
std::string CurrentExceptionMessage();

// What a bot's job holds, fixed when the bot is scheduled: the bot record as
// passed to ScheduleBot (with its PostConfig and MediaConfig), its two
// folders and the hashtags parsed from its settings.
struct BotJob {
  models::Bot bot;
  std::string contentDir;
  std::string archiveDir;
  std::vector<std::string> hashtags;
  // The waiting file the owner chose for this run (RunNow); empty: the
  // bot's order chooses.
  std::string file;
};

// One run of a bot's job (the posting job in the server; tests give their own).
using RunFunc = std::function<void(const BotJob&)>;

struct SchedulerOptions {
  size_t MaxConcurrentRuns = 32;  // timed runs at once; the rest wait in firing order
  timer::Clock* clock = nullptr;  // borrowed; nullptr: the system clock

  // Several servers share the store: a timed firing runs only when this
  // server claims it (db/firings.h), and the enabled bots are re-read every
  // ResyncEvery. Off, no firing row is written and nothing is re-read.
  bool Shared = false;
  std::chrono::milliseconds ResyncEvery{5000};
  // How long a claim holds before another server may take the firing over.
  std::chrono::seconds Lease{std::chrono::minutes(10)};
  // This server's name in the claims; empty: random hex, new at every start.
  std::string ServerID{};
};

class Scheduler {
 public:
  // A scheduler whose timer does not run before Start. `run` does the work of
  // every firing and of RunNow.
  static std::unique_ptr<Scheduler> New(db::DB& db, Logger& logger, std::string contentDir, std::string archiveDir,
                                        RunFunc run, SchedulerOptions options = {});
  ~Scheduler();  // Stop()
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Schedules every bot whose post_config is enabled, then starts the timer.
  // Rows that cannot be read and bots that cannot be scheduled are logged
  // and skipped. Fails only when the query fails (wrapped: `failed to load
  // bots: <cause>`); the timer then stays stopped. On a shared store it
  // then logs "Claiming firings in the shared store" with the server's name
  // (server_id), starts the re-reading and, on the timer, the hourly
  // deletion of claims older than a day. Call once.
  Status Start();

  // (Re)registers the bot's job under "0 */<interval_minutes> * * * *", or
  // under its schedule's times when it has one (RuleOf), with its jitter,
  // creating its content and archive folders first. Whether the bot is
  // enabled is the caller's concern. Errors come wrapped: `failed to create
  // bot content directory: <cause>`, `failed to create bot archive
  // directory: <cause>`, `failed to schedule bot: <cause>` (the expression's
  // or the schedule's error); after any of them the bot has no job.
  Status ScheduleBot(const models::Bot& bot) EXCLUDES(mu_);
  // Removes the bot's job, if any, for good: a firing of it that waits for a
  // run thread is dropped; a run already started goes on.
  void UnscheduleBot(int64_t botID) EXCLUDES(mu_);
  // ScheduleBot, logging "Bot unscheduled" first when the bot had a job. The
  // job is replaced, not removed: a firing of it that waits for a run thread
  // stays and runs with the new settings. When the new job cannot be built
  // the bot is left without one, as by UnscheduleBot.
  Status UpdateBotSchedule(const models::Bot& bot) EXCLUDES(mu_);

  // Runs the bot's job once in the calling thread with its stored settings,
  // after any run of the same bot in progress has ended, and returns when it
  // is done; what the run achieved is only logged, unless it threw: then the
  // exception is logged ("Run failed with an exception") and returned as
  // "run failed: <exception text>" (kRunException). Afterwards the bot is
  // scheduled if its stored post_config is enabled and not scheduled
  // otherwise. The bot and its settings are read in one read transaction.
  // Errors besides, wrapped: "failed to load bot: <cause>", "failed to load
  // post config: <cause>", "failed to load media config: <cause>";
  // kBotNotScheduled when the job could not be built, wrapped around why
  // ("bot not scheduled: failed to create bot content directory: <cause>");
  // kJobNotFound.
  // With a `file`, the run posts that waiting file (BotJob::file).
  Status RunNow(int64_t botID, std::string file = "") EXCLUDES(mu_);

  const std::string& GetContentDir() const { return contentDir_; }
  const std::string& GetArchiveDir() const { return archiveDir_; }

  // Stops the timer (and the re-reading); running jobs finish, waiting
  // firings are dropped.
  void Stop();
  // Stops the timer for the end of the process: no firing from now on,
  // waiting firings dropped, running jobs given up to `bound` to finish.
  // Returns how many were still running (a post they cut short is finished
  // from its pending record at the next start).
  size_t Drain(std::chrono::milliseconds bound);

  // Reads the enabled bots now and brings the jobs in line with them:
  // schedules the bots enabled elsewhere, unschedules those disabled or
  // deleted, and schedules again those whose stored record differs from the
  // one their job was built from. A bot this server (un)scheduled after the
  // read began is left as it is, and one whose job could not be built is
  // tried again only once its record changes. Resyncs run one at a time.
  // Fails only when the query fails ("failed to load bots: <cause>").
  // Runs by itself every ResyncEvery on a shared store; a change
  // notification may call it at any time.
  Status Resync() EXCLUDES(mu_, resyncRunMu_);
  // Asks the re-reading thread for a Resync soon (a change notification):
  // requests that come while one runs make one more, and reads follow each
  // other at most every kResyncGap. Nothing happens unless shared.
  void RequestResync() EXCLUDES(resyncMu_);
  static constexpr std::chrono::milliseconds kResyncGap{250};

  // This server's name in the firings' claims ("" unless shared).
  const std::string& ServerID() const { return serverID_; }
  // Timed firings this server claimed (and ran, unless the bot's previous
  // run here was still going), and those it left to the server that held
  // them (shared store only).
  uint64_t FiringsClaimed() const { return firingsClaimed_.load(std::memory_order_relaxed); }
  uint64_t FiringsSkipped() const { return firingsSkipped_.load(std::memory_order_relaxed); }

  // Registers housekeeping work that is no bot's job (the post history's
  // clean-up) on the timer: `task` runs on the run pool at every firing of
  // the six-field cron `expression`; an exception it throws is logged as
  // "Run failed with an exception". Fails with its parse error.
  Result<timer::EntryID> AddTask(std::string_view expression, timer::Job task);

  // The timer entry of a bot's job, if it has one.
  std::optional<timer::EntryID> JobOf(int64_t botID) const EXCLUDES(mu_);
  // The next firing of a bot's job, its jitter included; none while the bot
  // has no job or the timer has not started.
  std::optional<timer::Clock::TimePoint> NextRun(int64_t botID) const EXCLUDES(mu_);
  const timer::Timer& timer() const { return timer_; }

 private:
  struct Registered {
    timer::EntryID entry;
    std::shared_ptr<const BotJob> job;
  };

  Scheduler(db::DB& db, Logger& logger, std::string contentDir, std::string archiveDir, RunFunc run,
            const SchedulerOptions& options);

  struct Prepared {
    std::shared_ptr<const BotJob> job;
    std::shared_ptr<const timer::Schedule> schedule;
    std::chrono::minutes jitter{0};
    std::string expression;  // the log line's "schedule"
  };

  // The job of a bot and its expression; the folders are created on the way.
  Result<Prepared> prepare(const models::Bot& bot) const;
  // ScheduleBot, and UpdateBotSchedule with its "Bot unscheduled" line.
  // From the API and RunNow (`readAt` empty) the change is noted for
  // Resync; from Resync (`readAt`: the change count when its read began)
  // nothing is done to a bot changed since.
  Status schedule(const models::Bot& bot, bool logReplaced, std::optional<uint64_t> readAt = std::nullopt)
      EXCLUDES(mu_);
  void unschedule(int64_t botID, std::optional<uint64_t> readAt) EXCLUDES(mu_);
  void unscheduleLocked(int64_t botID) REQUIRES(mu_);
  // For Resync: whether the bot was (un)scheduled after its read began;
  // with no `readAt`, notes a change of the bot now.
  bool changedSince(int64_t botID, std::optional<uint64_t> readAt) REQUIRES(mu_);
  // A timed firing skips when a run of the same bot is in progress; RunNow
  // waits for it instead. Both clear the bot's running mark on every way out.
  // On a shared store a timed firing runs only once this server claimed it.
  void runTimed(const BotJob& job, timer::Clock::TimePoint firing) EXCLUDES(runMu_);
  // Whether this server may run the firing; logs why not.
  bool claim(int64_t botID, int64_t minute);
  void finish(int64_t botID, int64_t minute);
  // Re-reads at `next` and every ResyncEvery after each read, until stopped.
  void resyncLoop(timer::Clock::TimePoint next) EXCLUDES(resyncMu_);
  void stopResync() EXCLUDES(resyncMu_);
  Status runWaiting(const BotJob& job) EXCLUDES(runMu_);
  // `work` with its exception, if any, logged and returned as the error.
  Status guarded(const std::function<void()>& work, std::optional<int64_t> botID);
  void endRun(int64_t botID) EXCLUDES(runMu_);

  // Constant after construction.
  db::DB& db_;
  Logger& logger_;
  const std::string contentDir_;
  const std::string archiveDir_;
  const RunFunc run_;
  const bool shared_;
  const std::chrono::milliseconds resyncEvery_;
  const std::chrono::seconds lease_;
  const std::string serverID_;
  timer::SystemClock systemClock_;
  timer::Clock& clock_;

  timer::Timer timer_;

  std::atomic<uint64_t> firingsClaimed_{0};
  std::atomic<uint64_t> firingsSkipped_{0};

  // Held exclusively for the whole of ScheduleBot and UnscheduleBot, folder
  // creation and timer calls included, so that a bot never ends up with two jobs.
  mutable SharedMutex mu_;
  std::unordered_map<int64_t, Registered> botJobs_ GUARDED_BY(mu_);
  // Counts the (un)schedulings of the API and RunNow; touched_ holds the
  // count at each bot's latest one not yet older than every Resync's read.
  uint64_t changes_ GUARDED_BY(mu_) = 0;
  std::unordered_map<int64_t, uint64_t> touched_ GUARDED_BY(mu_);
  // Bots whose job Resync could not build, with the record it tried.
  std::unordered_map<int64_t, models::Bot> unbuildable_ GUARDED_BY(mu_);

  // Held for the whole of a Resync, so that two never interleave.
  Mutex resyncRunMu_;
  // The re-reading thread and its state.
  Mutex resyncMu_;
  CondVar resyncCv_;
  bool resyncStopping_ GUARDED_BY(resyncMu_) = false;
  bool resyncWanted_ GUARDED_BY(resyncMu_) = false;
  std::thread resyncThread_ GUARDED_BY(resyncMu_);

  Mutex runMu_;
  CondVar runEnded_;
  std::unordered_set<int64_t> running_ GUARDED_BY(runMu_);  // bots with a run in progress
};

}  // namespace orvanta::scheduler
