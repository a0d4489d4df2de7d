// The media preparer: the pixel size of an image in a bot's content folder,
// read from the file's header without decoding a pixel, so that what a file
// claims to hold costs neither memory nor time. One Manager, made by the
// wiring; it has no mutable state and is safe to use from many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/log.h"

namespace orvanta::media::prepare {

struct ImageDimensions {
  int Width = 0;
  int Height = 0;

  bool operator==(const ImageDimensions&) const = default;
};

// What a video's container says about it: the picture's size in pixels and,
// when the container records one, the running time in seconds.
struct VideoInfo {
  int Width = 0;
  int Height = 0;
  std::optional<double> Duration = {};
};

class Manager {
 public:
  // Borrows `logger`, which must outlive it.
  explicit Manager(Logger& logger);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The width and height of the image at `path`, read by the header reader
  // its lower-cased extension names; the content is not sniffed:
  //   ".jpg"/".jpeg": the frame header (SOF0..SOF15) before the first scan;
  //   ".png": IHDR, with the chunks up to the first IDAT;
  //   ".gif": the first frame's rectangle (its image descriptor), past the
  //           extension blocks;
  //   ".webp": the VP8 or VP8L bitstream's header (with VP8X, which must
  //           agree; animations are refused).
  // Damage past the header (cut or corrupt pixel data) goes unnoticed; a
  // header that is cut short or malformed fails. No pixel data is read, so
  // the cost does not grow with the size the file claims. Errors: "failed
  // to open file: <cause>" (checked first), "unsupported image format: %s" with
  // the extension ("" when the last path element has no "."), "failed to
  // decode image: <cause>".
  Result<ImageDimensions> GetMediaDimensions(const std::string& path) const;

  // The size and running time of the video at `path`, from its container,
  // which its first bytes name (not the extension); no frame is decoded:
  //   MP4/MOV ("ftyp" first): moov's mvhd (timescale and duration, version
  //           0 or 1) and the first trak whose tkhd has a non-zero size;
  //   WebM/Matroska (the EBML magic): Segment's Info (TimecodeScale,
  //           Duration) and the first video TrackEntry's PixelWidth and
  //           PixelHeight, before the first Cluster.
  // Every element's size is checked against the one holding it and the
  // file; at most kVideoReadLimit bytes are read, however the file is laid
  // out. A missing or unreadable duration is nullopt, not a failure.
  // Errors: "failed to open file: <cause>", "unsupported video format",
  // "failed to read video: <cause>".
  Result<VideoInfo> GetVideoInfo(const std::string& path) const;
  static constexpr uint64_t kVideoReadLimit = 256 * 1024;

 private:
  // Constant after construction. Nothing is logged yet: a size's failures
  // go to the caller.
  [[maybe_unused]] Logger& logger_;
};

std::unique_ptr<Manager> NewManager(Logger& logger);

}  // namespace orvanta::media::prepare
