// Answer bodies of media servers, read as a NIP-96 upload answer, a NIP-96
// processing status and a Blossom descriptor. An exception out of a reader
// ends the run as a crash does; what a reader accepts is an object's members.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "media/upload/answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace up = orvanta::media::upload;
  auto body = orvanta::fuzz::Text(data, size);
  if (auto upload = up::ParseNIP96UploadResponse(body)) {
    FUZZ_CHECK(upload->status.size() <= size && upload->processingURL.size() <= size);
  }
  if (auto status = up::ParseNIP96ProcessingStatus(body)) FUZZ_CHECK(status->message.size() <= size);
  if (auto blossom = up::ParseBlossomResponse(body)) FUZZ_CHECK(blossom->url.size() <= size);
  return 0;
}
