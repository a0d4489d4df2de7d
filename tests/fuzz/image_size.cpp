// Image files through the media preparer's header readers. The reader
// follows the file's own signature (JPEG, PNG, GIF, WebP), or the first byte
// when there is none, so that every reader also sees damaged headers. A size
// that is read is positive.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "media/prepare/manager.h"

namespace {

std::string_view extensionFor(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xD8")) return ".jpg";
  if (bytes.starts_with("\x89PNG")) return ".png";
  if (bytes.starts_with("GIF")) return ".gif";
  if (bytes.starts_with("RIFF")) return ".webp";
  static constexpr std::string_view kAll[] = {".jpg", ".png", ".gif", ".webp"};
  return kAll[bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]) % 4];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto manager = orvanta::media::prepare::NewManager(orvanta::fuzz::QuietLogger());
  auto bytes = orvanta::fuzz::Text(data, size);
  std::string path = orvanta::fuzz::WriteScratchFile(bytes, extensionFor(bytes));
  auto dims = manager->GetMediaDimensions(path);
  if (dims) FUZZ_CHECK(dims->Width > 0 && dims->Height > 0);
  return 0;
}
