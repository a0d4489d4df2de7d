#include "auth/used_events.h"

#include <span>

#include "auth/auth.h"
#include "common/encoding.h"
#include "db/db.h"
#include "db/shared_rows.h"

namespace orvanta::auth {
namespace {

constexpr int64_t kSweepEverySeconds = 60;

}  // namespace

Status MemoryUsedEvents::Use(const nostr::EventHash& id, int64_t forgetAfter, int64_t now) {
  MutexLock lock(mu_);
  // A full table is swept at most once a second: under a flood of logins a
  // sweep per login would walk the whole table each time.
  if (now >= nextSweep_ || (events_.size() >= maxEvents_ && now != lastSweep_)) {
    std::erase_if(events_, [now](const auto& entry) { return entry.second < now; });
    nextSweep_ = now + kSweepEverySeconds;
    lastSweep_ = now;
  }
  // One lookup for the common case; an event that finds the table full is taken out again.
  auto [it, inserted] = events_.try_emplace(id, forgetAfter);
  if (!inserted) return Fail(kInvalidLoginEvent);
  if (events_.size() > maxEvents_) {
    events_.erase(it);
    logger_.Warn("Login refused: too many recent logins", {{"limit", static_cast<int64_t>(maxEvents_)}});
    return Fail(kTooManyLogins);
  }
  return {};
}

Status DatabaseUsedEvents::Use(const nostr::EventHash& id, int64_t forgetAfter, int64_t now) {
  bool prune = false;
  {
    MutexLock lock(mu_);
    if (now >= nextPrune_) {
      nextPrune_ = now + kSweepEverySeconds;
      prune = true;
    }
  }
  // Every server prunes; whichever comes first finds the rows.
  if (prune) {
    if (auto pruned = db::PruneLoginEvents(db_, now); !pruned) {
      logger_.Warn("Failed to prune used login events", {ErrorField(pruned.error())});
    }
  }
  auto recorded = db::RecordLoginEvent(db_, HexEncode(std::span<const unsigned char>(id)), forgetAfter);
  if (!recorded) {
    logger_.Error("Failed to record login event", {ErrorField(recorded.error())});
    return Fail(recorded.error().wrap("failed to record login event"));
  }
  if (!*recorded) return Fail(kInvalidLoginEvent);
  return {};
}

}  // namespace orvanta::auth
