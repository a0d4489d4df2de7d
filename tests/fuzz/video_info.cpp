// Video files through the media preparer's container readers (MP4/MOV boxes,
// WebM/Matroska elements), which follow the file's first bytes. A size that
// is read is positive, and a running time is never negative.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "media/prepare/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto manager = orvanta::media::prepare::NewManager(orvanta::fuzz::QuietLogger());
  auto bytes = orvanta::fuzz::Text(data, size);
  std::string path = orvanta::fuzz::WriteScratchFile(bytes, ".mp4");
  auto info = manager->GetVideoInfo(path);
  if (info) FUZZ_CHECK(info->Width > 0 && info->Height > 0 && (!info->Duration || *info->Duration >= 0));
  return 0;
}
