// Signing and verification throughput of our event Sign/CheckSignature
// against libsecp256k1 called directly in the same run. The direct reference
// does the same cryptographic work an event needs: SHA-256 of the same
// serialisation, keypair creation from the 32-byte secret (the signer needs
// the public key) and a BIP-340 signature with fresh auxiliary randomness;
// for verification SHA-256, x-only key parsing and the check. The ratios
// (ours/direct throughput) thus measure what our layer adds: hex, serialisation,
// range checks, wiping.
#include <benchmark/benchmark.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "nostr/event.h"

namespace {

using namespace orvanta;

constexpr std::string_view kKey = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";

nostr::Event fixedEvent() {
  nostr::Event ev;
  ev.created_at = 1700000000;
  ev.kind = 1;
  ev.content = "A scheduled post with a caption, a line break\nand an emoji \xf0\x9f\x93\xb7 #photo #nostr";
  ev.tags = {{"imeta", "url https://media.example/3f2a9c.jpg", "m image/jpeg",
              "x 3f2a9c0b1d5e7f60a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718", "alt A harbour at dusk"},
             {"t", "photo"},
             {"t", "nostr"}};
  if (!nostr::Sign(ev, kKey)) std::abort();
  return ev;
}

const secp256k1_context* directContext() {
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    randombytes_buf(seed, sizeof seed);
    if (!secp256k1_context_randomize(c, seed)) std::abort();
    return c;
  }();
  return ctx;
}

// One signature the direct way; the inputs are prepared once.
struct DirectSigner {
  std::string text = nostr::Serialize(fixedEvent());
  std::string seckey = HexDecode(kKey).value();
  void operator()() const {
    unsigned char hash[32], aux[32], sig[64];
    crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    secp256k1_keypair keypair;
    if (!secp256k1_keypair_create(directContext(), &keypair, reinterpret_cast<const unsigned char*>(seckey.data()))) {
      std::abort();
    }
    randombytes_buf(aux, sizeof aux);
    if (!secp256k1_schnorrsig_sign32(directContext(), sig, hash, &keypair, aux)) std::abort();
    benchmark::DoNotOptimize(sig);
  }
};

struct DirectVerifier {
  nostr::Event ev = fixedEvent();
  std::string text = nostr::Serialize(ev);
  std::string pub = HexDecode(ev.pubkey).value(), sig = HexDecode(ev.sig).value();
  void operator()() const {
    unsigned char hash[32];
    crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    secp256k1_xonly_pubkey key;
    if (!secp256k1_xonly_pubkey_parse(directContext(), &key, reinterpret_cast<const unsigned char*>(pub.data()))) {
      std::abort();
    }
    int ok = secp256k1_schnorrsig_verify(directContext(), reinterpret_cast<const unsigned char*>(sig.data()), hash,
                                         sizeof hash, &key);
    if (ok != 1) std::abort();
    benchmark::DoNotOptimize(ok);
  }
};

void BM_SignOurs(benchmark::State& state) {
  nostr::Event ev = fixedEvent();
  for (auto _ : state) {
    auto s = nostr::Sign(ev, kKey);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(ev.sig.data());
  }
}

void BM_SignDirect(benchmark::State& state) {
  DirectSigner sign;
  for (auto _ : state) sign();
}

void BM_VerifyOurs(benchmark::State& state) {
  const nostr::Event ev = fixedEvent();
  for (auto _ : state) {
    auto ok = nostr::CheckSignature(ev);
    if (!ok || !*ok) std::abort();
    benchmark::DoNotOptimize(ok);
  }
}

void BM_VerifyDirect(benchmark::State& state) {
  DirectVerifier verify;
  for (auto _ : state) verify();
}

// Ours and direct in turn within one loop, each timed on its own: the
// machine's drifts (frequency, neighbours) hit both alike, which keeps the
// ratio steady where separate runs scatter.
template <class Ours, class Direct>
void runPaired(benchmark::State& state, Ours ours, Direct direct) {
  using Clock = std::chrono::steady_clock;
  Clock::duration tOurs{}, tDirect{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    ours();
    auto t1 = Clock::now();
    direct();
    auto t2 = Clock::now();
    tOurs += t1 - t0;
    tDirect += t2 - t1;
  }
  state.counters["ratio"] = static_cast<double>(tDirect.count()) / static_cast<double>(tOurs.count());
}

void BM_SignPaired(benchmark::State& state) {
  nostr::Event ev = fixedEvent();
  DirectSigner direct;
  runPaired(state, [&] { if (!nostr::Sign(ev, kKey)) std::abort(); }, direct);
}

void BM_VerifyPaired(benchmark::State& state) {
  const nostr::Event ev = fixedEvent();
  DirectVerifier direct;
  runPaired(state, [&] { auto ok = nostr::CheckSignature(ev); if (!ok || !*ok) std::abort(); }, direct);
}

// Alternates ours and direct so that drifts of the machine hit both.
BENCHMARK(BM_SignOurs)->Repetitions(5);
BENCHMARK(BM_SignDirect)->Repetitions(5);
BENCHMARK(BM_VerifyOurs)->Repetitions(5);
BENCHMARK(BM_VerifyDirect)->Repetitions(5);
BENCHMARK(BM_SignPaired)->Repetitions(5);
BENCHMARK(BM_VerifyPaired)->Repetitions(5);

// Collects the paired ratios (throughput ours / direct) of every repetition
// and reports their median.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto it = run.counters.find("ratio");
      if (it != run.counters.end()) ratios_[run.run_name.function_name].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double median(const std::string& name) {
    auto& v = ratios_[name];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> ratios_;
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("sign ratio ours/libsecp256k1: %.2f\n", reporter.median("BM_SignPaired"));
  std::printf("verify ratio ours/libsecp256k1: %.2f\n", reporter.median("BM_VerifyPaired"));
  return 0;
}
