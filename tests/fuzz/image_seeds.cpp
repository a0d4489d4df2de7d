// Writes small valid JPEG, PNG, GIF and WebP files, and files whose headers
// claim huge images (a PNG of 69 bytes claiming 134217728×1 pixels, a width
// of 2^30, a 16000×16000 progressive JPEG of 500 KB, a JPEG of 1 MB in 1500
// scans), into the folder given as the only argument: the image_size
// target's seed corpus.
#include <cstdio>
#include <fstream>
#include <string>

#include "support/test_images.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  using namespace orvanta::testing;
  const std::pair<const char*, std::string> files[] = {
      {"baseline.jpg", EncodeJPEG(7, 5)},
      {"progressive.jpg", EncodeJPEG(9, 4, JpegKind::kProgressive)},
      {"gray.jpg", EncodeJPEG(4, 4, JpegKind::kGrayscale)},
      {"plain.png", EncodePNG(5, 3)},
      {"interlaced.png", EncodePNG(6, 6, true)},
      {"frames.gif", EncodeGIF(8, 8, 3, 2)},
      {"lossy.webp", EncodeWebP(5, 4)},
      {"lossless.webp", EncodeWebP(4, 3, WebPKind::kLossless)},
      {"alpha.webp", EncodeWebP(3, 5, WebPKind::kExtended)},
      {"bomb-69-bytes.png", PNGBomb(134'217'728, 1)},
      {"bomb-width-2-30.png", PNGBomb(1u << 30, 1)},
      {"bomb-16000-progressive.jpg", ProgressiveJPEGBomb(16000, 16000)},
      {"bomb-1500-scans.jpg", ManyScanJPEG(3584, 3584, 1500)},
  };
  for (const auto& [name, bytes] : files) {
    std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", name);
      return 1;
    }
  }
  return 0;
}
