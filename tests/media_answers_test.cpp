#include "media/upload/answers.h"

#include <gtest/gtest.h>

namespace orvanta::media::upload {
namespace {

// Every reader of a media server's answer returns an error for a body that
// makes the JSON library throw, whichever reader meets it.
TEST(MediaAnswers, BodiesThatMakeTheLibraryThrowAreErrors) {
  struct Case {
    const char* name;
    std::string body, error;
  };
  const Case kCases[] = {
      {"1e999", R"({"status":"success","n":1e999})", "invalid JSON: number out of range"},
      {"-1E400 in an array", R"({"a":[[-1E400]]})", "invalid JSON: number out of range"},
      {"an integer of 400 digits", "{\"size\":" + std::string(400, '9') + "}", "invalid JSON: number out of range"},
      {"just past a double", "1.7976931348623159e308", "invalid JSON: number out of range"},
      {"a lone surrogate", R"({"url":"\ud800"})", "invalid JSON at byte 15"},
      {"a byte that is not UTF-8", "{\"url\":\"\xff\"}", "invalid JSON at byte 9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto upload = ParseNIP96UploadResponse(c.body);
    ASSERT_FALSE(upload.has_value());
    EXPECT_EQ(upload.error().text(), c.error);
    auto status = ParseNIP96ProcessingStatus(c.body);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().text(), c.error);
    auto blossom = ParseBlossomResponse(c.body);
    ASSERT_FALSE(blossom.has_value());
    EXPECT_EQ(blossom.error().text(), c.error);
  }
  // A tiny number is zero, as a double reads it, and no error.
  auto tiny = ParseBlossomResponse(R"({"status":"success","n":1e-99999})");
  ASSERT_TRUE(tiny.has_value()) << tiny.error().text();
  EXPECT_EQ(tiny->status, "success");
}

TEST(MediaAnswers, AReaderThatThrowsGivesAnError) {
  auto missing = ReadJSONAnswer(R"({"a":1})", "T", [](const nlohmann::json& j) -> Result<int> {
    return j.at("b").get<int>();
  });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "json: key 'b' not found");
  auto wrongType = ReadJSONAnswer(R"({"a":"x"})", "T", [](const nlohmann::json& j) -> Result<int> {
    return j.at("a").get<int>();
  });
  ASSERT_FALSE(wrongType.has_value());
  EXPECT_EQ(wrongType.error().text(), "json: type must be number, but is string");
  auto notAnObject = ReadJSONAnswer("[1]", "T", [](const nlohmann::json&) -> Result<int> { return 1; });
  ASSERT_FALSE(notAnObject.has_value());
  EXPECT_EQ(notAnObject.error().text(), "json: cannot unmarshal array into value of type T");
}

}  // namespace
}  // namespace orvanta::media::upload
