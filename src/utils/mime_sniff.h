// Content sniffing of a file's first bytes by the WHATWG MIME Sniffing rules
// for identifying an unknown MIME type (HTML and XML included), with
// "; charset=…" on text results. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanta::utils {

// How many leading bytes the sniffer looks at; longer input is cut.
inline constexpr size_t kSniffLength = 512;

// The MIME type of `data`: an image, audio/video, font, archive, PDF,
// PostScript, HTML, XML or plain-text type, or "application/octet-stream"
// when nothing matches and the bytes look binary. Empty input is text.
std::string SniffContentType(std::string_view data);

}  // namespace orvanta::utils
