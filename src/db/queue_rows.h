// The rows behind a bot's queue: the owner's caption of each file (waiting
// or archived) and the waiting file pinned for the next firing, read and
// written here so that the scheduler and the API hold no statement. Plain
// functions over the database; safe from any thread. Errors are the
// database's own, unwrapped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/error.h"

namespace orvanta::db {

class Executor;

// Where a captioned file is: waiting in the content folder or archived.
enum class Place : int64_t { kWaiting = 0, kArchived = 1 };

// The caption of the bot's file at `place`, if it has one.
Result<std::optional<std::string>> GetCaption(Executor& db, int64_t botID, Place place, const std::string& name);
// Every caption of the bot's files at `place`, by file name.
Result<std::map<std::string, std::string>> GetCaptions(Executor& db, int64_t botID, Place place);
// Stores (or replaces) the caption; an empty one removes it.
Status SetCaption(Executor& db, int64_t botID, Place place, const std::string& name, const std::string& caption);
// Moves the caption of a file that moved (replacing one at its new place);
// nothing when it has none.
Status MoveCaption(Executor& db, int64_t botID, Place from, const std::string& fromName, Place to,
                   const std::string& toName);

// The bot's pinned file, if any.
Result<std::optional<std::string>> GetPin(Executor& db, int64_t botID);
Status SetPin(Executor& db, int64_t botID, const std::string& name);
Status ClearPin(Executor& db, int64_t botID);

}  // namespace orvanta::db
