/*
 * Lets the logger write to a string stream and parses each line back as JSON, so entries are
 * checked as a log reader meets them. The clock and the exit action are passed to the constructor,
 * which lets a test stop time or survive a fatal entry. The remaining tests cover the helpers
 * beside the logger: time text, which depends on the process-wide TZ variable, JSON output, and
 * errors that are wrapped and compared.
 */
#include "common/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "common/json.h"

namespace orvanta {
namespace {

using std::chrono::system_clock;
using ::testing::HasSubstr;

// Parsing throws on a line that is not JSON, a blank one included, so stray output fails the test.
// The ordered type keeps members as written.
std::vector<nlohmann::ordered_json> lines(const std::string& text) {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(Logger, EntryLayout) {
  std::ostringstream out;
  Logger log(out);
  // Must leave no trace: the count of 2 below covers Info and Error only.
  log.Debug("Dropped");
  log.Info("Starting server", {{"address", ":8765"}, {"bot_id", 7}});
  log.Error("Failed to start scheduler", {ErrorField(Error("boom"))});

  auto got = lines(out.str());
  ASSERT_EQ(got.size(), 2u);
  // The fixed members come first, then the caller's fields in the order passed.
  EXPECT_EQ(keysOf(got[0]),
            (std::vector<std::string>{"level", "ts", "caller", "msg", "address", "bot_id"}));
  EXPECT_EQ(got[0]["level"], "info");
  EXPECT_EQ(got[0]["msg"], "Starting server");
  EXPECT_EQ(got[0]["address"], ":8765");
  EXPECT_EQ(got[0]["bot_id"], 7);
  EXPECT_THAT(got[0]["caller"].get<std::string>(), ::testing::MatchesRegex("tests/log_test\\.cpp:[0-9]+"));
  EXPECT_EQ(keysOf(got[1]),
            (std::vector<std::string>{"level", "ts", "caller", "msg", "error", "stacktrace"}));
  EXPECT_EQ(got[1]["level"], "error");
  EXPECT_FALSE(got[1]["stacktrace"].get<std::string>().empty());
}

TEST(Logger, FatalWritesThenExits) {
  std::ostringstream out;
  int code = -1;
  struct Exited {};
  // Throwing leaves Fatal without ending the test process; code starts at -1, so a 1 proves the
  // handler ran.
  Logger log(out, nullptr, [&](int c) {
    code = c;
    throw Exited{};
  });
  EXPECT_THROW(log.Fatal("Failed to load config", {ErrorField(Error("x"))}), Exited);
  EXPECT_EQ(code, 1);
  auto got = lines(out.str());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["level"], "fatal");
  EXPECT_EQ(got[0]["error"], "x");
  EXPECT_TRUE(got[0].contains("stacktrace"));
}

TEST(Logger, SamplesPerSecondPerLevelAndMessage) {
  std::ostringstream out;
  auto now = system_clock::time_point(std::chrono::seconds(1'800'000'000));
  // The lambda reads now by reference, so moving now later moves the logger's clock.
  Logger log(out, [&] { return now; });
  for (int i = 0; i < 350; ++i) log.Info("Hot");
  // With a counter shared between levels this would be the 351st message and be dropped.
  log.Warn("Hot");  // another level is counted apart
  log.Info("Cold");
  // 100 first, then the 200th and 300th.
  EXPECT_EQ(lines(out.str()).size(), 102u + 2u);

  out.str("");
  now += std::chrono::seconds(1);
  // Had the count gone on from 350, only the 400th would be written here, one line instead of 100.
  for (int i = 0; i < 100; ++i) log.Info("Hot");
  EXPECT_EQ(lines(out.str()).size(), 100u) << "a new second starts a new window";
}

TEST(Logger, TimeFormat) {
  struct Case {
    const char* name;
    const char* tz;
    int64_t millis;
    const char* want;
  };
  const Case kCases[] = {
      {"utc", "UTC", 1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
      {"east", "Europe/Berlin", 1'700'000'000'005, "2023-11-14T23:13:20.005+0100"},
      {"west", "America/New_York", 1'700'000'000'000, "2023-11-14T17:13:20.000-0500"},
  };
  // Copied into a string, because setenv may invalidate what getenv returned.
  std::string saved = getenv("TZ") ? getenv("TZ") : "";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    setenv("TZ", c.tz, 1);
    // Makes the C library read the changed TZ.
    tzset();
    EXPECT_EQ(FormatLogTime(system_clock::time_point(std::chrono::milliseconds(c.millis))), c.want);
  }
  if (saved.empty()) unsetenv("TZ"); else setenv("TZ", saved.c_str(), 1);
  tzset();
}

TEST(MarshalJSON, EscapesHTMLCharacters) {
  nlohmann::json j = {{"b", "a<b>&c\u2028\u2029"}, {"a", nullptr}};
  // nlohmann::json sorts its keys, so "a" comes first here, while ordered_json below keeps "z"
  // first.
  EXPECT_EQ(MarshalJSON(j), R"({"a":null,"b":"a\u003cb\u003e\u0026c\u2028\u2029"})");
  nlohmann::ordered_json o = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(MarshalJSON(o), R"({"z":1,"a":2})");
  // A byte that is not UTF-8 becomes U+FFFD, where the library's default dump would throw.
  EXPECT_EQ(MarshalJSON(nlohmann::json("\xff")), "\"\xEF\xBF\xBD\"");
}

TEST(Error, WrapAndSentinels) {
  static constexpr ErrorCode kNotFound{"key not found"};
  Error e = Error(kNotFound).wrap("failed to get private key").wrap("failed to sign picture event");
  EXPECT_EQ(e.text(), "failed to sign picture event: failed to get private key: key not found");
  EXPECT_TRUE(e.is(kNotFound));
  // Same text as kNotFound but a separate static object, so it has its own address.
  static constexpr ErrorCode kOther{"key not found"};
  EXPECT_FALSE(e.is(kOther)) << "sentinels compare by identity, not text";
}

}  // namespace
}  // namespace orvanta
