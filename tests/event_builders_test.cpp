// The event builders of EventManager: the kinds, tags and content of every
// event the bots publish, each signed with the bot's own key.
#include "nostr/events/event_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"

namespace orvanta::nostr::events {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The fixture's key lookup fails with this code. Signing.Failures looks for it twice, through is()
// and as the tail of the full message, so a change to the text must be made there too.
constexpr ErrorCode kNoKey{"key not found"};
constexpr std::string_view kKeyA = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
constexpr std::string_view kKeyB = "0000000000000000000000000000000000000000000000000000000000000003";
// The public key that belongs to kKeyB. The "mismatched" entry hands out kKeyB, and the event it
// signs is expected to carry this key.
constexpr std::string_view kPubB = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
// As long as a real key but starting with two characters that are not hex digits, so decoding
// stops at the first 'z'. The rest looks like key material, which lets Signing.Failures check that
// the error message does not quote it.
constexpr std::string_view kBadKey = "zz7dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ff";
constexpr int64_t kNow = 1700000000;

// A key store stand-in: a fixed map, recording which keys were asked for.
struct Fixture {
  // Declared before keys, whose first entry is built from it: members are initialized in the order
  // of declaration.
  std::string pubA = PublicKeyFromPrivate(kKeyA).value();
  // Looked up by whatever name a test passes as the public key, so "mismatched" and "broken" need
  // not be keys themselves. A name not listed here, such as "unknown", is the missing key.
  std::map<std::string, std::string> keys = {
      {pubA, std::string(kKeyA)},
      {"mismatched", std::string(kKeyB)},  // a stored key of another public key
      {"broken", std::string(kBadKey)},
  };
  // Guards asked, which several threads append to in Signing.ConcurrentBuilders.
  std::mutex mu;
  std::vector<std::string> asked;
  // Declared last and so destroyed first, while the map, the mutex and the list its lookup uses
  // through this are still alive. That captured pointer also ties the manager to this one Fixture
  // object.
  std::unique_ptr<EventManager> manager = NewEventManager(
      [this](const std::string& pubkey) -> Result<std::string> {
        {
          // Held for the append alone. The map is not changed once the fixture is built, so
          // threads may search it at the same time without the lock.
          std::lock_guard lock(mu);
          // Recorded before the search, so that a lookup that fails is counted as well.
          asked.push_back(pubkey);
        }
        auto it = keys.find(pubkey);
        if (it == keys.end()) return Fail(kNoKey);
        return it->second;
      },
      // Half a second past kNow: created_at is truncated, not rounded.
      [] { return std::chrono::system_clock::time_point(seconds(kNow) + milliseconds(500)); });

  // Recomputes the id from the event's fields and then verifies the signature, so a field changed
  // after signing shows up here. The time must be exactly kNow, which holds for events from the
  // builders but not for one passed to SignEvent with its own time.
  void expectSigned(const Event& ev, std::string_view pubkey) {
    EXPECT_EQ(ev.pubkey, pubkey);
    EXPECT_EQ(ev.created_at, kNow);
    EXPECT_EQ(ev.id, ComputeID(ev));
    // The result has two layers: an error means the check could not be made, false means the
    // signature does not match. The ASSERT leaves this helper before an empty result is read, but
    // the calling test goes on.
    auto ok = CheckSignature(ev);
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_TRUE(*ok);
  }
};

// The profile is compared as exact text, so the order of the JSON keys counts: they are sorted by
// name. about, bot, display_name and name are written even when empty, while banner, nip05 and
// picture appear only with a value.
TEST(Metadata, Content) {
  Fixture f;
  struct Case {
    const char* name;
    models::Bot bot;
    std::string content;
  };
  // Takes six strings in a row, so their order matters: name, display name, bio, nip05, picture,
  // banner. The public key comes from the outer fixture and fits the one made in the loop too, as
  // both derive it from kKeyA.
  auto bot = [&](std::string name, std::string display, std::string bio, std::string nip05, std::string picture,
                 std::string banner) {
    models::Bot b;
    b.Pubkey = f.pubA;
    b.Name = std::move(name);
    b.DisplayName = std::move(display);
    b.Bio = std::move(bio);
    b.Nip05 = std::move(nip05);
    b.ProfilePicture = std::move(picture);
    b.Banner = std::move(banner);
    return b;
  };
  const Case kCases[] = {
      {"empty optional fields", bot("", "", "", "", "", ""), R"({"about":"","bot":true,"display_name":"","name":""})"},
      {"every field", bot("n", "D", "about me", "n@example.com", "https://x/p.png", "https://x/b.png"),
       R"({"about":"about me","banner":"https://x/b.png","bot":true,"display_name":"D","name":"n","nip05":"n@example.com","picture":"https://x/p.png"})"},
      {"HTML characters escaped", bot("a<b&c", "x>y", "", "", "", ""),
       R"({"about":"","bot":true,"display_name":"x\u003ey","name":"a\u003cb\u0026c"})"},
      {"quotes, new lines and non-ASCII", bot("\"q\"\n", "caf\xc3\xa9", "", "", "", ""),
       "{\"about\":\"\",\"bot\":true,\"display_name\":\"caf\xc3\xa9\",\"name\":\"\\\"q\\\"\\n\"}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;  // its own: profiles made in one second by one manager follow each other in time
    auto ev = f.manager->CreateAndSignMetadataEvent(c.bot);
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    EXPECT_EQ(ev->kind, 0);
    EXPECT_EQ(ev->content, c.content);
    EXPECT_TRUE(ev->tags.empty());
    // An event without tags must still write an empty array, not null and not a missing field.
    EXPECT_NE(ToJSON(*ev).find("\"tags\":[]"), std::string::npos);
    f.expectSigned(*ev, f.pubA);
  }
}

// The text note builder passes everything through: spaces around the text stay, "#Nostr" keeps its
// hash and capital, and even an empty tag survives. Hashtags are normalized by the media, picture
// and video builders, not here.
TEST(TextNote, ContentAndTagsUnchanged) {
  Fixture f;
  const Tags tags = {{"t", "#Nostr"}, {"e", "abc", "wss://relay", "reply"}, {}};
  auto ev = f.manager->CreateAndSignTextNoteEvent(f.pubA, "  hello https://x.y  ", tags);
  ASSERT_TRUE(ev.has_value()) << ev.error().text();
  EXPECT_EQ(ev->kind, 1);
  EXPECT_EQ(ev->content, "  hello https://x.y  ");
  EXPECT_EQ(ev->tags, tags);
  f.expectSigned(*ev, f.pubA);

  auto bare = f.manager->CreateAndSignTextNoteEvent(f.pubA, "", {});
  ASSERT_TRUE(bare.has_value());
  // The end of the serialized array that the id is computed from: kind 1, no tags, empty content.
  // The id depends on these exact bytes.
  EXPECT_NE(Serialize(*bare).find(",1,[],\"\"]"), std::string::npos);
  f.expectSigned(*bare, f.pubA);
}

// Tags are compared as nested lists, so the order of the entries inside imeta is fixed as well.
// The hashtags follow it as t tags in lower case, "#Red" as "red".
TEST(MediaNote, Tags) {
  Fixture f;
  struct Case {
    const char* name;
    MediaRef media;
    std::vector<std::string> hashtags;
    Tags tags;
  };
  // Positional values fill url, type, hash, alt and dimensions in that order. Dimensions give a
  // dim entry and are also appended to the alt text, "sunset" with 1920x1080 becoming "sunset
  // [1920x1080]"; without alt text no alt entry is made up for them. The byte size is optional, so
  // 0 is written while an unset one is left out.
  const Case kCases[] = {
      {"all entries", {"https://m/a.jpg", "image/jpeg", "ab12", "a red bike"}, {"bikes", "#Red"},
       {{"imeta", "url https://m/a.jpg", "m image/jpeg", "x ab12", "alt a red bike"}, {"t", "bikes"}, {"t", "red"}}},
      {"every field a server reports",
       {.url = "https://m/a.webp",
        .type = "image/webp",
        .hash = "served",
        .alt = "bike",
        .dimensions = Dimensions{800, 600},
        .originalHash = "sent",
        .blurhash = "LEHV6nWB2yk8",
        .size = 1234,
        .thumb = "https://m/thumb.webp",
        .fallbacks = {"https://b/a.webp", "https://c/a.webp"}},
       {},
       {{"imeta", "url https://m/a.webp", "m image/webp", "x served", "ox sent", "dim 800x600", "blurhash LEHV6nWB2yk8",
         "size 1234", "alt bike [800x600]", "image https://m/thumb.webp", "fallback https://b/a.webp",
         "fallback https://c/a.webp"}}},
      {"a size of 0 bytes is known", {.url = "https://m/a.jpg", .size = 0}, {}, {{"imeta", "url https://m/a.jpg", "size 0"}}},
      {"no hash, no alt", {"https://m/a.jpg", "image/jpeg", "", ""}, {},
       {{"imeta", "url https://m/a.jpg", "m image/jpeg"}}},
      {"alt without hash", {"https://m/a.jpg", "image/png", "", "alt"}, {},
       {{"imeta", "url https://m/a.jpg", "m image/png", "alt alt"}}},
      {"size after the alt text", {"https://m/a.jpg", "image/png", "", "sunset", Dimensions{1920, 1080}}, {},
       {{"imeta", "url https://m/a.jpg", "m image/png", "dim 1920x1080", "alt sunset [1920x1080]"}}},
      {"size without alt text: no alt", {"https://m/a.jpg", "image/png", "", "", Dimensions{1, 1}}, {},
       {{"imeta", "url https://m/a.jpg", "m image/png", "dim 1x1"}}},
      {"unknown type left out", {"https://m/a.jpg"}, {"x"}, {{"imeta", "url https://m/a.jpg"}, {"t", "x"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ev = f.manager->CreateAndSignMediaEvent(f.pubA, "caption text", c.media, c.hashtags);
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    EXPECT_EQ(ev->kind, 1);
    EXPECT_EQ(ev->content, "caption text");
    EXPECT_EQ(ev->tags, c.tags);
    f.expectSigned(*ev, f.pubA);
  }
}

// With a media URL given, each occurrence of it is cut from the description and the rest is
// trimmed: "URL and URL!" leaves "and !". Without one, the first http or https address in the text
// becomes the image and the others found are cut as well.
TEST(Picture, URLContentAndTags) {
  Fixture f;
  const std::string url = "https://img.example/p.jpg";
  struct Case {
    const char* name;
    std::string title, description, mediaURL, type, hash, alt;
    std::string content;
    Tags tags;  // before the hashtag tags
    // Last and with a default, so that cases without dimensions can leave it out.
    std::optional<Dimensions> size = {};
  };
  // An address found in the text runs up to white space, so a comma or bracket after it becomes
  // part of the URL. Cutting one from the middle leaves both spaces around it, "look  nice". If
  // none is found, the description is not even trimmed, and type, hash and alt text produce no
  // tags, since there is no image to describe.
  const Case kCases[] = {
      {"media url with type and hash", "T", "see " + url, url, "image/jpeg", "ff00", "alt text", "see",
       {{"title", "T"}, {"imeta", "url " + url, "m image/jpeg", "x ff00", "alt alt text"}, {"m", "image/jpeg"},
        {"x", "ff00"}}},
      {"media url without hash", "", "pic", url, "image/png", "", "", "pic",
       {{"title", ""}, {"imeta", "url " + url, "m image/png"}, {"m", "image/png"}}},
      {"size after the alt text", "T", "pic", url, "", "", "a cat", "pic",
       {{"title", "T"}, {"imeta", "url " + url, "dim 4x3", "alt a cat [4x3]"}}, Dimensions{4, 3}},
      {"media url occurring twice", "T", url + " and " + url + "!", url, "", "", "", "and !",
       {{"title", "T"}, {"imeta", "url " + url}}},
      {"url found in the description", "T", "look " + url + " nice", "", "", "", "", "look  nice",
       {{"title", "T"}, {"imeta", "url " + url}}},
      {"first of several found urls; all removed", "T", "\t" + url + ", http://b.example/x.png?a=1 end \n", "", "",
       "", "", "end", {{"title", "T"}, {"imeta", "url " + url + ","}}},
      {"trailing punctuation belongs to the url", "T", "(" + url + ").", "", "", "", "", "(",
       {{"title", "T"}, {"imeta", "url " + url + ")."}}},
      {"vertical tab does not end a url", "T", "x " + url + "\vy", "", "", "", "", "x",
       {{"title", "T"}, {"imeta", "url " + url + "\vy"}}},
      {"no url: description unchanged", "T", "  HTTPS://IMG.EXAMPLE/p.jpg ftp://x  ", "", "image/jpeg", "ff", "a",
       "  HTTPS://IMG.EXAMPLE/p.jpg ftp://x  ", {{"title", "T"}}},
      {"unicode spaces trimmed", "T", "\xc2\xa0" "caption " + url + "\xe3\x80\x80", url, "", "", "", "caption",
       {{"title", "T"}, {"imeta", "url " + url}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ev = f.manager->CreateAndSignPictureEvent(
        f.pubA, {.title = c.title,
                 .description = c.description,
                 .media = {.url = c.mediaURL, .type = c.type, .hash = c.hash, .alt = c.alt, .dimensions = c.size},
                 .hashtags = {"a", "b"}});
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    EXPECT_EQ(ev->kind, 20);
    EXPECT_EQ(ev->content, c.content);
    // The cases list just the tags that vary. The two hashtags are the same for all and must come
    // after them.
    Tags want = c.tags;
    want.push_back({"t", "a"});
    want.push_back({"t", "b"});
    EXPECT_EQ(ev->tags, want);
    f.expectSigned(*ev, f.pubA);
  }
}

// isShort alone decides between kind 21 and 22. Unlike in a picture event, the alt text is a tag
// of its own outside imeta, though the dimensions are appended to it in the same way.
TEST(Video, KindAndTags) {
  Fixture f;
  struct Case {
    const char* name;
    std::string hash, preview;
    // Whole seconds given by the caller; 0 and -5 both produce no duration tag. The running time
    // below is a fraction such as 29.223 and is written twice, inside imeta and as a tag.
    int64_t duration;
    std::string alt;
    bool isShort;
    int kind;
    Tags tags;  // before the hashtag tags
    std::optional<Dimensions> size = {};
    std::optional<double> running = {};  // read from the container
  };
  const std::string url = "https://v.example/v.mp4";
  const Case kCases[] = {
      {"everything", "beef", "https://v.example/p.jpg", 42, "a clip", false, 21,
       {{"title", "V"}, {"imeta", "url " + url, "m video/mp4", "x beef", "image https://v.example/p.jpg"},
        {"duration", "42"}, {"alt", "a clip"}}},
      {"short video, nothing optional", "", "", 0, "", true, 22,
       {{"title", "V"}, {"imeta", "url " + url, "m video/mp4"}}},
      {"negative duration left out", "", "https://v.example/p.jpg", -5, "", false, 21,
       {{"title", "V"}, {"imeta", "url " + url, "m video/mp4", "image https://v.example/p.jpg"}}},
      {"size after the alt text", "", "", 0, "a clip", false, 21,
       {{"title", "V"}, {"imeta", "url " + url, "m video/mp4", "dim 1080x1920"}, {"alt", "a clip [1080x1920]"}},
       Dimensions{1080, 1920}},
      {"running time from the container, in imeta and as a tag", "", "", 0, "", true, 22,
       {{"title", "V"}, {"imeta", "url " + url, "m video/mp4", "duration 29.223"}, {"duration", "29.223"}},
       std::nullopt, 29.223},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ev = f.manager->CreateAndSignVideoEvent(
        f.pubA, {.title = "V",
                 .description = "  a description ",
                 .media = {.url = url, .type = "video/mp4", .hash = c.hash, .alt = c.alt, .dimensions = c.size,
                           .duration = c.running},
                 .previewImageURL = c.preview,
                 .duration = c.duration,
                 .isShort = c.isShort,
                 .hashtags = {"v"}});
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    EXPECT_EQ(ev->kind, c.kind);
    // The description is kept with its outer spaces, where the picture builder would trim the text
    // around a URL.
    EXPECT_EQ(ev->content, "  a description ");
    Tags want = c.tags;
    want.push_back({"t", "v"});
    EXPECT_EQ(ev->tags, want);
    f.expectSigned(*ev, f.pubA);
  }
}

TEST(Video, ThePreviewImageWinsOverTheThumb) {
  Fixture f;
  const MediaRef media = {.url = "https://v/v.mp4", .type = "video/mp4", .thumb = "https://v/thumb.jpg"};
  struct Case {
    const char* name;
    std::string preview, image;
  } const kCases[] = {
      {"no preview: the server's thumb", "", "image https://v/thumb.jpg"},
      {"a preview of its own", "https://v/own.jpg", "image https://v/own.jpg"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ev = f.manager->CreateAndSignVideoEvent(f.pubA, {.title = "V", .media = media, .previewImageURL = c.preview});
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    // Index 1 is the imeta tag because the title tag comes first. Comparing the whole tag also
    // shows that there is one image entry, not the preview and the thumb side by side.
    EXPECT_EQ(ev->tags[1], (Tag{"imeta", "url https://v/v.mp4", "m video/mp4", c.image}));
  }
}

// Each result pairs the spelling for the text, with exactly one '#', with the lower-case value for
// the t tag. Duplicates are found by the lower-case value, so "#Nature", "nature" and "NATURE"
// give one entry that keeps "#Nature".
TEST(Hashtags, Normalized) {
  struct Case {
    const char* name;
    std::vector<std::string> typed;
    std::vector<Hashtag> want;
  } const kCases[] = {
      {"plain", {"photo"}, {{"#photo", "photo"}}},
      {"typed with #", {"#photo"}, {{"#photo", "photo"}}},
      {"capitals: the text keeps them, the tag is lower case", {"Photo"}, {{"#Photo", "photo"}}},
      {"hashed twice", {"##x"}, {{"#x", "x"}}},
      {"duplicates after lowering: the first spelling stays", {"#Nature", "nature", "NATURE", "sea"},
       {{"#Nature", "nature"}, {"#sea", "sea"}}},
      {"empty ones dropped", {"", "#", " ## ", "a"}, {{"#a", "a"}}},
      {"white space around cut", {"  #Sea	", "# sky "}, {{"#Sea", "sea"}, {"#sky", "sky"}}},
      {"letters beyond ASCII lowered too", {"#Ünïcode", "ЖУРНАЛ", "ünïcode"},
       {{"#Ünïcode", "ünïcode"}, {"#ЖУРНАЛ", "журнал"}}},
      {"bytes that are no UTF-8 kept", {"A\xff"}, {{"#A\xff", "a\xff"}}},
      {"none", {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeHashtags(c.typed), c.want);
    // HashtagTags takes the raw typed list, yet must give the same entries in the same order as
    // NormalizeHashtags, so that a post's text and its tags agree.
    Tags tags;
    for (const Hashtag& h : c.want) tags.push_back({"t", h.tag});
    EXPECT_EQ(HashtagTags(c.typed), tags);
  }
}

// Every kind the bots post carries the same lower-case t tags, so that one
// relay query on "#t" finds them all.
TEST(Hashtags, EveryPostKindTagsTheSame) {
  Fixture f;
  // Three spellings that must shrink to two tags: the second repeats the first once lowered, and
  // the doubled hash is cut from the third.
  const std::vector<std::string> typed = {"#Nature", "nature", "##Photo"};
  const Tags want = {{"t", "nature"}, {"t", "photo"}};
  const MediaRef media = {.url = "https://m/a.jpg", .type = "image/jpeg"};
  const std::pair<const char*, Result<Event>> kBuilt[] = {
      {"media note", f.manager->CreateAndSignMediaEvent(f.pubA, "c", media, typed)},
      {"picture", f.manager->CreateAndSignPictureEvent(f.pubA, {.title = "t", .media = media, .hashtags = typed})},
      {"video", f.manager->CreateAndSignVideoEvent(f.pubA, {.title = "t", .media = media, .hashtags = typed})},
  };
  for (const auto& [name, ev] : kBuilt) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    // What comes before the hashtags differs from kind to kind, so only the last two tags are
    // compared.
    EXPECT_EQ(Tags(ev->tags.end() - 2, ev->tags.end()), want);
  }
}

// The caption and the URL are separated by one line break, the hashtags by an empty line, and a
// part that is missing takes its separator with it. With withHashtags false the hashtags are left
// out of the text alone; this function does not make tags.
TEST(MediaNote, ContentLayout) {
  const std::string url = "https://m/a.jpg";
  struct Case {
    const char* name;
    std::string caption;
    std::vector<std::string> hashtags;
    bool withHashtags;
    std::string content;
  } const kCases[] = {
      {"caption, url, hashtags", "sunset", {"nature", "photo"}, true, "sunset\n" + url + "\n\n#nature #photo"},
      {"no caption: the url first", "", {"nature"}, true, url + "\n\n#nature"},
      {"no hashtags", "sunset", {}, true, "sunset\n" + url},
      {"hashtags not written", "song", {"music"}, false, "song\n" + url},
      {"as typed, once hashed, no duplicates", "sunset", {"#Nature", "##photo", "nature", ""}, true,
       "sunset\n" + url + "\n\n#Nature #photo"},
      {"only empty hashtags", "sunset", {"", "#"}, true, "sunset\n" + url},
      {"nothing but the url", "", {}, true, url},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MediaNoteContent(c.caption, url, c.hashtags, c.withHashtags), c.content);
  }
}

TEST(Signing, Failures) {
  Fixture f;
  // Shared by reference with the metadata builder below, which takes its key from bot.Pubkey
  // rather than from an argument. The lambda sets it anew on each call.
  models::Bot bot;
  bot.Name = "n";
  // Each builder, run for one public key.
  const std::vector<std::pair<const char*, std::function<Result<Event>(const std::string&)>>> kBuilders = {
      {"metadata", [&](const std::string& pk) { bot.Pubkey = pk; return f.manager->CreateAndSignMetadataEvent(bot); }},
      {"text note", [&](const std::string& pk) { return f.manager->CreateAndSignTextNoteEvent(pk, "c", {}); }},
      {"media", [&](const std::string& pk) { return f.manager->CreateAndSignMediaEvent(pk, "c", {"u", "m"}, {}); }},
      {"picture", [&](const std::string& pk) { return f.manager->CreateAndSignPictureEvent(pk, {"t", "d", {"u"}}); }},
      {"video", [&](const std::string& pk) {
         return f.manager->CreateAndSignVideoEvent(pk, {.title = "t", .description = "d", .media = {"u", "m"}, .duration = 1});
       }},
  };
  for (const auto& [name, build] : kBuilders) {
    SCOPED_TRACE(name);
    // The picture builder puts its own prefix before a signing error; the other four pass the
    // error on as it is.
    const std::string wrap = std::string(name) == "picture" ? "failed to sign picture event: " : "";

    auto missing = build("unknown");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), wrap + "failed to get private key: key not found");
    // The code must survive the wrapping, so that callers can tell a missing key without reading
    // the message.
    EXPECT_TRUE(missing.error().is(kNoKey));

    auto broken = build("broken");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().text(), wrap + "encoding/hex: invalid byte: U+007A 'z'");
    // Sixteen characters of the stored key, taken after the two bad ones: an error may name the
    // invalid byte but must not reveal the key around it.
    EXPECT_EQ(broken.error().text().find(kBadKey.substr(2, 16)), std::string::npos);

    // The signed event names the key that signed it, not the one asked for.
    auto other = build("mismatched");
    ASSERT_TRUE(other.has_value()) << other.error().text();
    f.expectSigned(*other, kPubB);
  }
  // Five builders with three keys each make 15 lookups. An event asks for its key exactly once,
  // and a failed attempt is not repeated.
  EXPECT_EQ(f.asked.size(), 3 * kBuilders.size());
  EXPECT_EQ(f.asked.front(), "unknown");
}

// A file name that is not UTF-8 reaches a builder as caption or alt text:
// every builder refuses to sign rather than hand relays such an event.
TEST(Signing, RefusesTextThatIsNotUTF8) {
  Fixture f;
  // Neither byte can occur anywhere in valid UTF-8.
  const std::string name = "\xff\xfe";
  const std::vector<std::pair<const char*, std::function<Result<Event>()>>> kBuilders = {
      {"text note", [&] { return f.manager->CreateAndSignTextNoteEvent(f.pubA, name, {}); }},
      {"media caption", [&] { return f.manager->CreateAndSignMediaEvent(f.pubA, name, {"u", "m"}, {}); }},
      {"media alt", [&] {
         return f.manager->CreateAndSignMediaEvent(f.pubA, "c", {"u", "m", "", name, Dimensions{1, 1}}, {});
       }},
      {"picture title", [&] { return f.manager->CreateAndSignPictureEvent(f.pubA, {name, "d", {"u"}}); }},
      {"video", [&] {
         return f.manager->CreateAndSignVideoEvent(f.pubA, {.title = name, .description = name, .media = {"u", "m", "", name}});
       }},
  };
  // Matched to the builders by position, so a new builder needs its error at the same index. The
  // video has the bad name in its title, description and alt text and still reports the content,
  // because the content is checked before the tags.
  const std::string_view kErrors[] = {
      "event content is not valid UTF-8",
      "event content is not valid UTF-8",
      "event tag \"imeta\" is not valid UTF-8",
      "failed to sign picture event: event tag \"title\" is not valid UTF-8",
      "event content is not valid UTF-8",
  };
  for (size_t i = 0; i < kBuilders.size(); ++i) {
    SCOPED_TRACE(kBuilders[i].first);
    auto ev = kBuilders[i].second();
    ASSERT_FALSE(ev.has_value());
    EXPECT_EQ(ev.error().text(), kErrors[i]);
    EXPECT_TRUE(ev.error().is(kNotUTF8));
  }
  // The profile's JSON writer replaces what is not UTF-8, so its event still signs.
  models::Bot bot;
  bot.Pubkey = f.pubA;
  bot.Name = name;
  auto profile = f.manager->CreateAndSignMetadataEvent(bot);
  ASSERT_TRUE(profile.has_value()) << profile.error().text();
  EXPECT_TRUE(IsValidUTF8(profile->content));
}

// SignEvent works on the caller's event in place: it fills in pubkey, id and sig and leaves kind,
// time and content alone.
TEST(Signing, SignEventSetsPubkeyIdAndSig) {
  Fixture f;
  Event ev;
  ev.kind = 7;
  ev.created_at = 5;
  ev.content = "+";
  ASSERT_TRUE(f.manager->SignEvent(ev, f.pubA).has_value());
  EXPECT_EQ(ev.created_at, 5);  // only the builders set the time
  EXPECT_EQ(ev.pubkey, f.pubA);
  EXPECT_TRUE(CheckSignature(ev).value());
  EXPECT_EQ(f.asked, std::vector<std::string>{f.pubA});

  Event failed;
  auto s = f.manager->SignEvent(failed, "unknown");
  ASSERT_FALSE(s.has_value());
  // The public key is set before the private key is looked up, so it stays behind after a failure.
  // The empty id and sig are what mark the event as unsigned.
  EXPECT_EQ(failed.pubkey, "unknown");
  EXPECT_TRUE(failed.id.empty());
  EXPECT_TRUE(failed.sig.empty());
}

TEST(Signing, ConcurrentBuilders) {
  Fixture f;
  std::vector<std::thread> threads;
  // Given its full size before any thread starts, so the outer vector never reallocates. Each
  // thread appends to its own list, which therefore needs no lock.
  std::vector<std::vector<Event>> made(8);
  for (size_t t = 0; t < made.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Numbers from different threads do not overlap, since i stays below 100: thread 2 writes
        // 200 to 224, thread 3 starts at 300.
        auto ev = f.manager->CreateAndSignTextNoteEvent(f.pubA, std::to_string(t * 100 + i), {});
        // A failed build is skipped here and noticed below, where its list comes out shorter than
        // 25.
        if (ev) made[t].push_back(*ev);
      }
    });
  }
  // The lists may be read only after every thread has ended.
  for (auto& th : threads) th.join();
  for (const auto& list : made) {
    ASSERT_EQ(list.size(), 25u);
    for (const auto& ev : list) EXPECT_TRUE(CheckSignature(ev).value());
  }
}

}  // namespace
}  // namespace orvanta::nostr::events
