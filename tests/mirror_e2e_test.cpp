// Mirror servers through the real binary, against strict Blossom peers and a
// relay: a bot whose owner lists two mirrors, one that copies the blob and
// one that fails, posts with the copy as its media's fallback and the
// failure as a warning of its history entry; its profile publish lists the
// Blossom server and then the mirrors as its server list (kind 10063).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "nostr/event.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/sign_in.h"
#include "support/test_images.h"
#include "support/test_media_server.h"
#include "support/test_relay.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;

constexpr const char* kPassword = "mirror end to end";
constexpr const char* kOwnerKey = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";

// The values of the imeta entries of `ev` named `key`.
std::vector<std::string> imetaValues(const nostr::Event& ev, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& tag : ev.tags) {
    if (tag.empty() || tag[0] != "imeta") continue;
    for (size_t i = 1; i < tag.size(); ++i) {
      if (tag[i].starts_with(key + " ")) out.push_back(tag[i].substr(key.size() + 1));
    }
  }
  return out;
}

// The one event of `kind` the relay holds, once it is there.
std::optional<nostr::Event> eventOfKind(const testing::TestRelay& relay, int kind) {
  std::optional<nostr::Event> found;
  testing::WaitFor(
      [&] {
        for (const nostr::Event& e : relay.Events()) {
          if (e.kind == kind) found = e;
        }
        return found.has_value();
      },
      20s);
  return found;
}

TEST(MirrorEndToEnd, AGoodMirrorIsAFallbackAndAFailingOneAWarning) {
  testing::TempDir dir;
  testing::TestRelay relay;
  testing::TestMediaServer nip96(testing::NIP96Handler()), primary(testing::BlossomHandler()),
      good(testing::BlossomHandler()), failing(testing::BlossomHandler());
  const int port = testing::FreePort();
  testing::WriteFile(dir / "config.yaml",
                     fmt::format("server_port: {}\n"
                                 "bot: {{keys_file: {}, content_dir: {}, archive_dir: {}}}\n"
                                 "db: {{path: {}}}\n"
                                 "media:\n"
                                 "  nip94: {{server_url: {}}}\n"
                                 "relays: []\n",
                                 port, (dir / "keys.json").string(), (dir / "content").string(),
                                 (dir / "archive").string(), (dir / "orvanta.db").string(), nip96.URL("/upload")));
  testing::ProcessOptions opts;
  opts.cwd = dir.path();
  // The owner's servers are all on loopback here, which the operator allows.
  opts.env = {{"ORVANTA_PASSWORD", kPassword},
              {"HOME", dir.path().string()},
              {"ORVANTA_MEDIA.ALLOW_PRIVATE_ADDRESSES", "true"}};
  opts.unset_env = {"ORVANTA_SERVER_PORT", "ORVANTA_DB.PATH"};
  testing::ChildProcess child({testing::ServerBinary(), "-config", (dir / "config.yaml").string()}, opts);
  ASSERT_TRUE(child.WaitForOutput("Listening and serving HTTP", 30s)) << child.Stderr();
  const std::string token = testing::SignIn(static_cast<uint16_t>(port), kOwnerKey);
  ASSERT_FALSE(token.empty()) << child.Stderr();
  auto request = [&](std::string_view method, const std::string& target, const std::string& body = "") {
    return testing::HttpRequest(static_cast<uint16_t>(port), method, target, {{"Authorization", "Bearer " + token}},
                                body);
  };

  auto created = request("POST", "/api/bots", Json{{"name", "mirrored"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const int64_t id = Json::parse(created.body)["id"];
  const std::string path = "/api/bots/" + std::to_string(id);
  const Json config = {{"post_config", {{"interval_minutes", 60}, {"hashtags", "[]"}, {"enabled", false}}},
                       {"media_config",
                        {{"primary_service", "blossom"},
                         {"fallback_service", ""},
                         {"blossom_server_url", primary.URL()},
                         {"blossom_mirrors", {good.URL(), failing.URL() + "/"}}}}};
  auto stored = request("PUT", path + "/config", config.dump());
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(Json::parse(stored.body)["media_config"]["blossom_mirrors"], Json::array({good.URL(), failing.URL()}));
  ASSERT_EQ(request("PUT", path + "/relays", Json{{{"url", relay.URL()}, {"read", true}, {"write", true}}}.dump()).status,
            200);

  const std::string png = testing::EncodePNG(12, 8), hash = testing::Sha256Hex(png);
  fs::create_directories(dir / fmt::format("content/bot_{}", id));
  testing::WriteFile(dir / fmt::format("content/bot_{}/harbour.png", id), png);
  failing.Enqueue({502, R"({"message":"origin unreachable"})"});
  EXPECT_EQ(request("POST", path + "/run").body, R"({"message":"Bot is running"})");
  const std::optional<nostr::Event> note = eventOfKind(relay, 1);
  ASSERT_TRUE(note) << child.Stderr();
  const nostr::Event& ev = *note;
  EXPECT_EQ(imetaValues(ev, "url"), std::vector<std::string>{primary.URL("/" + hash + ".png")});
  EXPECT_EQ(imetaValues(ev, "fallback"), std::vector<std::string>{good.URL("/" + hash + ".png")});
  // The copy is there, fetched by the mirror from the primary.
  EXPECT_EQ(testing::HttpGet(good.port(), "/" + hash + ".png").body, png);

  auto history = request("GET", path + "/posts");
  ASSERT_EQ(history.status, 200) << history.body;
  const Json items = Json::parse(history.body);
  ASSERT_EQ(items.size(), 1u) << history.body;
  EXPECT_EQ(items[0]["status"], "published");
  EXPECT_EQ(items[0]["event_id"], ev.id);
  EXPECT_EQ(items[0]["warnings"],
            Json::array({"mirror " + failing.URL() +
                         R"(: server returned non-success status: 502, body: {"message":"origin unreachable"})"}));
  EXPECT_THAT(child.Stderr(), HasSubstr(R"("msg":"Failed to mirror media")"));
  EXPECT_THAT(child.Stderr(), Not(HasSubstr("Nostr ey")));  // no token in the log

  // The profile names where the bot's blobs are: the server first, then the mirrors.
  ASSERT_EQ(request("POST", path + "/profile/publish").status, 200) << child.Stderr();
  const std::optional<nostr::Event> servers = eventOfKind(relay, 10063);
  ASSERT_TRUE(servers) << child.Stderr();
  EXPECT_EQ(servers->pubkey, ev.pubkey);
  EXPECT_EQ(servers->tags, (nostr::Tags{{"server", primary.URL()}, {"server", good.URL()}, {"server", failing.URL()}}));
}

}  // namespace
}  // namespace orvanta
