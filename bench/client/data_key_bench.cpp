#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/doctor/data_key.hpp"
#include "sync-protocol/seal.hpp"

// One trial of the doctor's data-key search: a full Argon2id derivation at
// KDF version 1 (19,456 KiB, 2 passes, 1 lane) and one attempt to open the
// wrapped data key. The baseline is the open alone, with the wrapping key
// already derived.
namespace {

namespace sp = nolvi::sync_protocol;
namespace sync = nolvi::features::sync;

constexpr std::string_view kEmail = "alice@example.com";
constexpr std::string_view kPassword = "correct horse battery staple";
constexpr sp::VaultId kVault = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Sealed {
  sp::Key wrapping;
  sp::seal::SealedKey wrapped;
};

Sealed sealed() {
  auto keys = sync::credential::derive_wrapping_keys(kEmail, kPassword, 1);
  std::array<std::uint8_t, 32> dek_bytes{};
  dek_bytes.fill(0x5a);
  sp::Nonce nonce{};
  nonce.fill(7);
  return {keys->wrapping_key,
          sp::seal::seal_dek(keys->wrapping_key, nonce, kVault,
                             sp::Key(std::span<const std::uint8_t, 32>(dek_bytes)))};
}

void BM_OneTrial(benchmark::State& state) {
  const Sealed s = sealed();
  for (auto _ : state) {
    auto dek = sync::doctor::find_data_key({1}, kEmail, kPassword, kVault, s.wrapped);
    if (!dek) state.SkipWithError("the data key did not open");
    benchmark::DoNotOptimize(dek);
  }
}
BENCHMARK(BM_OneTrial)->Unit(benchmark::kMillisecond);

void BM_OpenOnly(benchmark::State& state) {
  const Sealed s = sealed();
  for (auto _ : state) {
    auto dek = sp::seal::open_dek(s.wrapping, kVault, s.wrapped);
    if (!dek) state.SkipWithError("the data key did not open");
    benchmark::DoNotOptimize(dek);
  }
}
BENCHMARK(BM_OpenOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
