/*
 * Builds a whole server inside the test process and drives it through its real port. The
 * constructor creates each part after those it refers to, ending with the API object that starts
 * listening. The key store supplies private keys to the event manager and to both uploaders'
 * signing callbacks. Token, Request and CreateBot then talk to the port as an outside client
 * would, while Log reads back the file the logger writes.
 */
#include "support/api_server.h"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "media/upload/blossom/uploader.h"
#include "media/upload/nip96/uploader.h"
#include "nostr/event.h"
#include "support/sign_in.h"
#include "support/test_database.h"

namespace orvanta::testing {

// Parts are created in the order the members are declared, so they are destroyed in reverse and
// each one goes before those it refers to. Keep both orders in step when adding a part.
ApiServer::ApiServer(ApiServerOptions options) {
  logFile_.open(dir_ / "server.log");
  logger_ = std::make_unique<Logger>(logFile_);
  db_ = OpenTestDatabase(dir_ / "orvanta.db");
  // ADD_FAILURE marks the test failed but does not return, so construction carries on.
  if (auto st = db_->Initialize(); !st) ADD_FAILURE() << st.error().text();
  keys_ = std::move(*crypto::NewKeyStore((dir_ / "keys.json").string(), "api test secret"));
  // Capturing this is sound because the class can be neither copied nor moved.
  events_ = nostr::events::NewEventManager([this](const std::string& pk) { return keys_->GetPrivateKey(pk); });
  relays_ = nostr::relay::NewManager(*logger_);
  publisher_ = std::make_unique<posting::Publisher>(*relays_, *logger_);
  bots_ = api::NewBotService(*db_, *keys_, *events_, *publisher_, *logger_,
                             {(dir_ / "content").string(), (dir_ / "archive").string()});
  auth_ = auth::Service::NewService(db_.get(), *logger_, "api test secret", std::chrono::hours(1), "");
  // Calling an empty std::function throws, so a missing run is replaced with one that does
  // nothing.
  auto run = options.run ? options.run : [](const scheduler::BotJob&) {};
  scheduler_ = scheduler::Scheduler::New(*db_, *logger_, (dir_ / "content").string(), (dir_ / "archive").string(),
                                         std::move(run), scheduler::SchedulerOptions{.clock = options.clock});
  history_ = history::History::New(*db_, options.now);
  nip94_ = media::upload::nip96::NewUploader(
      "", *logger_,
      [this](const std::string& url, const std::string& method, const std::string& payloadHash,
             const std::string& pubkey) -> Result<std::string> {
        std::string privkey = TRY(keys_->GetPrivateKey(pubkey));
        return media::upload::nip96::CreateNIP98AuthHeaderForHash(url, method, payloadHash, privkey);
      });
  blossom_ = media::upload::blossom::NewUploader(
      "", *logger_,
      [this](const std::string& url, const std::string& method, const std::string& blobHash,
             const std::string& pubkey, const std::string& description) -> Result<std::string> {
        std::string privkey = TRY(keys_->GetPrivateKey(pubkey));
        return media::upload::blossom::CreateBlossomAuthHeader(url, method, privkey, blobHash, description);
      });
  uploaders_ = std::make_unique<media::upload::Uploaders>(
      *nip94_, *blossom_, *logger_,
      media::upload::Uploaders::Options{.allowPrivateAddresses = options.allowPrivateMediaAddresses});
  api_ = api::API::NewAPI(*logger_, *bots_, *auth_, *scheduler_, *history_, *uploaders_, (dir_ / "web").string(),
                          options.maxUploadBytes, options.serverOptions, options.limits, options.metrics);
  // Port 0 makes the system pick a free port; port_ keeps the number actually bound, or stays 0 if
  // listening fails.
  auto port = api_->Server().Listen("127.0.0.1:0");
  if (port) port_ = *port;
  api_->Server().Start();
}

// Shuts the server down before stopping the scheduler its API refers to; the members are destroyed
// only after both.
ApiServer::~ApiServer() {
  api_->Server().Shutdown();
  scheduler_->Stop();
}

std::string ApiServer::Token(std::string_view ownerPrivkey) { return SignIn(port_, ownerPrivkey); }

HttpResponse ApiServer::Request(std::string_view method, std::string_view target, std::string_view token,
                                std::string_view body, HeaderList headers) {
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return HttpRequest(port_, method, target, headers, body);
}

// Returns 0 unless the answer is a 201 holding a JSON object with an id; the non-throwing parse
// turns a malformed body into a discarded value.
int64_t ApiServer::CreateBot(std::string_view token, std::string_view name) {
  auto res = Request("POST", "/api/bots", token, nlohmann::json{{"name", name}}.dump());
  auto j = nlohmann::json::parse(res.body, nullptr, false);
  return res.status == 201 && j.is_object() ? j.value("id", int64_t{0}) : 0;
}

std::string ApiServer::Log() {
  logger_->Flush();
  return ReadFile(dir_ / "server.log");
}

// Only builds the path: bot 7 gives content/bot_7 under the temp folder.
std::filesystem::path ApiServer::ContentDir(int64_t botID) const {
  return dir_ / ("content/bot_" + std::to_string(botID));
}

}  // namespace orvanta::testing
