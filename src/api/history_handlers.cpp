// The post history and statistics routes: GET /api/bots/:id/posts,
// GET /api/stats and GET /api/stats/:botId. Counts come from the history
// (src/history); the files waiting and posted and the next firing come from
// the scheduler's folders and its NextRun.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/handler_util.h"
#include "api/routes.h"
#include "common/strings.h"
#include "history/history.h"
#include "models/bot_folders.h"
#include "nostr/nip19.h"
#include "scheduler/scheduler.h"
#include "utils/files.h"

namespace orvanta::api {
namespace {

using Json = nlohmann::json;  // ad-hoc objects: members in ascending key order

Json timeJSON(const std::optional<models::Timestamp>& t) {
  if (!t) return nullptr;
  return t->FormatRFC3339();
}

// The entries of `dir` that the scheduler's random pick chooses from: not
// folders themselves (a link to one counts, as there) and with one of the
// media extensions in any case; 0 when the folder cannot be read (a bot
// never scheduled has none).
int64_t countMediaFiles(const std::string& dir) {
  const std::vector<std::string> extensions = utils::GetAllSupportedMediaExtensions();
  int64_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (it->symlink_status(typeEc).type() == std::filesystem::file_type::directory) continue;
    const std::string ext = utils::PathExtension(it->path().filename().string());
    if (ext.size() < 2) continue;
    for (const std::string& want : extensions) {
      if (EqualFold(std::string_view(ext).substr(1), want)) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// A query parameter as a positive integer; nullopt when absent, false in
// `ok` when present but not one.
std::optional<int64_t> positiveQuery(const http::RequestContext& c, std::string_view key, bool* ok) {
  *ok = true;
  auto text = c.GetQuery(key);
  if (!text) return std::nullopt;
  auto n = ParseBotID(*text);
  if (!n || *n < 1) {
    *ok = false;
    return std::nullopt;
  }
  return n;
}

Json postJSON(const history::PostItem& p, const std::string& author) {
  Json relays = nullptr;
  std::vector<std::string> accepted;
  for (const history::Receipt& r : p.Relays) {
    relays.push_back({{"url", r.URL}, {"accepted", r.Accepted}, {"message", r.Message}});
    if (r.Accepted) accepted.push_back(r.URL);
  }
  Json nevent = nullptr;
  if (p.Status == history::kPublished && !p.EventID.empty()) {
    if (auto text = nostr::EncodeNevent(p.EventID, accepted, author, p.Kind)) nevent = *text;
  }
  Json out = {
      {"id", p.ID},
      {"created_at", p.CreatedAt.FormatRFC3339()},
      {"status", p.Status},
      {"kind", p.Kind != 0 ? Json(p.Kind) : Json(nullptr)},
      {"content_filename", p.ContentFilename},
      {"media_url", p.MediaURL},
      {"event_id", p.EventID},
      {"nevent", nevent},
      {"error", p.Error},
      {"relays", relays},
  };
  // Only when there are some, so that a post without answers as before.
  if (!p.Warnings.empty()) out["warnings"] = p.Warnings;
  return out;
}

void putCounts(Json& out, const history::Counts& c) {
  out["published_24h"] = c.Published24h;
  out["failed_24h"] = c.Failed24h;
  out["published_7d"] = c.Published7d;
  out["failed_7d"] = c.Failed7d;
}

}  // namespace

void API::listBotPosts(http::RequestContext& c) const {
  auto id = botIDParam(c, "id");
  if (!id) return;
  auto bot = ownedBotOr404(c, *id);
  if (!bot) return;
  bool ok = true;
  int64_t limit = positiveQuery(c, "limit", &ok).value_or(history::kDefaultPageSize);
  if (!ok || limit > history::kMaxPageSize) {
    c.JSON(400, errorBody(fmt::format("Invalid limit: expected a whole number from 1 to {}", history::kMaxPageSize)));
    return;
  }
  auto before = positiveQuery(c, "before", &ok);
  if (!ok) {
    c.JSON(400, errorBody("Invalid before: expected the ID of a post"));
    return;
  }
  auto posts = history_.ListPosts(*id, limit, before);
  if (!posts) {
    failInternal(c, logger_, "Failed to get post history", *id, posts.error(), "Failed to get post history");
    return;
  }
  Json list = nullptr;
  for (const history::PostItem& p : *posts) list.push_back(postJSON(p, bot->Pubkey));
  c.JSON(200, list);
}

void API::getStats(http::RequestContext& c) const {
  auto stats = history_.GetOwnerStats(ownerOf(c));
  if (!stats) {
    failInternal(c, logger_, "Failed to get statistics", stats.error(), "Failed to get statistics");
    return;
  }
  Json out = {{"bots", stats->Bots}, {"enabled_bots", stats->EnabledBots}, {"last_post_at", timeJSON(stats->LastPostAt)}};
  putCounts(out, stats->Posts);
  c.JSON(200, out);
}

void API::getBotStats(http::RequestContext& c) const {
  auto id = botIDParam(c, "botId");
  if (!id || !ownedBotOr404(c, *id)) return;
  auto stats = history_.GetBotStats(*id);
  if (!stats) {
    failInternal(c, logger_, "Failed to get statistics", *id, stats.error(), "Failed to get statistics");
    return;
  }

  Json out = {{"bot_id", *id}, {"last_post_at", timeJSON(stats->LastPostAt)}};
  putCounts(out, stats->Posts);
  out["last_status"] = stats->LastStatus.empty() ? Json(nullptr) : Json(stats->LastStatus);

  const auto folders = models::BotFolders::Of(scheduler_.GetContentDir(), scheduler_.GetArchiveDir(), *id);
  out["files_waiting"] = countMediaFiles(folders.content);
  out["files_archived"] = countMediaFiles(folders.archive);
  std::optional<models::Timestamp> next;
  if (auto at = scheduler_.NextRun(*id)) next = models::Timestamp::FromSysTime(*at).Local();
  out["next_run_at"] = timeJSON(next);

  Json relays = nullptr;
  for (const history::RelayCount& r : stats->Relays) {
    relays.push_back({{"url", r.URL}, {"sent", r.Sent}, {"accepted", r.Accepted}});
  }
  out["relays"] = relays;
  Json days = Json::array();
  for (const history::DayCount& d : stats->PerDay) {
    days.push_back({{"date", d.Date}, {"published", d.Published}, {"failed", d.Failed}});
  }
  out["per_day"] = days;
  c.JSON(200, out);
}

}  // namespace orvanta::api
