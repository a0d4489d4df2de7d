// Media handling under load, each figure next to a reference measured in the
// same run on the same machine:
//  - uploads of a 1 GiB file through the Blossom and the NIP-96 clients to a
//    local sink server, next to `curl -T` of the same file to the same
//    server: peak RSS of the uploading process and throughput as a ratio;
//  - GetMediaDimensions of an 8000×8000 JPEG next to `djpeg` of the same
//    file: peak RSS as a fraction of the decoded RGB size, time as a ratio;
//  - GetMediaDimensions of files that claim huge images (a 69-byte PNG of
//    134217728×1 RGBA pixels, a PNG 2^30 wide, a 16000×16000 progressive
//    JPEG of 500 KB, a 1 MB JPEG of 1500 scans): the time of one lookup and
//    the growth of peak RSS above the idle process (goals < 10 ms and
//    < 1 MiB), next to `djpeg` of the JPEGs.
// Each measured run is its own child process (its peak RSS is its own);
// the best of RUNS (default 3) counts. Files live in a temporary folder
// under /tmp that is removed at the end.
//   media_bench                     the whole run (SIZE_MIB=1024, SIDE=8000, RUNS=3 to change it)
//   media_bench upload nip96|blossom <url> <file>   one upload (used by the run)
//   media_bench dims <file>                          one GetMediaDimensions (used by the run)
//   media_bench sizes                                the image-size figures alone
//   media_bench bomb <file>                          lookups of one file: "<best ms> <RSS growth KiB>"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "common/log.h"
#include "media/prepare/manager.h"
#include "media/upload/blossom/uploader.h"
#include "media/upload/nip96/uploader.h"
#include "support/test_images.h"

extern char** environ;

namespace {

using namespace orvanta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- the sink server: reads each request whole, answers like a media server ----

bool recvAll(int fd, std::string& head) {
  char c[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, c, sizeof c, 0);
    if (n <= 0) return false;
    head.append(c, static_cast<size_t>(n));
  }
  return true;
}

void serveOne(int fd, uint16_t port) {
  std::string head;
  if (!recvAll(fd, head)) return ::close(fd), void();
  size_t headEnd = head.find("\r\n\r\n") + 4;
  std::string lower = head.substr(0, headEnd);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  uint64_t length = 0;
  if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  }
  if (lower.find("\r\nexpect: 100-continue") != std::string::npos) {
    const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
    (void)!::send(fd, cont, sizeof cont - 1, MSG_NOSIGNAL);
  }
  uint64_t got = head.size() - headEnd;
  std::vector<char> buf(1 << 20);
  while (got < length) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/stored";
  std::string body = head.starts_with("POST")
                         ? R"({"status":"success","nip94_event":{"tags":[["url",")" + url + R"("]]}})"
                         : R"({"status":"success","url":")" + url + R"("})";
  std::string res = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::send(fd, res.data(), res.size(), MSG_NOSIGNAL);
  ::close(fd);
}

struct Sink {
  int fd = -1;
  uint16_t port = 0;
  std::thread loop;
  std::atomic<bool> stop{false};

  Sink() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("sink: cannot listen");
    }
    port = ntohs(a.sin_port);
    loop = std::thread([this] {
      while (!stop) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread(serveOne, c, port).detach();
      }
    });
  }
  ~Sink() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    loop.join();
  }
};

// ---- child processes ----

struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
  int status = -1;
};

// Runs argv under GNU time, which forks it from a small process: a child
// spawned from this one would count our own memory, held at its exec, in
// its peak RSS.
Run runChild(const std::vector<std::string>& argv, const fs::path& dir) {
  const std::string rssFile = (dir / "rss.txt").string();
  std::vector<std::string> full = {"/usr/bin/time", "-f", "%M", "-o", rssFile};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid;
  Run r;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(rssFile);
  in >> r.maxRssKiB;
  return r;
}

// The fastest of `runs` runs (and the highest peak RSS seen).
Run best(const std::vector<std::string>& argv, int runs, const fs::path& dir) {
  Run b;
  b.seconds = 1e30;
  for (int i = 0; i < runs; ++i) {
    Run r = runChild(argv, dir);
    if (r.status != 0) {
      std::cerr << "failed: " << argv[0] << " " << argv[1] << " (status " << r.status << ")\n";
      std::exit(1);
    }
    b.seconds = std::min(b.seconds, r.seconds);
    b.maxRssKiB = std::max(b.maxRssKiB, r.maxRssKiB);
    b.status = 0;
  }
  return b;
}

// ---- fixtures ----

void writeBigFile(const fs::path& p, uint64_t mib) {
  std::mt19937_64 gen(42);
  std::vector<uint64_t> block((1 << 20) / 8);
  for (auto& w : block) w = gen();
  std::ofstream out(p, std::ios::binary);
  for (uint64_t i = 0; i < mib; ++i) {
    block[i % block.size()] ^= i;  // no two MiB alike
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

// A baseline JPEG of side×side pixels, a photo-like pattern, written row by row.
void writeJPEG(const fs::path& p, int side) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = c.image_height = static_cast<JDIMENSION>(side);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(static_cast<size_t>(side) * 3);
  std::mt19937 gen(7);
  while (c.next_scanline < c.image_height) {
    int y = static_cast<int>(c.next_scanline);
    for (int x = 0; x < side; ++x) {
      row[x * 3] = static_cast<JSAMPLE>((x * x / 97 + y) & 0xFF);
      row[x * 3 + 1] = static_cast<JSAMPLE>(((x ^ y) + (gen() & 15)) & 0xFF);
      row[x * 3 + 2] = static_cast<JSAMPLE>((y * 3 - x / 5) & 0xFF);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

long envInt(const char* name, long def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atol(v) : def;
}

// ---- the single measured operations ----

int uploadOnce(const std::string& kind, const std::string& url, const std::string& file) {
  std::ostringstream sink;
  Logger logger(sink);
  std::unique_ptr<media::upload::MediaUploader> c;
  if (kind == "nip96") {
    c = media::upload::nip96::NewUploader(url, logger, nullptr);
  } else {
    c = media::upload::blossom::NewUploader(url, logger, nullptr);
  }
  auto r = c->UploadFile(file, "", "", "");
  if (!r) {
    std::cerr << r.error().text() << "\n";
    return 1;
  }
  return 0;
}

int dimsOnce(const std::string& file) {
  std::ostringstream sink;
  Logger logger(sink);
  auto d = media::prepare::NewManager(logger)->GetMediaDimensions(file);
  if (!d) {
    std::cerr << d.error().text() << "\n";
    return 1;
  }
  std::printf("%dx%d\n", d->Width, d->Height);
  return 0;
}

// The peak RSS of this process in KiB (VmHWM); `reset` first brings the
// peak down to the current RSS.
long peakRssKiB(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// RUNS lookups of `file` in this process: the fastest, and how far the peak
// RSS rose above the idle process (manager made, file not yet looked at).
int bombOnce(const std::string& file) {
  std::ostringstream sink;
  Logger logger(sink);
  auto manager = media::prepare::NewManager(logger);
  const int runs = static_cast<int>(envInt("RUNS", 3));
  const long idle = peakRssKiB(true);
  double bestMs = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto d = manager->GetMediaDimensions(file);
    bestMs = std::min(bestMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!d) {
      std::cerr << d.error().text() << "\n";
      return 1;
    }
  }
  std::printf("%.3f %ld\n", bestMs, peakRssKiB(false) - idle);
  return 0;
}

// The figures of bombOnce, read from a child's standard output.
struct BombFigures {
  double ms = 0;
  long growthKiB = 0;
};

BombFigures measureBomb(const std::string& self, const fs::path& file, const fs::path& dir) {
  const fs::path out = dir / "bomb.txt";
  const std::string cmd = "'" + self + "' bomb '" + file.string() + "' > '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::cerr << "failed: " << cmd << "\n";
    std::exit(1);
  }
  BombFigures f;
  std::ifstream(out) >> f.ms >> f.growthKiB;
  return f;
}

void writeBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The image-size figures: the bombs, then the 8000×8000 JPEG against djpeg.
void sizeFigures(const std::string& self, const fs::path& dir, int side, int runs) {
  namespace t = orvanta::testing;
  struct Bomb {
    const char* name;
    std::string file, bytes;
    bool jpeg;
  };
  const Bomb bombs[] = {
      {"69-byte PNG, 134217728x1 RGBA 16-bit", "claim.png", t::PNGBomb(134'217'728, 1), false},
      {"PNG 2^30 x 1 RGBA 16-bit", "wide.png", t::PNGBomb(1u << 30, 1), false},
      {"progressive JPEG 16000x16000", "progressive.jpg", t::ProgressiveJPEGBomb(16000, 16000), true},
      {"JPEG of 1500 scans, 3584x3584", "scans.jpg", t::ManyScanJPEG(3584, 3584, 1500), true},
  };
  std::printf("GetMediaDimensions of files that claim huge images, best of %d lookups (goals < 10 ms, < 1 MiB)\n",
              runs);
  for (const auto& b : bombs) {
    const fs::path p = dir / b.file;
    writeBytes(p, b.bytes);
    BombFigures f = measureBomb(self, p, dir);
    std::printf("  %-40s %8.1f KiB file  %8.3f ms  RSS growth %5ld KiB  goals %s\n", b.name, b.bytes.size() / 1024.0,
                f.ms, f.growthKiB, f.ms < 10 && f.growthKiB < 1024 ? "met" : "missed");
    if (b.jpeg) {
      Run djpeg = best({"djpeg", "-outfile", "/dev/null", p.string()}, 1, dir);
      std::printf("  %-40s %8s           %8.0f ms  peak RSS %6.1f MiB  (reference: djpeg of the same file)\n", "",
                  "", djpeg.seconds * 1000, djpeg.maxRssKiB / 1024.0);
    }
    fs::remove(p);
  }

  const fs::path jpeg = dir / "big.jpg";
  writeJPEG(jpeg, side);
  const double rgbBytes = 3.0 * side * side;
  runChild({"cat", jpeg.string()}, dir);
  Run djpeg = best({"djpeg", "-outfile", "/dev/null", jpeg.string()}, runs, dir);
  Run dims = best({self, "dims", jpeg.string()}, runs, dir);
  std::printf("GetMediaDimensions of a %dx%d JPEG (%.1f MiB file, %.1f MiB as RGB), best of %d\n", side, side,
              static_cast<double>(fs::file_size(jpeg)) / (1 << 20), rgbBytes / (1 << 20), runs);
  std::printf("  djpeg     %8.3f s  peak RSS %6.1f MiB\n", djpeg.seconds, djpeg.maxRssKiB / 1024.0);
  std::printf("  ours      %8.3f s  peak RSS %6.1f MiB  RSS/RGB %.3f (goal <= 0.1)  time/djpeg %.2f (goal <= 1.2)\n",
              dims.seconds, dims.maxRssKiB / 1024.0, dims.maxRssKiB * 1024.0 / rgbBytes, dims.seconds / djpeg.seconds);
}

// A temporary folder under /tmp, removed with everything in it.
struct TempFolder {
  fs::path path;
  TempFolder() {
    char tmpl[] = "/tmp/orvanta-media-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

bool toolsPresent(std::initializer_list<const char*> tools) {
  for (const char* tool : tools) {
    if (std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) != 0) {
      std::cerr << tool << " is missing (scripts/deps installs it)\n";
      return false;
    }
  }
  return true;
}

int sizesRun(const std::string& self) {
  if (!toolsPresent({"djpeg", "/usr/bin/time"})) return 1;
  TempFolder tmp;
  sizeFigures(self, tmp.path, static_cast<int>(envInt("SIDE", 8000)), static_cast<int>(envInt("RUNS", 3)));
  return 0;
}

int wholeRun(const std::string& self) {
  const long mib = envInt("SIZE_MIB", 1024);
  const int side = static_cast<int>(envInt("SIDE", 8000));
  const int runs = static_cast<int>(envInt("RUNS", 3));
  if (!toolsPresent({"curl", "djpeg", "openssl", "/usr/bin/time"})) return 1;
  TempFolder tmp;
  const fs::path dir = tmp.path;

  const fs::path big = dir / "upload.bin";
  writeBigFile(big, static_cast<uint64_t>(mib));
  const double bytes = static_cast<double>(mib) * (1 << 20);
  {
    Sink sink;
    const std::string url = "http://127.0.0.1:" + std::to_string(sink.port) + "/upload";
    // Warm the page cache so that every contender reads from memory.
    runChild({"cat", big.string()}, dir);
    Run curl = best({"curl", "-sS", "-o", "/dev/null", "-T", big.string(), url}, runs, dir);
    // Both protocols need the file's SHA-256 before the first byte is sent
    // (Blossom's X-File-Hash and "x" tag, NIP-96's payload hash): the same
    // pass (openssl dgst) in front of curl is the like-for-like reference.
    Run hashThenCurl = best({"sh", "-c", "openssl dgst -sha256 \"$0\" >/dev/null && curl -sS -o /dev/null -T \"$0\" \"$1\"",
                             big.string(), url},
                            runs, dir);
    Run blossom = best({self, "upload", "blossom", url, big.string()}, runs, dir);
    Run nip96 = best({self, "upload", "nip96", url, big.string()}, runs, dir);
    auto mibps = [&](const Run& r) { return bytes / (1 << 20) / r.seconds; };
    std::printf("upload of %ld MiB to a local sink, best of %d\n", mib, runs);
    std::printf("  curl -T   %8.3f s  %8.1f MiB/s  peak RSS %6.1f MiB\n", curl.seconds, mibps(curl),
                curl.maxRssKiB / 1024.0);
    std::printf("  openssl sha256 + curl -T  %8.3f s  %8.1f MiB/s\n", hashThenCurl.seconds, mibps(hashThenCurl));
    for (const auto& [name, r] : {std::pair{"blossom", blossom}, std::pair{"nip96", nip96}}) {
      std::printf("  %-8s  %8.3f s  %8.1f MiB/s  peak RSS %6.1f MiB  throughput/curl %.2f (goal >= 0.8)  "
                  "/(sha256 + curl) %.2f  RSS goal <= 32 MiB: %s\n",
                  name, r.seconds, mibps(r), r.maxRssKiB / 1024.0, curl.seconds / r.seconds,
                  hashThenCurl.seconds / r.seconds, r.maxRssKiB <= 32 * 1024 ? "met" : "missed");
    }
  }
  fs::remove(big);

  sizeFigures(self, dir, side, runs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return wholeRun(fs::canonical("/proc/self/exe").string());
  if (a[0] == "upload" && a.size() == 4) return uploadOnce(a[1], a[2], a[3]);
  if (a[0] == "dims" && a.size() == 2) return dimsOnce(a[1]);
  if (a[0] == "sizes" && a.size() == 1) return sizesRun(fs::canonical("/proc/self/exe").string());
  if (a[0] == "bomb" && a.size() == 2) return bombOnce(a[1]);
  std::cerr << "usage: media_bench [upload nip96|blossom <url> <file> | dims <file> | sizes | bomb <file>]\n";
  return 2;
}
