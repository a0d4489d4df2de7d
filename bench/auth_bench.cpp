// Cost of VerifyToken per call, next to the bare HMAC-SHA256 of a payload of
// the same size measured in the same run: the ratio (ours/HMAC time) shows
// what Base64, JSON parsing, the time text and the constant-time compare add.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <sstream>

#include "auth/auth.h"
#include "common/encoding.h"
#include "nostr/event.h"

namespace {

using namespace orvanta;

constexpr std::string_view kKey = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";

// Members are built in declaration order, and that order matters: the logger takes the stream, the
// service takes the logger, and the constructor body logs in through the finished service.
struct Setup {
  std::ostringstream logs;
  Logger logger{logs};
  std::unique_ptr<auth::Service> service =
      auth::Service::NewService(nullptr, logger, "benchmark password", std::chrono::hours(24), "");
  std::string token;

  Setup() {
    nostr::Event ev;
    ev.kind = 27235;
    ev.created_at = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    ev.tags = {{"u", "http://127.0.0.1:8765/api/auth/login"}, {"method", "POST"}};
    (void)nostr::Sign(ev, kKey);
    token = "Bearer " + *service->Login(ev.pubkey, ev.sig, nostr::ToJSON(ev), {"127.0.0.1:8765", "/api/auth/login"});
  }
};

// Built on the first call and then shared, so both benchmarks work from the same token. Each calls
// it before its timed loop, which keeps signing and login out of the figures.
Setup& setup() {
  static Setup s;
  return s;
}

void BM_VerifyToken(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto pubkey = s.service->VerifyToken(s.token);
    benchmark::DoNotOptimize(pubkey);
  }
}
BENCHMARK(BM_VerifyToken);

void BM_BareHMAC(benchmark::State& state) {
  auto& s = setup();
  // Base64 carries 3 bytes in 4 characters, so a 200-character token gives a 150-byte payload. The
  // "Bearer " prefix is counted too, which adds about 5 bytes.
  std::string payload(s.token.size() * 3 / 4, 'x');
  std::string key = "benchmark password";
  unsigned char out[crypto_auth_hmacsha256_BYTES];
  for (auto _ : state) {
    // A fresh state for every pass, so the key set-up is part of the measured time.
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    crypto_auth_hmacsha256_final(&st, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareHMAC);

// Prints "VerifyToken: N ns per call, ratio to bare HMAC: R" after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // With repetitions, mean, median and similar rows arrive here too; only measured runs count,
      // and the last one wins.
      if (r.run_type != Run::RT_Iteration) continue;
      double ns = r.GetAdjustedRealTime();
      if (r.run_name.function_name == "BM_VerifyToken") verify_ = ns;
      if (r.run_name.function_name == "BM_BareHMAC") hmac_ = ns;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A time stays 0 when its benchmark was filtered out; then no ratio is printed and nothing is
    // divided by zero.
    if (verify_ > 0 && hmac_ > 0) {
      std::printf("VerifyToken: %.0f ns per call; bare HMAC-SHA256 of the same size: %.0f ns; ratio %.2f\n",
                  verify_, hmac_, verify_ / hmac_);
    }
  }

 private:
  double verify_ = 0, hmac_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Finalize runs inside this call, so the ratio line follows the table.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
