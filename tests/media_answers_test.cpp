/*
 * Feeds hand-written bodies to the functions that read media server answers and checks the exact
 * error text. The NIP-96 and Blossom readers get the same bodies and must agree, and
 * ReadJSONAnswer is also called directly with small callbacks that throw. The last test covers
 * QuoteAnswer, which bounds how much of an answer an error may repeat.
 */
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
  // Byte positions count from 1: in the surrogate case byte 15 is the closing quote, where the
  // second half of the pair should start, and in the next case byte 9 is the 0xff itself. The bare
  // number is no object either, but parsing fails first, so the range error is reported.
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
  // at("b") throws inside the callback; the exception comes back as an error, with "json: " in
  // place of the library's bracketed exception id.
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
  // This callback would succeed, so the error shows that a non-object is refused before it runs.
  // "T" only names the type in the message.
  auto notAnObject = ReadJSONAnswer("[1]", "T", [](const nlohmann::json&) -> Result<int> { return 1; });
  ASSERT_FALSE(notAnObject.has_value());
  EXPECT_EQ(notAnObject.error().text(), "json: cannot unmarshal array into value of type T");
}

// An error text quotes at most 200 bytes of a remote answer, cut where a
// UTF-8 sequence starts, and shows the cut.
TEST(MediaAnswers, QuotesAreBounded) {
  const std::string a199(199, 'a'), a200(200, 'a');
  struct Case {
    const char* name;
    // With 199 letters, a two-byte character would fill bytes 200 and 201, so the cut moves back
    // to 199; after 198 letters it ends at 200 and stays. Stray continuation bytes have no start
    // to move back to, so the cut remains at 200: 196 letters and 4 of them.
    std::string text, quoted;
  } const kCases[] = {
      {"empty", "", ""},
      {"short", "disk full", "disk full"},
      {"exactly the bound", a200, a200},
      {"one byte over", a200 + "b", a200 + "\u2026"},
      {"large", std::string(1 << 20, 'x'), std::string(200, 'x') + "\u2026"},
      {"two-byte sequence across the bound", a199 + "\u00e9" + "tail", a199 + "\u2026"},
      {"two-byte sequence ending at the bound", std::string(198, 'a') + "\u00e9" + "tail",
       std::string(198, 'a') + "\u00e9" + "\u2026"},
      {"four-byte sequence across the bound", std::string(197, 'a') + "\U0001F600" + "tail",
       std::string(197, 'a') + "\u2026"},
      {"continuation bytes without a lead", std::string(196, 'a') + std::string(10, '\x80'),
       std::string(196, 'a') + std::string(4, '\x80') + "\u2026"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string quoted = QuoteAnswer(c.text);
    EXPECT_EQ(quoted, c.quoted);
    // The ellipsis takes 3 bytes in UTF-8 and comes on top of the bound, so a quote can reach 203
    // bytes.
    EXPECT_LE(quoted.size(), kMaxQuotedAnswerBytes + std::string("\u2026").size());
  }
}

}  // namespace
}  // namespace orvanta::media::upload
