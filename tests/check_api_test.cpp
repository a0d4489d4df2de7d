// POST /api/bots/:id/check over real HTTP: each relay of the bot is opened
// and closed on a connection of its own (the pool keeps none), each media
// server is asked as an upload would ask it (the NIP-96 server document,
// Blossom's HEAD /upload with the bot's signed token), and what answered or
// failed is reported per relay and per server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/api_server.h"
#include "support/process.h"
#include "support/test_media_server.h"
#include "support/test_relay.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

constexpr const char* kOwnerKey = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";
constexpr const char* kOtherKey = "c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c7";

class CheckAPI : public ::testing::Test {
 protected:
  static testing::ApiServerOptions options() {
    testing::ApiServerOptions o;
    o.allowPrivateMediaAddresses = true;  // the test peers are on loopback
    return o;
  }
  void SetUp() override {
    token_ = server_.Token(kOwnerKey);
    id_ = server_.CreateBot(token_);
    ASSERT_GT(id_, 0);
  }
  std::string bot() const { return "/api/bots/" + std::to_string(id_); }
  void put(const std::string& path, const Json& body) {
    auto r = server_.Request("PUT", bot() + path, token_, body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  Json check() {
    auto r = server_.Request("POST", bot() + "/check", token_);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  testing::TestRelay relay_;
  testing::TestMediaServer nip96_{testing::NIP96Handler()};
  testing::TestMediaServer blossom_{testing::BlossomHandler()};
  testing::ApiServer server_{options()};
  std::string token_;
  int64_t id_ = 0;
};

TEST_F(CheckAPI, ReportsEachRelayAndMediaServer) {
  const std::string dead = "ws://127.0.0.1:" + std::to_string(testing::FreePort());
  put("/relays", Json::array({{{"url", relay_.URL()}, {"read", true}, {"write", true}},
                              {{"url", dead}, {"read", true}, {"write", false}}}));
  put("/config", {{"media_config",
                   {{"primary_service", "blossom"},
                    {"fallback_service", "nip94"},
                    {"blossom_server_url", blossom_.URL() + "/upload"},
                    {"nip94_server_url", nip96_.URL() + "/api/v2/upload"}}}});

  server_.Bots().WaitForRelayLists();  // the saved list's 10002 goes out through the pool first
  const size_t connections = relay_.Connections(), closes = relay_.CloseFrames();

  const Json got = check();
  ASSERT_EQ(got["relays"].size(), 2u) << got.dump();
  EXPECT_EQ(got["relays"][0]["url"], relay_.URL());
  EXPECT_EQ(got["relays"][0]["ok"], true);
  EXPECT_FALSE(got["relays"][0].contains("error"));
  EXPECT_EQ(got["relays"][1]["ok"], false);
  EXPECT_THAT(got["relays"][1]["error"].get<std::string>(), StartsWith("failed to connect to relay " + dead));
  // A connection of its own, opened and closed again; the pool's stays.
  EXPECT_EQ(relay_.Connections(), connections + 1);
  EXPECT_TRUE(relay_.WaitForCloseFrames(closes + 1));
  EXPECT_THAT(server_.RelayPool().URLs(), ::testing::ElementsAre(relay_.URL()));

  ASSERT_EQ(got["media_servers"].size(), 2u) << got.dump();
  const Json& primary = got["media_servers"][0];
  EXPECT_EQ(primary["role"], "primary");
  EXPECT_EQ(primary["service"], "blossom");
  EXPECT_EQ(primary["url"], blossom_.URL() + "/upload");
  EXPECT_EQ(primary["status"], 200);
  EXPECT_EQ(primary["ok"], true) << primary.dump();
  const Json& fallback = got["media_servers"][1];
  EXPECT_EQ(fallback["role"], "fallback");
  EXPECT_EQ(fallback["url"], nip96_.URL() + "/.well-known/nostr/nip96.json");
  EXPECT_EQ(fallback["ok"], true) << fallback.dump();

  // The Blossom server was asked with BUD-06's headers and the bot's token.
  const auto head = blossom_.Requests().back();
  EXPECT_EQ(head.method, "HEAD");
  EXPECT_FALSE(head.Header("X-Content-Length").empty());
  EXPECT_EQ(testing::DecodeBlossomAuthEvent(head.Header("Authorization")).kind, 24242);
}

TEST_F(CheckAPI, ServersThatRefuseSayWhy) {
  // A Blossom server that wants something else, and a NIP-96 URL whose
  // origin serves no server document.
  blossom_.Enqueue({403, "", "", {{"X-Reason", "uploads are for members only"}}});
  nip96_.Enqueue({404, "not here", "text/plain"});
  put("/relays", Json::array());
  put("/config", {{"media_config",
                   {{"primary_service", "nip94"},
                    {"fallback_service", "blossom"},
                    {"blossom_server_url", blossom_.URL()},
                    {"nip94_server_url", nip96_.URL() + "/upload"}}}});
  const Json got = check();
  EXPECT_TRUE(got["relays"].empty());
  ASSERT_EQ(got["media_servers"].size(), 2u) << got.dump();
  EXPECT_EQ(got["media_servers"][0]["service"], "nip94");
  EXPECT_EQ(got["media_servers"][0]["ok"], false);
  EXPECT_EQ(got["media_servers"][0]["status"], 404);
  EXPECT_EQ(got["media_servers"][0]["error"], "answered 404");
  EXPECT_EQ(got["media_servers"][1]["ok"], false);
  EXPECT_EQ(got["media_servers"][1]["status"], 403);
  EXPECT_EQ(got["media_servers"][1]["error"], "uploads are for members only");
}

TEST_F(CheckAPI, UnreachableServerAndOtherOwners) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  put("/config", {{"media_config", {{"primary_service", "nip94"}, {"nip94_server_url", closed + "/upload"}}}});
  const Json got = check();
  ASSERT_EQ(got["media_servers"].size(), 1u) << got.dump();
  EXPECT_EQ(got["media_servers"][0]["ok"], false);
  EXPECT_FALSE(got["media_servers"][0].contains("status"));
  EXPECT_THAT(got["media_servers"][0]["error"].get<std::string>(), HasSubstr(closed));

  // Another owner's bot looks missing; no token is no check.
  EXPECT_EQ(server_.Request("POST", bot() + "/check", server_.Token(kOtherKey)).status, 404);
  EXPECT_EQ(server_.Request("POST", bot() + "/check", "").status, 401);
}

}  // namespace
}  // namespace orvanta
