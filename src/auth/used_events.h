// The record of login events already accepted, which makes each login event
// good for one sign-in: in this process's memory (one server), or in the
// database's login_events table (several servers on one database, so that an
// event used on one is refused on all). Owned by the authentication service;
// thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "common/error.h"
#include "common/log.h"
#include "common/mutex.h"
#include "nostr/event.h"

namespace orvanta::db {
class DB;
}

namespace orvanta::auth {

class UsedEvents {
 public:
  virtual ~UsedEvents() = default;
  // Records the event `id` (its computed id) as used until `forgetAfter`,
  // at `now` (both Unix seconds). Fails with kInvalidLoginEvent when it was
  // recorded before, kTooManyLogins when the record is full.
  virtual Status Use(const nostr::EventHash& id, int64_t forgetAfter, int64_t now) = 0;
};

// At most `maxEvents` events remembered; beyond, Use refuses (kTooManyLogins,
// with a warning "Login refused: too many recent logins") until the oldest
// expire, rather than forgetting an event that could then be replayed.
class MemoryUsedEvents final : public UsedEvents {
 public:
  MemoryUsedEvents(Logger& logger, size_t maxEvents) : logger_(logger), maxEvents_(maxEvents) {}
  Status Use(const nostr::EventHash& id, int64_t forgetAfter, int64_t now) override EXCLUDES(mu_);

 private:
  // A SHA-256 is uniform enough that its first bytes serve as the table's hash.
  struct EventHashHash {
    size_t operator()(const nostr::EventHash& h) const noexcept {
      size_t v;
      std::memcpy(&v, h.data(), sizeof v);
      return v;
    }
  };

  // Constant after construction.
  Logger& logger_;
  const size_t maxEvents_;

  // State below is protected by mu_.
  Mutex mu_;
  // Computed event id (the hash, not its hex) -> forget after (Unix seconds).
  std::unordered_map<nostr::EventHash, int64_t, EventHashHash> events_ GUARDED_BY(mu_);
  int64_t nextSweep_ GUARDED_BY(mu_) = 0;
  int64_t lastSweep_ GUARDED_BY(mu_) = 0;
};

// The login_events table of `db` (which must outlive it): one row per event,
// its id in hex, inserted unless there is one already, so that of two servers
// given the same event at once exactly one accepts it. Rows that expired go
// about once a minute. A database failure fails Use with "failed to record
// login event: <cause>" (logged as "Failed to record login event"): no token
// without the record.
class DatabaseUsedEvents final : public UsedEvents {
 public:
  DatabaseUsedEvents(db::DB& db, Logger& logger) : db_(db), logger_(logger) {}
  Status Use(const nostr::EventHash& id, int64_t forgetAfter, int64_t now) override EXCLUDES(mu_);

 private:
  // Constant after construction.
  db::DB& db_;
  Logger& logger_;

  // State below is protected by mu_.
  Mutex mu_;
  int64_t nextPrune_ GUARDED_BY(mu_) = 0;
};

}  // namespace orvanta::auth
