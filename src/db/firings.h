// The firings table: with several servers on one shared store, a row per bot
// and firing minute names the server that runs that firing. Every server
// keeps timers for all enabled bots; at a due firing each tries to claim its
// row and only the one that gets it runs. A claim that its server does not
// finish within its lease (the server died or hung) may be taken again; the
// pending-post rule keeps that second run from posting a file twice. Plain
// functions over the database; safe from any thread. Errors are the
// database's own, unwrapped.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace orvanta::db {

class Executor;

inline constexpr std::chrono::minutes kDefaultFiringLease{10};
// How long finished and abandoned rows are kept: long past any lease, and
// short enough that the table holds about a day of firings.
inline constexpr std::chrono::hours kFiringsKept{24};

// Creates the firings table and its index, "IF NOT EXISTS" ("failed to
// create firings table: <cause>", "failed to create firings index: <cause>").
Status CreateFiringTables(Executor& db);

// Claims the bot's firing at `minute` (Unix minutes) for `server` at `now`
// (Unix seconds), in one statement: true when this server got it, either
// first or by taking over a claim that is not finished and older than
// `lease`; false when another server holds it, or finished it.
Result<bool> Claim(Executor& db, int64_t botID, int64_t minute, const std::string& server, int64_t now,
                   std::chrono::seconds lease);

// Marks the firing done by `server` (nothing when another server has taken
// it over since).
Status Finish(Executor& db, int64_t botID, int64_t minute, const std::string& server);

// Deletes the rows of firings before `minute` (Unix minutes); how many.
Result<int64_t> PruneFirings(Executor& db, int64_t beforeMinute);

}  // namespace orvanta::db
