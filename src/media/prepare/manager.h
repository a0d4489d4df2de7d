// The media preparer: the pixel size of an image in a bot's content folder,
// found by decoding the whole image (so that a damaged file fails) row by row,
// with memory far below the decoded image's size. One Manager, made by the
// wiring; it has no mutable state and is safe to use from many threads.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/log.h"

namespace orvanta::media::prepare {

struct ImageDimensions {
  int Width = 0;
  int Height = 0;

  bool operator==(const ImageDimensions&) const = default;
};

class Manager {
 public:
  // `logger` may be null: the manager then writes to a logger of its own on
  // standard error. It borrows `logger`, which must outlive it.
  explicit Manager(Logger* logger);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The width and height of the image at `path`, decoded by the decoder its
  // lower-cased extension names (".jpg"/".jpeg", ".png", ".gif" — the first
  // frame's rectangle —, ".webp"); the content is not sniffed. Errors:
  // "failed to open file: %w" (checked first), "unsupported image format: %s"
  // with the extension ("" when the last path element has no "."),
  // "failed to decode image: %w".
  Result<ImageDimensions> GetMediaDimensions(const std::string& path) const;

 private:
  // Constant after construction.
  std::unique_ptr<Logger> ownLogger_;
  Logger& logger_;
};

std::unique_ptr<Manager> NewManager(Logger* logger);

}  // namespace orvanta::media::prepare
