/*
 * Reduces differently written server URLs to one canonical text, so that plain string comparison
 * can find duplicates. PrepareMirrorURLs passes its entries through NormalizeServerURL and stops
 * at the first failure, so the caller gets the whole list in its given order or an error, not a
 * partial list.
 */
#include "media/upload/mirrors.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "media/upload/answers.h"

namespace orvanta::media::upload {
namespace {

Error invalid(std::string_view why) { return Error(kInvalidMirrors, fmt::format("{}: {}", kInvalidMirrors.text, why)); }

}  // namespace

Result<std::string> NormalizeServerURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Fail(invalid(fmt::format("{} is not a URL", QuoteAnswer(text))));
  boost::urls::url url(*parsed);
  const auto scheme = url.scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return Fail(invalid(fmt::format("{} is not an http or https URL", QuoteAnswer(text))));
  }
  if (!url.has_authority() || url.encoded_host().empty()) {
    return Fail(invalid(fmt::format("{} has no host", QuoteAnswer(text))));
  }
  if (url.has_userinfo()) return Fail(invalid(fmt::format("{} carries user information", QuoteAnswer(text))));
  if (url.has_query()) return Fail(invalid(fmt::format("{} has a query", QuoteAnswer(text))));
  url.remove_fragment();
  url.normalize();  // scheme and host in lower case, escapes and dot segments
  if ((scheme == boost::urls::scheme::http && url.port() == "80") ||
      (scheme == boost::urls::scheme::https && url.port() == "443") || (url.has_port() && url.port().empty())) {
    url.remove_port();
  }
  // The host is not empty here, so the loop stops before it could reach the "//" after the scheme.
  std::string out(url.buffer());
  while (out.ends_with('/')) out.pop_back();
  return out;
}

Result<std::vector<std::string>> PrepareMirrorURLs(const std::vector<std::string>& urls) {
  if (urls.size() > kMaxBlossomMirrors) return Fail(invalid(fmt::format("more than {} servers", kMaxBlossomMirrors)));
  std::vector<std::string> out;
  out.reserve(urls.size());
  for (const std::string& u : urls) {
    std::string normal = TRY(NormalizeServerURL(u));
    if (std::find(out.begin(), out.end(), normal) != out.end()) {
      return Fail(invalid(fmt::format("{} is listed twice", normal)));
    }
    out.push_back(std::move(normal));
  }
  return out;
}

}  // namespace orvanta::media::upload
