// Small pieces every API handler shares: the error and confirmation bodies,
// the owner of a request and the parsing of bot ids from the path. Internal
// to src/api; stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "common/log.h"
#include "http/request_context.h"

namespace orvanta::api {

// {"error": message}
inline nlohmann::json errorBody(std::string_view message) { return nlohmann::json{{"error", message}}; }
// {"message": message}
inline nlohmann::json messageBody(std::string_view message) { return nlohmann::json{{"message", message}}; }

// The text of an error for an answer that passes it on: its chain of
// context phrases, ending in the cause's text, except that a cause from the
// file system or the database (utils::kSystemError, db::kDatabaseError,
// db::kBusy, db::kConstraint) ends it with the sentinel's fixed text, so
// that no server path and no SQL reaches a client. Log the error itself.
std::string answerText(const Error& err);

// The end of a request that failed inside the server: logs `logMessage` at
// error level with the error (and the bot's id first, in the second form)
// and answers 500 {"error": answer}. The log line names the caller's line.
void failInternal(http::RequestContext& c, Logger& logger, std::string_view logMessage, const Error& err,
                  std::string_view answer, Logger::Loc loc = Logger::Loc::current());
void failInternal(http::RequestContext& c, Logger& logger, std::string_view logMessage, int64_t botID,
                  const Error& err, std::string_view answer, Logger::Loc loc = Logger::Loc::current());
// The same with the log line's fields given whole (the error's among them).
void failInternal(http::RequestContext& c, Logger& logger, std::string_view logMessage, Fields fields,
                  std::string_view answer, Logger::Loc loc = Logger::Loc::current());

// A signed 64-bit decimal integer with an optional leading "+" or "-" and
// nothing else; nullopt otherwise (empty, other characters, out of range).
std::optional<int64_t> ParseBotID(std::string_view text);

// The path parameter `name` as a bot id; answers 400 {"error":"Invalid bot ID"}
// and returns nullopt when it does not parse.
std::optional<int64_t> botIDParam(http::RequestContext& c, std::string_view name);

// The owner's public key that requireAuth left on the request ("" if none).
std::string ownerOf(const http::RequestContext& c);

}  // namespace orvanta::api
