// RecentUploads: one bot's uploads by exact URL, the oldest forgotten past
// the bound, a repeated URL kept once as the newest, bots kept apart.
#include "api/recent_uploads.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::api {
namespace {

nostr::events::MediaRef upload(int i, std::string hash = "") {
  return {.url = "https://media.example/" + std::to_string(i) + ".webp", .type = "image/webp", .hash = std::move(hash)};
}

TEST(RecentUploads, FindsByBotAndExactURL) {
  RecentUploads kept;
  kept.Remember(1, upload(0, "aa"));
  struct Case {
    std::string name;
    int64_t bot;
    std::string url;
    bool found;
  } const kCases[] = {
      {"its own upload", 1, upload(0).url, true},
      {"another bot", 2, upload(0).url, false},
      {"a query after the URL", 1, upload(0).url + "?w=1", false},
      {"another case", 1, "HTTPS://media.example/0.webp", false},
      {"no URL", 1, "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto found = kept.Find(c.bot, c.url);
    ASSERT_EQ(found.has_value(), c.found);
    if (found) {
      EXPECT_EQ(found->hash, "aa");
    }
  }
}

TEST(RecentUploads, KeepsTheLastUploadsOfEachBot) {
  RecentUploads kept;
  kept.Remember(2, upload(0));
  for (int i = 0; i <= int(RecentUploads::kPerBot); ++i) kept.Remember(1, upload(i));
  EXPECT_FALSE(kept.Find(1, upload(0).url)) << "the oldest goes past the bound";
  EXPECT_TRUE(kept.Find(1, upload(1).url));
  EXPECT_TRUE(kept.Find(1, upload(int(RecentUploads::kPerBot)).url));
  EXPECT_TRUE(kept.Find(2, upload(0).url)) << "another bot's uploads count apart";

  // Sent again, a URL is the newest, kept once with the latest answer.
  kept.Remember(1, upload(1, "bb"));
  kept.Remember(1, upload(1000));
  EXPECT_EQ(kept.Find(1, upload(1).url).value_or(upload(0)).hash, "bb");
  EXPECT_TRUE(kept.Find(1, upload(3).url)) << "one entry left for the one added";
  EXPECT_FALSE(kept.Find(1, upload(2).url));

  kept.Forget(1);
  EXPECT_FALSE(kept.Find(1, upload(1).url));
  EXPECT_TRUE(kept.Find(2, upload(0).url));
}

}  // namespace
}  // namespace orvanta::api
