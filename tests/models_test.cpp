/*
 * Pins the text, JSON and folder-name forms of the model types, mostly by tables of cases. The
 * timestamp tests format and parse both written forms and check the two kinds of equality. The bot
 * tests start from one filled-in record, turn it into a BotView and write that by two paths, a
 * document built by ToJSON and the direct writer MarshalBotJSON, which must agree byte for byte;
 * others decode JSON back into records. Schedules and folder names are checked for reading back to
 * what was written.
 */
#include "models/bot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "common/json.h"
#include "models/bot_folders.h"
#include "models/post_schedule.h"
#include "models/timestamp.h"

namespace orvanta::models {
namespace {

using ::testing::HasSubstr;

// Offsets are passed to Timestamp in seconds east of UTC, so they are built as multiples of this.
constexpr int kHour = 3600;

TEST(Timestamp, TextForms) {
  struct Case {
    std::string_view name;
    Timestamp t;
    std::string_view db, rfc3339;
  };
  // The two forms differ in the separator and in how they write a zero offset: +00:00 for the
  // database, Z for RFC 3339. The fraction loses its trailing zeros and vanishes when it is zero,
  // so 120'000'000 nanoseconds give .12 and 500 give .0000005.
  const Case kCases[] = {
      {"zero", Timestamp(), "0001-01-01 00:00:00+00:00", "0001-01-01T00:00:00Z"},
      {"utc whole second", Timestamp::Date(2024, 3, 5, 7, 8, 9), "2024-03-05 07:08:09+00:00",
       "2024-03-05T07:08:09Z"},
      {"trailing zeros dropped", Timestamp::Date(2024, 3, 5, 7, 8, 9, 120'000'000, 2 * kHour),
       "2024-03-05 07:08:09.12+02:00", "2024-03-05T07:08:09.12+02:00"},
      {"nine digits", Timestamp::Date(1999, 12, 31, 23, 59, 59, 1, 0), "1999-12-31 23:59:59.000000001+00:00",
       "1999-12-31T23:59:59.000000001Z"},
      {"negative half-hour offset", Timestamp::Date(2024, 1, 1, 0, 30, 0, 0, -(5 * kHour + 30 * 60)),
       "2024-01-01 00:30:00-05:30", "2024-01-01T00:30:00-05:30"},
      {"leap day before epoch", Timestamp::Date(1960, 2, 29, 12, 0, 0, 500, kHour),
       "1960-02-29 12:00:00.0000005+01:00", "1960-02-29T12:00:00.0000005+01:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t.FormatDB(), c.db);
    EXPECT_EQ(c.t.FormatRFC3339(), c.rfc3339);
    // Each form reads back as the same instant with the same offset.
    EXPECT_EQ(Timestamp::ParseDB(c.db), c.t);
    // ParseRFC3339 can fail and so returns a value or an error, unlike ParseDB above; the
    // assertion keeps the dereference below from running on an error.
    auto back = Timestamp::ParseRFC3339(c.rfc3339);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.t);
  }
}

TEST(Timestamp, InstantAndOffsetAreIndependent) {
  Timestamp utc = Timestamp::Date(2024, 6, 1, 10, 0, 0);
  // In keeps the instant and changes the offset it is shown with: 10:00 UTC becomes 12:00 at
  // +02:00, with the same Unix seconds.
  Timestamp cet = utc.In(2 * kHour);
  EXPECT_TRUE(cet.Equal(utc));
  EXPECT_FALSE(cet == utc);  // == also compares the offset
  EXPECT_EQ(cet.FormatDB(), "2024-06-01 12:00:00+02:00");
  EXPECT_EQ(cet.Unix(), utc.Unix());
  EXPECT_EQ(Timestamp::FromUnix(0).FormatRFC3339(), "1970-01-01T00:00:00Z");
  // Nanoseconds beyond one second carry over into the seconds: -1 s plus 1.5 s is half a second
  // after the epoch.
  EXPECT_EQ(Timestamp::FromUnix(-1, 1'500'000'000).FormatRFC3339(), "1970-01-01T00:00:00.5Z");
  // The zero time is recognised by its instant, so giving it another offset does not make it count
  // as set.
  EXPECT_TRUE(Timestamp().In(kHour).IsZero());
  EXPECT_TRUE(Timestamp::Date(2024, 1, 1, 0, 0, 0).Before(Timestamp::Date(2024, 1, 1, 0, 0, 0, 1)));
}

// The system clock spans about ±292 years around 1970; instants beyond stand
// at its ends instead of overflowing.
TEST(Timestamp, SysTimeSaturatesBeyondTheClocksRange) {
  using Clock = std::chrono::system_clock;
  struct Case {
    const char* name;
    Timestamp t;
    Clock::time_point want;
  };
  // A signed 64-bit count of nanoseconds reaches from 1677 to 2262, so years 1600 and 2300 already
  // fall outside, as does the zero time in year 1. The nanosecond row also needs a system clock
  // that ticks in nanoseconds: with a coarser tick the duration would not convert implicitly and
  // the line would not compile.
  const Case kCases[] = {
      {"the zero time", Timestamp(), Clock::time_point::min()},
      {"year 1600", Timestamp::Date(1600, 1, 1, 0, 0, 0), Clock::time_point::min()},
      {"year 9999", Timestamp::Date(9999, 12, 31, 23, 59, 59, 999'999'999), Clock::time_point::max()},
      {"year 2300", Timestamp::Date(2300, 1, 1, 0, 0, 0), Clock::time_point::max()},
      {"within range", Timestamp::FromUnix(1'700'000'000, 5), Clock::time_point(std::chrono::nanoseconds(1'700'000'000'000'000'005))},
      {"before 1970", Timestamp::FromUnix(-86400), Clock::time_point(-std::chrono::hours(24))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t.SysTime(), c.want);
  }
}

TEST(Timestamp, ParseDBForms) {
  const Timestamp kFull = Timestamp::Date(2024, 3, 5, 7, 8, 9, 123'456'789, 0);
  struct Case {
    std::string_view name, text;
    Timestamp want;
  };
  // Seconds may be left out only when no offset follows, and a fraction may be of any length but
  // keeps nine digits. One trailing Z is taken off before the forms are tried, which is why a Z
  // after an offset passes while a second Z is left over and fails.
  const Case kCases[] = {
      {"space, fraction, offset", "2024-03-05 07:08:09.123456789+02:00",
       Timestamp::Date(2024, 3, 5, 7, 8, 9, 123'456'789, 2 * kHour)},
      {"T, fraction, offset", "2024-03-05T07:08:09.5-07:00",
       Timestamp::Date(2024, 3, 5, 7, 8, 9, 500'000'000, -7 * kHour)},
      {"space, fraction", "2024-03-05 07:08:09.123456789", kFull},
      {"T, fraction", "2024-03-05T07:08:09.123456789", kFull},
      {"space, seconds (column default)", "2024-03-05 07:08:09", Timestamp::Date(2024, 3, 5, 7, 8, 9)},
      {"T, seconds", "2024-03-05T07:08:09", Timestamp::Date(2024, 3, 5, 7, 8, 9)},
      {"space, minutes", "2024-03-05 07:08", Timestamp::Date(2024, 3, 5, 7, 8, 0)},
      {"T, minutes", "2024-03-05T07:08", Timestamp::Date(2024, 3, 5, 7, 8, 0)},
      {"date alone", "2024-03-05", Timestamp::Date(2024, 3, 5, 0, 0, 0)},
      {"trailing Z dropped", "2024-03-05T07:08:09.123456789Z", kFull},
      {"Z after an offset", "2024-03-05 07:08:09+02:00Z", Timestamp::Date(2024, 3, 5, 7, 8, 9, 0, 2 * kHour)},
      {"one-digit hour", "2024-03-05 7:08:09", Timestamp::Date(2024, 3, 5, 7, 8, 9)},
      {"digits past nine dropped", "2024-03-05 07:08:09.1234567891", kFull},
      {"comma fraction", "2024-03-05 07:08:09,5", Timestamp::Date(2024, 3, 5, 7, 8, 9, 500'000'000)},
      // Nothing below fits a form: the zero time, without an error.
      {"empty", "", Timestamp()},
      {"words", "yesterday", Timestamp()},
      {"no such day", "2023-02-29 00:00:00", Timestamp()},
      {"hour 24", "2024-03-05 24:00:00", Timestamp()},
      {"minutes with offset", "2024-03-05 07:08+02:00", Timestamp()},
      {"offset without colon", "2024-03-05 07:08:09+0200", Timestamp()},
      {"space before offset", "2024-03-05 07:08:09 +02:00", Timestamp()},
      {"short month", "2024-3-05", Timestamp()},
      {"point without digits", "2024-03-05 07:08:09.", Timestamp()},
      {"two Zs", "2024-03-05 07:08:09ZZ", Timestamp()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // ParseDB gives no error to test, so a malformed text looks the same to a caller as a stored
    // zero time.
    Timestamp got = Timestamp::ParseDB(c.text);
    EXPECT_EQ(got, c.want) << got.FormatDB();
  }
}

TEST(Timestamp, ParseRFC3339IsStrict) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case kCases[] = {
      {"2024-03-05T07:08:09Z", true},
      {"2024-03-05T07:08:09.000000001+14:00", true},
      {"2024-03-05 07:08:09Z", false},  // the database form is not RFC 3339 here
      {"2024-03-05T07:08:09", false},   // an offset is required
      {"2024-03-05T07:08Z", false},
      {"2024-03-05T7:08:09Z", false},
      {"2024-03-05T07:08:09+24:00", false},
      {"2024-03-05T07:08:09.Z", false},
      {"2024-03-05", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = Timestamp::ParseRFC3339(c.text);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      // The error must quote the rejected text. For the empty row this holds of any message, so
      // there the check amounts to an error being returned.
      EXPECT_THAT(got.error().text(), HasSubstr(std::string(c.text)));
    }
  }
}

// The common starting record, with a distinct value in most fields so that a swapped pair shows up
// in the output. The website, schedule, jitter and mirrors are left unset and the post kind at its
// default, because those keys are written only when set; tests that need them add them to their
// copy. The settings and relays are filled by position, so a reordered member in those structs
// changes what these values mean.
Bot fullBot() {
  Bot b;
  b.ID = 7;
  b.Pubkey = std::string(64, 'a');
  b.EncryptedPrivkey = "sealed";
  b.Name = "name";
  b.DisplayName = "Display";
  b.Bio = "bio";
  b.Nip05 = "n@x.org";
  b.ZapAddress = "z@x.org";
  b.ProfilePicture = "https://x.org/p.png";
  b.Banner = "https://x.org/b.png";
  b.CreatedAt = Timestamp::Date(2024, 3, 5, 7, 8, 9, 250'000'000, 2 * kHour);
  b.OwnerPubkey = std::string(64, 'b');
  b.PostConfig = PostConfig{1, 7, "[\"art\"]", 45, "tpl", true};
  b.MediaConfig = MediaConfig{2, 7, "nip94", "blossom", "https://n.org", "https://b.org"};
  b.Relays = {Relay{3, 7, "wss://r.org", true, false}};
  return b;
}

// A bot record has no JSON form: an answer written from one would carry its
// key, so only its view can be written.
template <class T>
constexpr bool kHasJSONForm = requires(const T& v) { ToJSON(v); };
// The requires expression turns a missing overload into false instead of a compile error, so the
// absence of a function can be asserted.
template <class T>
constexpr bool kHasAnswerText = requires(const T& v) { MarshalBotJSON(v); };
// These fail the build, not the run, so an overload that accepts a Bot is caught as soon as this
// file is compiled.
static_assert(!kHasJSONForm<Bot> && !kHasAnswerText<Bot>);
static_assert(kHasJSONForm<BotView> && kHasAnswerText<BotView>);
// The JSON library also converts implicitly, through to_json functions it finds by argument type,
// so the direct conversion and the one for a list are ruled out separately.
static_assert(!std::is_constructible_v<nlohmann::ordered_json, const Bot&>);
static_assert(!std::is_constructible_v<nlohmann::ordered_json, const std::vector<Bot>&>);
// The counterpart that must hold: it shows that the conversion works for a type that has a JSON
// form, and so that the two refusals above mean something.
static_assert(std::is_constructible_v<nlohmann::ordered_json, const BotView&>);

// The whole text is spelled out, so this pins key names, key order and omissions at once. The
// sealed key and each record's BotID of 7 are set in the input and must not appear. The tests that
// compare the two writers with each other rely on this one for the actual wording.
TEST(BotJSON, FullFormInFieldOrderWithoutKeyOrBotIDs) {
  EXPECT_EQ(MarshalJSON(ToJSON(BotView::Of(fullBot()))),
            R"({"id":7,"pubkey":")" + std::string(64, 'a') +
                R"(","name":"name","display_name":"Display","bio":"bio",)"
                R"("nip05":"n@x.org","zap_address":"z@x.org","profile_picture":"https://x.org/p.png",)"
                R"("banner":"https://x.org/b.png","created_at":"2024-03-05T07:08:09.25+02:00","owner_pubkey":")" +
                std::string(64, 'b') +
                R"(","post_config":{"id":1,"hashtags":"[\"art\"]","interval_minutes":45,"post_template":"tpl","enabled":true},)"
                R"("media_config":{"id":2,"primary_service":"nip94","fallback_service":"blossom",)"
                R"("nip94_server_url":"https://n.org","blossom_server_url":"https://b.org"},)"
                R"("relays":[{"id":3,"url":"wss://r.org","read":true,"write":false}]})");
}

TEST(BotJSON, EmptyPartsAreLeftOut) {
  BotView b;
  b.Name = "n";
  nlohmann::ordered_json j = b;
  std::vector<std::string> keys;
  // An ordered_json iterates in the order of insertion, so the comparison below checks the order
  // of the keys as well as their presence. Empty texts stay in; the settings, relays and website
  // do not.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "pubkey", "name", "display_name", "bio", "nip05",
                                            "zap_address", "profile_picture", "banner", "created_at",
                                            "owner_pubkey"}));
  EXPECT_EQ(j["created_at"], "0001-01-01T00:00:00Z");
  // Present but empty settings records are still written.
  b.PostConfig = PostConfig{};
  EXPECT_TRUE(ToJSON(b).contains("post_config"));
}

// The answer writer against the document form it stands in for: every text
// field of every record carries the row's text.
TEST(BotJSON, AnswerWriterMatchesTheDocumentForm) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  // The control-byte text passes its length, 8, because it starts with a NUL. The separator row
  // ends with U+202A, a close neighbour of U+2028 and U+2029 that is not a separator itself. The
  // invalid row holds a lone lead byte, a byte UTF-8 never uses, a cut sequence, a surrogate, an
  // overlong slash and a code point above U+10FFFF.
  const Case kCases[] = {
      {"empty", ""},
      {"quotes and backslashes", R"(say "hi" \ back\slash \")"},
      {"html", "<script>alert('x')</script> & &amp; >"},
      {"short escapes", "a\bb\fc\nd\re\tf"},
      {"other control bytes", std::string("\x00\x01\x1f\x7f end", 8)},
      {"non-ASCII", "caf\xC3\xA9" " \xE2\x82\xAC \xF0\x9F\x98\x80 \xE4\xB8\xAD"},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\xAA"},
      {"invalid UTF-8", "bad \xC3 \xFF \xE2\x80 \xED\xA0\x80 \xC0\xAF \xF4\x90\x80\x80 " "end"},
      {"truncated at the end", "cut \xF0\x9F\x98"},
      {"hashtags text", R"(["art","<b>"])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bot b = fullBot();
    b.EncryptedPrivkey.clear();
    // The fields are listed by hand, so a text field added to a record is covered here only once
    // its address is added. The pointers into the optional settings and the first relay are valid
    // because fullBot fills those in.
    for (std::string* f : {&b.Pubkey, &b.Name, &b.DisplayName, &b.Bio, &b.Nip05, &b.ZapAddress,
                           &b.ProfilePicture, &b.Banner, &b.OwnerPubkey, &b.PostConfig->Hashtags,
                           &b.PostConfig->PostTemplate, &b.MediaConfig->PrimaryService,
                           &b.MediaConfig->FallbackService, &b.MediaConfig->Nip94ServerURL,
                           &b.MediaConfig->BlossomServerURL, &b.Relays[0].URL}) {
      *f = c.text;
    }
    // A second relay makes the writer separate list items, and its flags are the reverse of the
    // first one's.
    b.Relays.push_back(Relay{4, 7, c.text + "2", false, true});
    BotView v = BotView::Of(b);
    // Neither side is a literal, so this proves agreement between the two writers, not that the
    // shared form is right.
    EXPECT_EQ(MarshalBotJSON(v), MarshalJSON(ToJSON(v)));
  }
}

// A schedule and a jitter in the answer writer, as in the document; a
// stored text that is not JSON answers null rather than breaking the answer.
TEST(BotJSON, AnswerWriterWritesTheScheduleAsTheDocumentDoes) {
  const std::string kSchedules[] = {
      R"({"times":["09:00","18:30"],"days":[1,2,3,4,5],"timezone":"Europe/Berlin"})",
      R"({"times":["00:00"],"days":[],"timezone":"UTC"})",
      "not json",
  };
  for (const auto& text : kSchedules) {
    SCOPED_TRACE(text);
    Bot b = fullBot();
    b.PostConfig->Schedule = text;
    b.PostConfig->JitterMinutes = 12;
    BotView v = BotView::Of(b);
    EXPECT_EQ(MarshalBotJSON(v), MarshalJSON(ToJSON(v)));
    // A valid stored text must appear character for character, and the closing brace in the
    // expected piece shows that the jitter is the last key of the settings.
    EXPECT_THAT(MarshalBotJSON(v), HasSubstr(text == "not json" ? R"("schedule":null,"jitter_minutes":12})"
                                                               : R"("schedule":)" + text + R"(,"jitter_minutes":12})"));
  }
}

// The stored text reads back as written, by the quick reader of its own form
// and by the document's way for any other form of the same value.
TEST(PostSchedule, StoredTextReadsBackTheSameEitherWay) {
  struct Case {
    std::string_view name, text;
    // Rows are also addressed by position after the loop: the spaced row must stay third and the
    // stored form first.
    bool ok;
  } const kCases[] = {
      {"stored form", R"({"times":["09:00","18:30"],"days":[1,2,3,4,5],"timezone":"Europe/Berlin"})", true},
      {"no days", R"({"times":["23:59"],"days":[],"timezone":"Etc/GMT+5"})", true},
      {"spaced", R"({ "times": ["18:30", "09:00"], "days": [5, 4, 3, 2, 1], "timezone": "Europe/Berlin" })", true},
      {"repeats", R"({"times":["09:00","09:00"],"days":[1,1],"timezone":"UTC"})", true},
      {"keys in another order", R"({"timezone":"UTC","days":[],"times":["09:00"]})", true},
      {"hour 24", R"({"times":["24:00"],"days":[],"timezone":"UTC"})", false},
      {"day 8", R"({"times":["09:00"],"days":[8],"timezone":"UTC"})", false},
      {"trailing text", R"({"times":["09:00"],"days":[],"timezone":"UTC"}x)", false},
      {"cut short", R"({"times":["09:00"],"days":[],"timezone":"UTC")", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = PostSchedule::Parse(c.text);
    ASSERT_EQ(s.has_value(), c.ok);
    // A rejected row stops here: there is no schedule to compare, and the document parser below
    // would throw on the texts that are not valid JSON.
    if (!c.ok) {
      EXPECT_TRUE(s.error().is(kInvalidPostSetting));
      continue;
    }
    // Text writes the stored form, so parsing it again covers the quick reader even for rows whose
    // own text is in another form.
    auto again = PostSchedule::Parse(s->Text());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *s);
    // Parsing the row into a document first and decoding that must give the same schedule as Parse
    // did from the raw text.
    auto viaDocument = PostSchedule::FromJSON(nlohmann::ordered_json::parse(c.text));
    ASSERT_TRUE(viaDocument.has_value());
    EXPECT_EQ(*viaDocument, *s);
  }
  // Times and days are put in ascending order and the spacing goes, so 18:30, 09:00 with days 5 to
  // 1 is written exactly as the first row.
  auto berlin = PostSchedule::Parse(kCases[2].text);
  EXPECT_EQ(berlin->Text(), kCases[0].text);
}

// Every byte value alone, and before a continuation byte, in one field.
TEST(BotJSON, AnswerWriterMatchesTheDocumentFormForEveryByte) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int byte = 0; byte < 256; ++byte) {
    // The longer tails sit on the edges of UTF-8: A0 80 completes a character after E0 but makes a
    // surrogate after ED, and 90 80 80 is valid after F0 but lies past U+10FFFF after F4. With 256
    // bytes and four tails this makes 1024 texts.
    for (std::string_view after : {"", "\x80", "\xA0\x80", "\x90\x80\x80"}) {
      SCOPED_TRACE(testing::Message() << "byte " << byte << " before " << after.size() << " more");
      BotView v;
      // The count-and-character constructor keeps a zero byte, and the x and y around it show
      // whether the writer resumes at the right place after a bad sequence.
      v.Bio = "x" + std::string(1, static_cast<char>(byte)) + std::string(after) + "y";
      EXPECT_EQ(MarshalBotJSON(v), MarshalJSON(ToJSON(v)));
    }
  }
}

TEST(BotJSON, AnswerWriterLeavesOutWhatTheDocumentLeavesOut) {
  struct Case {
    std::string_view name;
    Bot bot;
  };
  Bot bare;
  Bot settingsOnly = fullBot();
  settingsOnly.Relays.clear();
  Bot emptySettings;
  emptySettings.PostConfig = PostConfig{};
  emptySettings.MediaConfig = MediaConfig{};
  Bot extremes = fullBot();
  // The smallest int64 has no positive counterpart, so a writer that printed a sign and then the
  // negated value would overflow on it. The time adds a negative half-hour offset and a fraction
  // of one nanosecond.
  extremes.ID = std::numeric_limits<int64_t>::max();
  extremes.PostConfig->IntervalMinutes = std::numeric_limits<int64_t>::min();
  extremes.MediaConfig->ID = -1;
  extremes.CreatedAt = Timestamp::Date(1969, 12, 31, 23, 59, 59, 1, -(9 * kHour + 30 * 60));
  Bot withWebsite = fullBot();
  withWebsite.Website = "https://bot.example/?a=<b>";
  Bot pictures = fullBot();
  pictures.PostConfig->PostKind = 20;
  Bot mirrored = fullBot();
  mirrored.MediaConfig->BlossomMirrors = {"https://m1.example", "https://m2.example/<b>&\"q\""};
  const Case kCases[] = {
      {"website set", withWebsite},
      {"picture posts", pictures},
      {"mirror servers", mirrored},
      {"no related data", bare},
      {"settings without relays", settingsOnly},
      {"empty settings records", emptySettings},
      {"extreme numbers and times", extremes},
      {"full", fullBot()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BotView v = BotView::Of(c.bot);
    EXPECT_EQ(MarshalBotJSON(v), MarshalJSON(ToJSON(v)));
    // The website sits after the banner, and only when set.
    const std::string text = MarshalBotJSON(v);
    // Comparing presence with the expected condition checks both directions in one line: the key
    // must be there when the website is set and absent when it is not.
    EXPECT_EQ(text.find(R"("website")") != std::string::npos, !c.bot.Website.empty());
    if (!c.bot.Website.empty()) {
      EXPECT_LT(text.find(R"("banner")"), text.find(R"("website")"));
    }
    // The post kind closes the post settings, and only when it is not 1.
    const bool picture = c.bot.PostConfig && c.bot.PostConfig->PostKind != 1;
    // The closing brace in the searched text proves the position, and the check after it that the
    // key does not turn up elsewhere when the kind is 1. The match relies on enabled being true,
    // as it is in fullBot.
    EXPECT_EQ(text.find(R"("enabled":true,"post_kind":20})") != std::string::npos, picture);
    EXPECT_EQ(text.find("post_kind") != std::string::npos, picture);
    // The mirrors close the media settings, and only when there are some.
    const bool mirrors = c.bot.MediaConfig && !c.bot.MediaConfig->BlossomMirrors.empty();
    // The searched piece joins the server URL to the first mirror, which proves the order of the
    // keys; the comma at its end shows that a second mirror follows.
    EXPECT_EQ(text.find(R"("blossom_server_url":"https://b.org","blossom_mirrors":["https://m1.example",)") !=
                  std::string::npos,
              mirrors);
    EXPECT_EQ(text.find("blossom_mirrors") != std::string::npos, mirrors);
  }
}

TEST(BotJSON, DecodeRoundTripsTheEncodedForm) {
  Bot want = fullBot();
  want.PostConfig->PostKind = 20;
  want.MediaConfig->BlossomMirrors = {"https://m1.example", "https://m2.example"};
  Bot got;
  ASSERT_TRUE(FromJSON(ToJSON(BotView::Of(want)), &got));
  // Neither the key nor BotID is in the JSON form, so they do not come back.
  want.EncryptedPrivkey.clear();
  // Relays are set to zero by index, which is enough because fullBot has just one.
  want.PostConfig->BotID = want.MediaConfig->BotID = want.Relays[0].BotID = 0;
  EXPECT_EQ(got, want);
}

TEST(BotJSON, DecodeMatchesKeysLooselyAndSkipsNullAndUnknown) {
  Bot b;
  b.Bio = "kept";
  b.PostConfig = PostConfig{5, 9, "[]", 60, "", false};
  // Key names match without regard to case, a null leaves the field as it was, and unknown keys
  // are passed over whatever they hold.
  auto st = DecodeJSON(R"({"NAME":"n","Display_Name":"d","bio":null,"unknown":{"x":[1]},
                           "post_config":{"Interval_Minutes":15,"bot_id":42,"enabled":null},
                           "relays":[{"URL":"wss://a","Read":true},null]})",
                       &b);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(b.Name, "n");
  EXPECT_EQ(b.DisplayName, "d");
  EXPECT_EQ(b.Bio, "kept");
  ASSERT_TRUE(b.PostConfig);
  // Decoded into the record that was there: untouched fields stay, bot_id is not read.
  EXPECT_EQ(*b.PostConfig, (PostConfig{5, 9, "[]", 15, "", false}));
  // A null inside the list still counts as an item and becomes a default relay, so two entries
  // come out.
  ASSERT_EQ(b.Relays.size(), 2u);
  EXPECT_EQ(b.Relays[0], (Relay{0, 0, "wss://a", true, false}));
  EXPECT_EQ(b.Relays[1], Relay{});
  EXPECT_FALSE(b.MediaConfig);

  Bot untouched = fullBot();
  // A null document succeeds and changes nothing, the same rule as for a single field.
  ASSERT_TRUE(DecodeJSON("null", &untouched));
  EXPECT_EQ(untouched, fullBot());
}

TEST(BotJSON, DecodeWrongTypesFail) {
  struct Case {
    std::string_view name, body, error;
  };
  // Messages name the field by its path from Bot but give no index for list items: a bad flag in a
  // relay is reported as Bot.relays.write. A number that does not fit an integer is quoted, as 1.5
  // is, while one given for a text is not. 9223372036854775808 is one more than an int64 holds.
  const Case kCases[] = {
      {"number for text", R"({"name":5})", "json: cannot unmarshal number into field Bot.name of type string"},
      {"text for integer", R"({"id":"5"})", "json: cannot unmarshal string into field Bot.id of type int64"},
      {"fraction for integer", R"({"id":1.5})", "json: cannot unmarshal number 1.5 into field Bot.id of type int64"},
      {"too large", R"({"id":9223372036854775808})", "into field Bot.id of type int64"},
      {"nested bool", R"({"post_config":{"enabled":"true"}})",
       "json: cannot unmarshal string into field Bot.post_config.enabled of type bool"},
      {"post kind neither 1 nor 20", R"({"post_config":{"post_kind":21}})",
       "json: field Bot.post_config.post_kind: 21 is neither 1 nor 20"},
      {"post kind 0", R"({"post_config":{"post_kind":0}})", "post_kind: 0 is neither 1 nor 20"},
      {"post kind as text", R"({"post_config":{"post_kind":"20"}})",
       "json: cannot unmarshal string into field Bot.post_config.post_kind of type int64"},
      {"mirrors not a list", R"({"media_config":{"blossom_mirrors":"https://m.example"}})",
       "json: cannot unmarshal string into field Bot.media_config.blossom_mirrors of type []string"},
      {"mirror not text", R"({"media_config":{"blossom_mirrors":["https://m.example",5]}})",
       "json: cannot unmarshal number into field Bot.media_config.blossom_mirrors of type string"},
      {"settings not an object", R"({"media_config":[]})",
       "json: cannot unmarshal array into field Bot.media_config of type MediaConfig"},
      {"relays not a list", R"({"relays":{}})", "json: cannot unmarshal object into field Bot.relays of type Relay list"},
      {"relay field", R"({"relays":[{"write":1}]})", "field Bot.relays.write of type bool"},
      {"time not text", R"({"created_at":5})", "into field Bot.created_at of type date-time"},
      {"time not RFC 3339", R"({"created_at":"2024-03-05 07:08:09"})",
       "json: field Bot.created_at: parsing time \"2024-03-05 07:08:09\""},
      {"not an object", R"([1])", "json: cannot unmarshal array into value of type Bot"},
      {"syntax", R"({"name":)", "invalid JSON: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bot b;
    auto st = DecodeJSON(c.body, &b);
    ASSERT_FALSE(st);
    // The texts are matched as pieces, so a row may pin just the part that matters; the syntax row
    // fixes no more than the prefix.
    EXPECT_THAT(st.error().text(), HasSubstr(std::string(c.error)));
  }
}

TEST(BotJSON, RelayListAndWrappedRecords) {
  // The list starts with a stale relay to show that decoding replaces it: the result has one item,
  // and its BotID is 0 rather than the old 1.
  std::vector<Relay> relays{Relay{1, 1, "old", true, true}};
  ASSERT_TRUE(DecodeJSON(R"([{"id":4,"url":"wss://x","read":false,"write":true}])", &relays));
  EXPECT_EQ(relays, (std::vector<Relay>{Relay{4, 0, "wss://x", false, true}}));
  EXPECT_FALSE(DecodeJSON(R"({"url":"x"})", &relays));

  auto body = nlohmann::ordered_json::parse(R"({"Post_Config":{"hashtags":"[]"},"media_config":null})");
  // FindMember matches loosely like the decoder, so Post_Config is found under post_config.
  const auto* post = FindMember(body, "post_config");
  ASSERT_NE(post, nullptr);
  PostConfig pc;
  ASSERT_TRUE(FromJSON(*post, &pc));
  EXPECT_EQ(pc.Hashtags, "[]");
  // A missing key gives a null pointer, while a key present with the value null gives a pointer to
  // a JSON null, so a caller can tell left out from set to null.
  ASSERT_NE(FindMember(body, "media_config"), nullptr);
  EXPECT_TRUE(FindMember(body, "media_config")->is_null());
  EXPECT_EQ(FindMember(body, "relays"), nullptr);
}

// IDOf is the strict inverse of Of: it accepts a name only if Of would spell that id the same way.
// Reading bot_07 as 7 would give one bot two folder names, so it yields no id, as do signs,
// suffixes, zero and numbers past the int64 range.
TEST(BotFolders, IDOfReadsOnlyNamesAsOfSpellsThem) {
  EXPECT_EQ(BotFolders::Of("/c", "/a", 42).content, "/c/bot_42");
  EXPECT_EQ(BotFolders::Of("/c", "/a", 42).archive, "/a/bot_42");
  struct Case {
    std::string_view name, folder;
    std::optional<int64_t> id;
  } const kCases[] = {
      {"one", "bot_1", 1},
      {"several digits", "bot_1234", 1234},
      {"largest id", "bot_9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"past the largest id", "bot_9223372036854775808", std::nullopt},
      {"zero", "bot_0", std::nullopt},
      {"leading zero", "bot_07", std::nullopt},
      {"plus sign", "bot_+7", std::nullopt},
      {"minus sign", "bot_-7", std::nullopt},
      {"no digits", "bot_", std::nullopt},
      {"suffix", "bot_7.bak", std::nullopt},
      {"trailing space", "bot_7 ", std::nullopt},
      {"trailing slash", "bot_7/", std::nullopt},
      {"upper case", "Bot_7", std::nullopt},
      {"prefix", "old_bot_7", std::nullopt},
      {"other name", "notes", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BotFolders::IDOf(c.folder), c.id);
    // For accepted names the round trip is closed: building the folder from the id must give back
    // the very name it was read from.
    if (c.id) {
      EXPECT_EQ(std::filesystem::path(BotFolders::Of("r", "r", *c.id).content).filename(), c.folder);
    }
  }
}

}  // namespace
}  // namespace orvanta::models
