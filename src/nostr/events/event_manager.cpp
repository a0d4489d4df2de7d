#include "nostr/events/event_manager.h"

#include <sodium.h>

#include <locale>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/encoding.h"
#include "common/json.h"
#include "common/strings.h"

namespace orvanta::nostr::events {
namespace {

// White space that picture descriptions are trimmed of: the ASCII spaces and
// the Unicode space characters (NEL, no-break spaces, the U+2000 block, line
// and paragraph separators, ideographic space).
bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point of the valid UTF-8 sequence of `len` bytes at `p`, or -1.
long decodeAt(std::string_view s, size_t p, size_t len) {
  if (p + len > s.size()) return -1;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[p + i]); };
  switch (len) {
    case 1: return b(0) < 0x80 ? b(0) : -1;
    case 2:
      if ((b(0) & 0xE0) != 0xC0 || (b(1) & 0xC0) != 0x80) return -1;
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      if ((b(0) & 0xF0) != 0xE0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return -1;
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return -1;  // no four-byte sequence is white space
  }
}

std::string trimUnicodeSpace(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t len = 0;
    for (size_t n = 1; n <= 3 && len == 0; ++n) {
      long c = decodeAt(s, begin, n);
      if (c >= 0 && begin + n <= end && isSpace(static_cast<char32_t>(c))) len = n;
    }
    if (len == 0) break;
    begin += len;
  }
  while (end > begin) {
    size_t len = 0;
    for (size_t n = 1; n <= 3 && len == 0 && n <= end - begin; ++n) {
      long c = decodeAt(s, end - n, n);
      if (c >= 0 && isSpace(static_cast<char32_t>(c))) len = n;
    }
    if (len == 0) break;
    end -= len;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string replaceAll(std::string_view text, std::string_view what) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(what, from)) != std::string_view::npos; from = at + what.size()) {
    out.append(text.substr(from, at - from));
  }
  out.append(text.substr(from));
  return out;
}

// RE2's \s is [\t\n\f\r ]: no vertical tab, no Unicode spaces. Greedy, so
// trailing punctuation belongs to the URL.
const RE2& urlPattern() {
  static const RE2 re(R"((https?://[^\s]+))");
  return re;
}

void appendHashtags(Tags& tags, const std::vector<std::string>& hashtags) {
  for (Tag& t : HashtagTags(hashtags)) tags.push_back(std::move(t));
}

// The alt text with the media's size after it, when both are known.
std::string altText(const MediaRef& media) {
  if (media.alt.empty() || !media.dimensions) return media.alt;
  return media.alt + " [" + std::to_string(media.dimensions->width) + "x" + std::to_string(media.dimensions->height) +
         "]";
}

// A code point in UTF-8.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// `s` in lower case by Unicode's simple case mapping ("Ünïcode" is
// "ünïcode"), as the C library's UTF-8 locale has it; bytes that are no
// UTF-8 stay as they are, and without that locale only ASCII is lowered.
std::string lowerCase(std::string_view s) {
  static const std::ctype<wchar_t>* const facet = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale utf8("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(utf8);
    } catch (const std::runtime_error&) {
      return nullptr;
    }
  }();
  if (facet == nullptr) return AsciiLower(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t len = UTF8SequenceLength(s.substr(i));
    if (len <= 1) {
      out += len == 1 ? AsciiLower(s[i]) : s[i];
      ++i;
      continue;
    }
    auto byte = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    char32_t c = byte(0) & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (byte(k) & 0x3F);
    const auto lowered = static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(c)));
    appendUTF8(out, lowered);
    i += len;
  }
  return out;
}

// The imeta entries of `media` at `url` (NIP-92, with the NIP-94 field
// names), each only when known; alt only when `withAlt`.
// Seconds as a decimal with at most three places and no trailing zeros
// ("29.223", "12.5", "180").
std::string seconds(double s) {
  std::string out = fmt::format("{:.3f}", s);
  while (out.ends_with('0')) out.pop_back();
  if (out.ends_with('.')) out.pop_back();
  return out;
}

Tag imetaTag(const MediaRef& media, const std::string& url, bool withAlt, const std::string& image) {
  Tag imeta = {"imeta", "url " + url};
  auto add = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) imeta.push_back(std::string(key) + " " + value);
  };
  add("m", media.type);
  add("x", media.hash);
  add("ox", media.originalHash);
  if (media.dimensions) {
    add("dim", std::to_string(media.dimensions->width) + "x" + std::to_string(media.dimensions->height));
  }
  add("blurhash", media.blurhash);
  if (media.size) add("size", std::to_string(*media.size));
  if (withAlt) add("alt", altText(media));
  add("image", image);
  for (const std::string& f : media.fallbacks) add("fallback", f);
  if (media.duration) add("duration", seconds(*media.duration));
  return imeta;
}

}  // namespace

std::vector<Hashtag> NormalizeHashtags(const std::vector<std::string>& hashtags) {
  std::vector<Hashtag> out;
  for (const std::string& typed : hashtags) {
    std::string name = trimUnicodeSpace(typed);
    while (name.starts_with('#')) name = trimUnicodeSpace(std::string_view(name).substr(1));
    if (name.empty()) continue;
    std::string tag = lowerCase(name);
    bool seen = false;
    for (const Hashtag& h : out) seen = seen || h.tag == tag;
    if (!seen) out.push_back({"#" + name, std::move(tag)});
  }
  return out;
}

Tags HashtagTags(const std::vector<std::string>& hashtags) {
  Tags tags;
  for (Hashtag& h : NormalizeHashtags(hashtags)) tags.push_back({"t", std::move(h.tag)});
  return tags;
}

std::string MediaNoteContent(const std::string& caption, const std::string& mediaURL,
                             const std::vector<std::string>& hashtags, bool withHashtags) {
  std::string text = caption.empty() ? mediaURL : caption + "\n" + mediaURL;
  if (!withHashtags) return text;
  const std::vector<Hashtag> tags = NormalizeHashtags(hashtags);
  for (size_t i = 0; i < tags.size(); ++i) text += (i == 0 ? "\n\n" : " ") + tags[i].text;
  return text;
}

EventManager::EventManager(GetPrivateKeyFunc getPrivateKey, Clock clock)
    : getPrivateKey_(std::move(getPrivateKey)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::unique_ptr<EventManager> NewEventManager(GetPrivateKeyFunc getPrivateKey, Clock clock) {
  return std::make_unique<EventManager>(std::move(getPrivateKey), std::move(clock));
}

int64_t EventManager::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

int64_t EventManager::replaceableNow(const std::string& pubkey, int kind) const {
  MutexLock lock(mu_);
  int64_t& last = lastReplaceable_[{pubkey, kind}];
  last = std::max(now(), last + 1);
  return last;
}

Status EventManager::SignEvent(Event& ev, const std::string& pubkey) const {
  ev.pubkey = pubkey;
  std::string privkey = TRY_WRAP(getPrivateKey_(pubkey), "failed to get private key");
  // Sign writes the pubkey derived from the key, which wins over the one set above.
  Status signed_ = Sign(ev, privkey);
  sodium_memzero(privkey.data(), privkey.size());
  return signed_;
}

Result<Event> EventManager::CreateAndSignTextNoteEvent(const std::string& pubkey, const std::string& content,
                                                       const Tags& tags) const {
  Event ev;
  ev.kind = 1;
  ev.content = content;
  ev.tags = tags;
  ev.created_at = now();
  TRY(SignEvent(ev, pubkey));
  return ev;
}

Result<Event> EventManager::CreateAndSignMediaEvent(const std::string& pubkey, const std::string& content,
                                                    const MediaRef& media,
                                                    const std::vector<std::string>& hashtags) const {
  Event ev;
  ev.kind = 1;
  ev.content = content;
  ev.tags.push_back(imetaTag(media, media.url, true, media.thumb));
  appendHashtags(ev.tags, hashtags);
  ev.created_at = now();
  TRY(SignEvent(ev, pubkey));
  return ev;
}

Result<Event> EventManager::CreateAndSignPictureEvent(const std::string& pubkey, const Picture& picture) const {
  const MediaRef& media = picture.media;
  const std::string& description = picture.description;
  Event ev;
  ev.kind = 20;
  ev.tags.push_back({"title", picture.title});

  std::string pictureURL;
  if (!media.url.empty()) {
    pictureURL = media.url;
    ev.content = trimUnicodeSpace(replaceAll(description, media.url));
  } else {
    re2::StringPiece first;
    if (RE2::PartialMatch(description, urlPattern(), &first)) {
      pictureURL = std::string(first.data(), first.size());
      std::string rest = description;
      RE2::GlobalReplace(&rest, urlPattern(), "");
      ev.content = trimUnicodeSpace(rest);
    } else {
      ev.content = description;
    }
  }

  // NIP-68: the picture lives in an imeta tag, with m and x repeated as their
  // own tags for clients that filter on them.
  if (!pictureURL.empty()) {
    ev.tags.push_back(imetaTag(media, pictureURL, true, media.thumb));
    if (!media.type.empty()) ev.tags.push_back({"m", media.type});
    if (!media.hash.empty()) ev.tags.push_back({"x", media.hash});
  }
  appendHashtags(ev.tags, picture.hashtags);

  ev.created_at = now();
  TRY_WRAP(SignEvent(ev, pubkey), "failed to sign picture event");
  return ev;
}

Result<Event> EventManager::CreateAndSignVideoEvent(const std::string& pubkey, const Video& video) const {
  const MediaRef& media = video.media;
  // NIP-71: kind 22 marks short, vertical videos.
  Event ev;
  ev.kind = video.isShort ? 22 : 21;
  ev.content = video.description;
  ev.tags.push_back({"title", video.title});
  ev.tags.push_back(
      imetaTag(media, media.url, false, video.previewImageURL.empty() ? media.thumb : video.previewImageURL));
  if (video.duration > 0) {
    ev.tags.push_back({"duration", std::to_string(video.duration)});
  } else if (media.duration) {
    ev.tags.push_back({"duration", seconds(*media.duration)});  // read from the container
  }
  if (const std::string alt = altText(media); !alt.empty()) ev.tags.push_back({"alt", alt});
  appendHashtags(ev.tags, video.hashtags);
  ev.created_at = now();
  TRY(SignEvent(ev, pubkey));
  return ev;
}

}  // namespace orvanta::nostr::events
