// Gift-wrapped direct messages across implementations: nostr-tools unwraps
// the messages we wrap and reads their texts, and we unwrap the ones it
// wraps. Needs node and the integration tests' packages (./scripts/deps).
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "nostr/gift_wrap/gift_wrap.h"
#include "support/node.h"
#include "support/process.h"

namespace orvanta::nostr::gift_wrap {
namespace {

using nlohmann::json;

constexpr std::string_view kBotSecret = "0000000000000000000000000000000000000000000000000000000000000003";
constexpr std::string_view kOwnerSecret = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";

std::string pub(std::string_view secret) { return PublicKeyFromPrivate(secret).value(); }

// What tests/integration/gift_wrap.mjs prints for `input`, parsed; null
// (and a failure that says why) when node could not give it.
json runNostrTools(const std::string& mode, const json& input) {
  testing::TempDir dir;
  testing::WriteFile(dir / "input.json", input.dump());
  auto out = testing::RunIntegrationNode({"gift_wrap.mjs", mode, (dir / "input.json").string()});
  return out ? json::parse(*out, nullptr, false) : json(nullptr);
}

TEST(GiftWrapWithNostrTools, NostrToolsReadsOurMessages) {
  const std::string texts[] = {
      "Bot \"sunrise\" could not post sunset.jpg.\nStep: upload\nError: upload failed: 413 Payload Too Large",
      "caf\xc3\xa9 \xf0\x9f\x8c\x85 \"quoted\" \\ back\tslash",
      std::string(70000, 'x'),  // beyond 64 KiB: the 6-byte length prefix
  };
  json wraps = json::array();
  for (const auto& text : texts) {
    auto wrap = WrapDirectMessage(kBotSecret, pub(kBotSecret), pub(kOwnerSecret), text, 1766000000);
    ASSERT_TRUE(wrap.has_value()) << wrap.error().text();
    wraps.push_back(json::parse(ToJSON(*wrap)));
  }
  json rumors = runNostrTools("unwrap", {{"secret", kOwnerSecret}, {"wraps", wraps}});
  ASSERT_TRUE(rumors.is_array()) << rumors.dump();
  ASSERT_EQ(rumors.size(), std::size(texts));
  for (size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rumors[i]["content"], texts[i]);
    EXPECT_EQ(rumors[i]["kind"], 14);
    EXPECT_EQ(rumors[i]["pubkey"], pub(kBotSecret));
    EXPECT_EQ(rumors[i]["created_at"], 1766000000);
    EXPECT_EQ(rumors[i]["tags"], json::parse(R"([["p",")" + pub(kOwnerSecret) + R"("]])"));
  }
}

TEST(GiftWrapWithNostrTools, WeReadNostrToolsMessages) {
  const std::string text = "Thanks, fixed the media server. \xe2\x9c\x93";
  json wrap = runNostrTools("wrap", {{"secret", kOwnerSecret}, {"to", pub(kBotSecret)}, {"text", text}});
  ASSERT_TRUE(wrap.is_object()) << wrap.dump();
  auto event = ParseEvent(wrap.dump());
  ASSERT_TRUE(event.has_value()) << event.error().text();
  auto rumor = UnwrapDirectMessage(kBotSecret, *event);
  ASSERT_TRUE(rumor.has_value()) << rumor.error().text();
  EXPECT_EQ(rumor->content, text);
  EXPECT_EQ(rumor->kind, 14);
  EXPECT_EQ(rumor->pubkey, pub(kOwnerSecret));
}

}  // namespace
}  // namespace orvanta::nostr::gift_wrap
