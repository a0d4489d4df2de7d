/*
 * Helpers the API handlers share: they turn an error into text for a client, log a failure with
 * its details while answering 500 with the caller's own phrase, and read the bot ID and the owner
 * from a request.
 */
#include "api/handler_util.h"

#include <algorithm>
#include <charconv>

#include "api/routes.h"
#include "db/db.h"
#include "utils/files.h"

namespace orvanta::api {

std::string answerText(const Error& err) {
  static constexpr const ErrorCode* kForeign[] = {&utils::kSystemError, &db::kDatabaseError, &db::kBusy,
                                                  &db::kConstraint};
  std::string out;
  const Error* e = &err;
  for (; e->cause() != nullptr; e = e->cause()) {
    // A wrapping layer's text is its own phrase, ": " and its cause's text.
    const std::string& text = e->text();
    // With "open relay: timed out" over "timed out", 21 - 9 = 12 characters are kept, "open relay:
    // ". The min makes a cause longer than its wrapper add nothing instead of underflowing.
    out.append(text, 0, text.size() - std::min(text.size(), e->cause()->text().size()));
  }
  for (const ErrorCode* code : kForeign) {
    // For these codes the answer ends in the code's fixed text, leaving out the details the
    // innermost error carries.
    if (e->is(*code)) return out + std::string(code->text);
  }
  return out + e->text();
}

void failInternal(http::RequestContext& c, Logger& logger, std::string_view logMessage, Fields fields,
                  std::string_view answer, Logger::Loc loc) {
  logger.Log(Level::kError, logMessage, fields, loc);
  c.JSON(500, errorBody(answer));
}

void failInternal(http::RequestContext& c, Logger& logger, std::string_view logMessage, const Error& err,
                  std::string_view answer, Logger::Loc loc) {
  failInternal(c, logger, logMessage, {ErrorField(err)}, answer, loc);
}

void failInternal(http::RequestContext& c, Logger& logger, std::string_view logMessage, int64_t botID,
                  const Error& err, std::string_view answer, Logger::Loc loc) {
  failInternal(c, logger, logMessage, {{"bot_id", botID}, ErrorField(err)}, answer, loc);
}

std::optional<int64_t> ParseBotID(std::string_view text) {
  // from_chars takes a leading "-" but not "+"; a sign must be followed by digits.
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // "+5" is read as 5 and "-5" as -5, while "++5" and "+-5" are refused.
  if (digits.empty() || digits[0] == '+' || (digits[0] == '-' && !text.starts_with('-'))) return std::nullopt;
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Trailing text, as in "12a", and values beyond int64_t are refused too.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

// On nullopt the 400 answer has already been given, so the caller only has to return.
std::optional<int64_t> botIDParam(http::RequestContext& c, std::string_view name) {
  auto id = ParseBotID(c.Param(name));
  if (!id) c.JSON(400, errorBody("Invalid bot ID"));
  return id;
}

std::string ownerOf(const http::RequestContext& c) { return c.GetString(kPubkeyKey); }

}  // namespace orvanta::api
