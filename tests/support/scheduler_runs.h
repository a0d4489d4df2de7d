// What the scheduler's tests share: a run function that counts and holds
// runs, and the row of a firing's claim. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "db/db.h"
#include "scheduler/scheduler.h"
#include "support/wait.h"

namespace orvanta::testing {

// Holds runs until opened, or has them throw; counts them per bot.
class Runs {
 public:
  void Run(const scheduler::BotJob& job) {
    std::unique_lock lock(mu_);
    ++started_[job.bot.ID];
    last_[job.bot.ID] = job;
    if (throw_) throw std::out_of_range("number out of range");
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    --inside_;
  }
  void Throw(bool on) {
    std::lock_guard lock(mu_);
    throw_ = on;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Started(int64_t botID) {
    std::lock_guard lock(mu_);
    return started_[botID];
  }
  int Inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }
  // The job of the bot's latest run.
  scheduler::BotJob Last(int64_t botID) {
    std::lock_guard lock(mu_);
    return last_[botID];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool throw_ = false;
  int inside_ = 0;
  std::map<int64_t, int> started_;
  std::map<int64_t, scheduler::BotJob> last_;
};

// The row of the bot's firing at `minute` (Unix minutes): its server, and
// " finished" when it is; "" when there is none.
inline std::string FiringRow(db::Executor& db, int64_t botID, int64_t minute) {
  db::Rows rows = Must(db.Query("SELECT server, finished FROM firings WHERE bot_id = ? AND minute = ?", {botID, minute}));
  if (rows.empty()) return "";
  std::string server;
  bool finished = false;
  Must(rows[0].Scan(&server, &finished));
  return server + (finished ? " finished" : "");
}

}  // namespace orvanta::testing
