// A 25 MiB attachment published through the asset lane's upload leg on a
// real relay on loopback: the file read and hashed, sealed, sent in
// 1008 KiB parts under an upload session the sync store records, and
// committed. Beside it the curl tool sending the same sealed parts to a
// session of its own over one kept-alive connection; only the parts are
// timed there, so the leg's figure also carries its read, seal, session
// rows and commit.
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=asset_upload

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/relay_client/bound_vault.hpp"
#include "client/features/sync/drive/assets/assets.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "sync-protocol/seal.hpp"

namespace {

using namespace nolvi::features::sync;
using namespace nolvi::bench;
namespace assets = nolvi::features::sync::drive::assets;

constexpr std::size_t kAsset = 25 * 1024 * 1024;
constexpr db::AssetRevision kRevision{1, 7};

std::string asset_bytes() {
  std::string out(kAsset, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
  return out;
}

// The vault's sync store, its folder with the attachment, and a fresh
// asset id per round.
struct Bench {
  BoundVault vault;
  rt::TempFolder data;
  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  db::SyncDb store{data.path() / "data", exhaustion, false};
  relay_client::RelayClient relay = vault.device(vault.token_a);
  relay_client::RoundTally tally;
  drive::state::SyncState state;
  sp::Key key;
  std::string plain = asset_bytes();
  sp::Digest hash =
      sp::sha256(sp::ByteView(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  std::uint8_t round = 0;

  Bench() {
    key.data()[0] = 5;
    std::filesystem::create_directories(data.path() / "vault" / "assets");
    std::ofstream(data.path() / "vault" / "assets" / "a.png", std::ios::binary) << plain;
  }

  // A new asset whose revision the relay records with its bytes to follow.
  std::optional<db::AssetId> next_asset() {
    db::AssetId asset = filled(0x60);
    asset[15] = ++round;
    relay_client::BatchRequest push{
        vault.vault, relay_client::batch_mode::Push{0}, {}, relay_client::AssetLaneRequest{}, {}};
    relay_client::AssetWrite& w = push.assets->writes.emplace_back();
    w.asset = asset;
    w.revision = kRevision;
    w.nonce.fill(4);
    w.ciphertext = {1, 2, 3};
    w.bytes_follow = true;
    relay_client::RelayScope scope{relay, tally, vault.write, vault.root};
    auto answer = relay_client::post_sync_batch(scope, push);
    if (!answer || !answer->assets || answer->assets->writes.size() != 1 ||
        answer->assets->writes[0].outcome != relay_client::AssetWriteOutcome::Stored)
      return std::nullopt;
    return asset;
  }
};

void asset_upload_25mib_publish(benchmark::State& state) {
  Bench b;
  if (!b.vault.ready) {
    state.SkipWithError("the relay did not start or bind the vault");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto asset = b.next_asset();
    if (!asset) {
      state.SkipWithError("the register entry was not stored");
      return;
    }
    relay_client::RoundRelay round(b.relay, b.tally, b.vault.write, b.vault.root);
    assets::lane::ProgressContext ctx{b.tally, b.state, "bench", {}};
    auto mark = assets::lane::InFlightMark::begin(ctx, "assets/a.png", kAsset);
    state.ResumeTiming();
    auto out = assets::transfer::publish_asset(round, b.store, "bench", b.vault.vault, b.key,
                                               *asset, kRevision, b.data.path() / "vault",
                                               "assets/a.png", kAsset, b.hash, *mark);
    if (!out || !std::holds_alternative<assets::transfer::Published>(*out)) {
      state.SkipWithError("the asset was not published");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAsset));
}
BENCHMARK(asset_upload_25mib_publish)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same sealed parts through one curl process, every request after the
// first on the connection the first opened.
void asset_upload_25mib_curl_baseline(benchmark::State& state) {
  Bench b;
  if (!b.vault.ready) {
    state.SkipWithError("the relay did not start or bind the vault");
    return;
  }
  const std::filesystem::path dir = b.data.path() / "curl";
  std::filesystem::create_directories(dir);
  const std::string headers =
      " -H 'authorization: Bearer " + b.vault.token_a +
      "' -H 'nolvi-relay: 2' -H 'nolvi-vault-root: " + sp::session::id_hex(b.vault.root) +
      "' -H 'nolvi-vault-write: " + sp::hex_lower(b.vault.write.span()) +
      "' -H 'content-type: application/octet-stream'";
  for (auto _ : state) {
    state.PauseTiming();
    auto asset = b.next_asset();
    if (!asset) {
      state.SkipWithError("the register entry was not stored");
      return;
    }
    sp::Nonce nonce;
    nonce.fill(static_cast<std::uint8_t>(b.round));
    const sp::Bytes sealed = sp::seal::seal_asset(
        b.key, nonce, true, b.vault.vault, *asset, kRevision.counter, kRevision.actor,
        sp::ByteView(reinterpret_cast<const std::uint8_t*>(b.plain.data()), b.plain.size()));
    relay_client::RoundRelay round(b.relay, b.tally, b.vault.write, b.vault.root);
    auto token = relay_client::open_asset_session(
        round, b.vault.vault, *asset,
        {kRevision.counter, kRevision.actor, sealed.size(), sp::sha256(sealed), nonce});
    if (!token) {
      state.SkipWithError("the open failed");
      return;
    }
    const std::string base = b.vault.relay.url() + "/vaults/" + sp::session::id_hex(b.vault.vault) +
                             "/assets/" + sp::session::id_hex(*asset);
    std::string up = "curl -sf -o /dev/null";
    const std::size_t part = assets::transfer::kAssetPartSize;
    for (std::size_t at = 0, i = 0; at < sealed.size(); at += part, ++i) {
      const auto file = dir / ("part" + std::to_string(i));
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(sealed.data() + at),
                 static_cast<std::streamsize>(std::min(part, sealed.size() - at)));
      up += (i ? " --next -sf -o /dev/null" : std::string()) + headers + " -T " + file.string() +
            " '" + base + "/part?token=" + relay_client::percent_encode(*token) +
            "&offset=" + std::to_string(at) + "'";
    }
    state.ResumeTiming();
    if (std::system(up.c_str()) != 0) {
      state.SkipWithError("curl's upload failed");
      return;
    }
    state.PauseTiming();
    auto committed = relay_client::commit_asset(round, b.vault.vault, *asset, *token);
    if (!committed || *committed != relay_client::AssetCommitOutcome::Committed) {
      state.SkipWithError("the commit failed");
      return;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAsset));
}
BENCHMARK(asset_upload_25mib_curl_baseline)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
