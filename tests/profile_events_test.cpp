// The events that describe a bot: its profile's automation, zap and website
// fields, its relay list and its media server list.
#include "nostr/events/event_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvanta::nostr::events {
namespace {

// Both the signing lookups and the expected pubkeys in these tests come from this one key.
constexpr std::string_view kKey = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";

// The manager asks the callback for a private key when it signs. The callback ignores which pubkey
// is asked for and hands back kKey, so only events made for this fixture's pubkey can verify.
struct Fixture {
  std::string pubkey = PublicKeyFromPrivate(kKey).value();
  std::unique_ptr<EventManager> manager = NewEventManager([](const std::string&) -> Result<std::string> {
    return std::string(kKey);
  });

  // Recomputes the id from the event's fields and then checks the signature, so a field changed
  // after signing shows up. A failed ASSERT here leaves only this helper; the calling test carries
  // on.
  void expectSigned(const Event& ev) {
    EXPECT_EQ(ev.pubkey, pubkey);
    EXPECT_EQ(ev.id, ComputeID(ev));
    auto ok = CheckSignature(ev);
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_TRUE(*ok);
  }
};

TEST(ProfileMetadata, ZapAddressAndWebsite) {
  Fixture f;
  struct Case {
    const char* name;
    std::string zap;
    std::string website;
    std::string content;
  };
  const Case kCases[] = {
      {"no zap address, no website", "", "", R"({"about":"","bot":true,"display_name":"","name":"n"})"},
      {"lightning address", "tips@wallet.example", "",
       R"({"about":"","bot":true,"display_name":"","lud16":"tips@wallet.example","name":"n"})"},
      {"address with spaces, capitals and a lightning: prefix", "  lightning:Tips.Bot+1@Wallet.Example \n", "",
       R"({"about":"","bot":true,"display_name":"","lud16":"tips.bot+1@wallet.example","name":"n"})"},
      {"LNURL is no address", "LNURL1DP68GURN8GHJ7UM9WFMXJCM99E3K7MF0V9CXJ0M385EKVCENXC6R2C35XVUKXEFCV5MKVV34X5EKZD3EV56NYD3HXQURZEPEXEJXXEPNXSCRVWFNV9NXZCN9XQ6XYEFHVGCXXCMYXYMNSERXFQ5FNS", "", R"({"about":"","bot":true,"display_name":"","name":"n"})"},
      {"URL is no address", "https://wallet.example/pay", "", R"({"about":"","bot":true,"display_name":"","name":"n"})"},
      {"no name", "@wallet.example", "", R"({"about":"","bot":true,"display_name":"","name":"n"})"},
      {"domain without a dot", "tips@localhost", "", R"({"about":"","bot":true,"display_name":"","name":"n"})"},
      {"two at signs", "a@b@wallet.example", "", R"({"about":"","bot":true,"display_name":"","name":"n"})"},
      {"empty domain label", "tips@wallet..example", "", R"({"about":"","bot":true,"display_name":"","name":"n"})"},
      {"website set", "", "https://bot.example/about?a=1&b=2",
       R"({"about":"","bot":true,"display_name":"","name":"n","website":"https://bot.example/about?a=1\u0026b=2"})"},
      {"both", "tips@wallet.example", "https://bot.example",
       R"({"about":"","bot":true,"display_name":"","lud16":"tips@wallet.example","name":"n","website":"https://bot.example"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    models::Bot bot;
    bot.Pubkey = f.pubkey;
    bot.Name = "n";
    bot.ZapAddress = c.zap;
    bot.Website = c.website;
    auto ev = f.manager->CreateAndSignMetadataEvent(bot);
    // Ends the whole test, not just this row, because the lines below dereference ev.
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    EXPECT_EQ(ev->content, c.content);
    EXPECT_TRUE(ev->tags.empty());
    f.expectSigned(*ev);
  }
}

TEST(RelayList, MarkersFromFlags) {
  Fixture f;
  auto relay = [](std::string url, bool read, bool write) {
    models::Relay r;
    r.URL = std::move(url);
    r.Read = read;
    r.Write = write;
    return r;
  };
  // The four rows cover each combination of the two flags. Both set gives a tag without a marker,
  // one set gives that marker, and neither set drops the relay, so four relays yield three tags in
  // their given order.
  const std::vector<models::Relay> relays = {
      relay("wss://both.example", true, true),
      relay("wss://write.example", false, true),
      relay("wss://read.example", true, false),
      relay("wss://neither.example", false, false),
  };
  auto ev = f.manager->CreateAndSignRelayListEvent(f.pubkey, relays);
  ASSERT_TRUE(ev.has_value()) << ev.error().text();
  EXPECT_EQ(ev->kind, 10002);
  EXPECT_EQ(ev->content, "");
  EXPECT_EQ(ev->tags, (Tags{{"r", "wss://both.example"},
                            {"r", "wss://write.example", "write"},
                            {"r", "wss://read.example", "read"}}));
  f.expectSigned(*ev);

  // A bot without relays is not an error; it gets a list event with no tags.
  auto empty = f.manager->CreateAndSignRelayListEvent(f.pubkey, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->tags.empty());
}

TEST(ServerList, ServerTagsInOrder) {
  Fixture f;
  // The first server is given twice on purpose. The repeat is dropped and the first occurrence
  // keeps its place, so two tags remain.
  auto ev = f.manager->CreateAndSignServerListEvent(
      f.pubkey, {"https://blossom.example", "", "https://mirror.example", "https://blossom.example"});
  ASSERT_TRUE(ev.has_value()) << ev.error().text();
  EXPECT_EQ(ev->kind, 10063);
  EXPECT_EQ(ev->content, "");
  EXPECT_EQ(ev->tags, (Tags{{"server", "https://blossom.example"}, {"server", "https://mirror.example"}}));
  f.expectSigned(*ev);
}

// Relays keep the lower id when two versions of a list share created_at, so
// lists made within one second must still follow each other in time; notes
// are not replaceable and keep the clock's time.
TEST(ReplaceableLists, LaterVersionsInOneSecondStillReplace) {
  // The clock is frozen, so any difference between timestamps comes from the manager itself. The
  // lambda below captures this variable by reference, so it must outlive the manager.
  const auto second = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto manager = NewEventManager([](const std::string&) -> Result<std::string> { return std::string(kKey); },
                                 [&] { return second; });
  const std::string pubkey = PublicKeyFromPrivate(kKey).value();
  std::vector<int64_t> relayLists, serverLists;
  for (int i = 0; i < 3; ++i) {
    relayLists.push_back(manager->CreateAndSignRelayListEvent(pubkey, {}).value().created_at);
    serverLists.push_back(manager->CreateAndSignServerListEvent(pubkey, {"https://b.example"}).value().created_at);
  }
  // The first list takes the clock's reading; each later one takes the previous time plus one,
  // giving 0, 1 and 2 seconds past the frozen reading.
  EXPECT_EQ(relayLists, (std::vector<int64_t>{1'800'000'000, 1'800'000'001, 1'800'000'002}));
  EXPECT_EQ(serverLists, relayLists);  // each kind counts on its own
  models::Bot bot;
  bot.Pubkey = pubkey;
  // Metadata has had no earlier version here, so it gets the plain clock reading even though both
  // lists have already moved two seconds past it.
  EXPECT_EQ(manager->CreateAndSignMetadataEvent(bot).value().created_at, 1'800'000'000);
  EXPECT_EQ(manager->CreateAndSignTextNoteEvent(pubkey, "a", {}).value().created_at, 1'800'000'000);
}

}  // namespace
}  // namespace orvanta::nostr::events
