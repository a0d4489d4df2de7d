#include "nostr/events/event_manager.h"

#include <sodium.h>

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/json.h"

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
  for (const auto& h : hashtags) tags.push_back({"t", h});
}

// The alt text with the media's size after it, when both are known.
std::string altText(const MediaRef& media) {
  if (media.alt.empty() || !media.dimensions) return media.alt;
  return media.alt + " [" + std::to_string(media.dimensions->width) + "x" + std::to_string(media.dimensions->height) +
         "]";
}

}  // namespace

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
  // NIP-92: each imeta entry is "key value" in one string.
  Tag imeta = {"imeta", "url " + media.url, "m " + media.type};
  if (!media.hash.empty()) imeta.push_back("x " + media.hash);
  if (const std::string alt = altText(media); !alt.empty()) imeta.push_back("alt " + alt);

  Event ev;
  ev.kind = 1;
  ev.content = content;
  ev.tags.push_back(std::move(imeta));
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
    Tag imeta = {"imeta", "url " + pictureURL};
    if (!media.type.empty()) imeta.push_back("m " + media.type);
    if (!media.hash.empty()) imeta.push_back("x " + media.hash);
    if (const std::string alt = altText(media); !alt.empty()) imeta.push_back("alt " + alt);
    ev.tags.push_back(std::move(imeta));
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
  Tag imeta = {"imeta", "url " + media.url, "m " + media.type};
  if (!media.hash.empty()) imeta.push_back("x " + media.hash);
  if (!video.previewImageURL.empty()) imeta.push_back("image " + video.previewImageURL);

  Event ev;
  ev.kind = video.isShort ? 22 : 21;
  ev.content = video.description;
  ev.tags.push_back({"title", video.title});
  ev.tags.push_back(std::move(imeta));
  if (video.duration > 0) ev.tags.push_back({"duration", std::to_string(video.duration)});
  if (const std::string alt = altText(media); !alt.empty()) ev.tags.push_back({"alt", alt});
  appendHashtags(ev.tags, video.hashtags);
  ev.created_at = now();
  TRY(SignEvent(ev, pubkey));
  return ev;
}

}  // namespace orvanta::nostr::events
