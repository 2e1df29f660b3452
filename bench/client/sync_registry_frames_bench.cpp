#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/features/sync/db/sync_db.hpp"
#include "sync-mappings-wire/op_record.hpp"
#include "sync-protocol/seal.hpp"

// A device's first sync of a vault whose registers were never framed: the
// registry walk seals, stores (one transaction at synchronous FULL each)
// and applies a frame for every one of 10,000 stored registers, and hands
// them to the push in batches of 2,048. The push here only counts. Run on
// the disk behind the temporary folder and on tmpfs (/dev/shm), which
// shows what the per-frame commits cost.
namespace {

namespace db = nolvi::features::sync::db;
namespace wire = nolvi::sync_mappings_wire;
using nolvi::sqlstore::Connection;

constexpr int kRegisters = 10'000;

std::filesystem::path make_root(const std::filesystem::path& parent) {
  std::string pattern = (parent / "nolvi-bench-registry-XXXXXX").string();
  return std::filesystem::path(::mkdtemp(pattern.data()));
}

// <root>/v1/sync.db holding `kRegisters` registers no frame carries yet.
bool fill(const std::filesystem::path& root) {
  db::SyncDb sync(root, {}, false);
  auto filled = sync.with_conn_write("v1", [&](Connection& conn) -> nolvi::Result<void> {
    auto fail = [](const nolvi::sqlstore::StoreError& e) {
      return std::unexpected(db::connection::store_error(e));
    };
    auto tx = nolvi::sqlstore::Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    for (int i = 0; i < kRegisters; ++i) {
      wire::PageRegister reg;
      reg.stamp = {1'700'000'000'000ULL + static_cast<std::uint64_t>(i), 0};
      reg.actor = 3;
      randombytes_buf(reg.page.data(), reg.page.size());
      reg.path = fmt::format("notes/page-{:05}.md", i);
      auto st = conn.prepare_cached("INSERT INTO sync_page_registers (path, blob) VALUES (?1, ?2)");
      if (!st) return fail(st.error());
      const auto blob = wire::codec::encode_register(reg);
      for (auto r : {(*st)->bind(1, std::string_view(reg.path)), (*st)->bind_blob(2, blob)}) {
        if (!r) return fail(r.error());
      }
      if (auto r = (*st)->run(); !r) return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return {};
  });
  return filled.has_value();
}

void first_sync(benchmark::State& state, const std::filesystem::path& parent) {
  nolvi::sync_protocol::Key key;
  randombytes_buf(key.data(), key.size());
  std::size_t shipped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path root = make_root(parent);
    if (!fill(root)) {
      state.SkipWithError("the store could not be filled");
      break;
    }
    db::SyncDb sync(root, {}, false);
    db::RegistryReplica replica;
    replica.actor = 4;
    randombytes_buf(replica.vault.data(), replica.vault.size());
    shipped = 0;
    db::RegistryPush push = [&](std::vector<nolvi::sync_protocol::Envelope> batch,
                                db::RegistryReplica&) -> nolvi::Result<void> {
      shipped += batch.size();
      return {};
    };
    state.ResumeTiming();

    auto done = sync.collect_registry_frames(push, replica.actor, key, "v1", {}, replica);

    state.PauseTiming();
    if (!done || shipped != kRegisters) state.SkipWithError("the walk did not ship every register");
    std::filesystem::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["frames"] = static_cast<double>(shipped);
  state.counters["frames_per_s"] = benchmark::Counter(
      static_cast<double>(kRegisters), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RegistryFirstSyncOnDisk(benchmark::State& state) {
  first_sync(state, std::filesystem::temp_directory_path());
}
void BM_RegistryFirstSyncOnTmpfs(benchmark::State& state) { first_sync(state, "/dev/shm"); }

// Each disk run takes minutes: one is enough to see the commit cost.
BENCHMARK(BM_RegistryFirstSyncOnDisk)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RegistryFirstSyncOnTmpfs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Sealing the frames of a typed paragraph: 10,000 op frames, one inserted
// character each, as an edit's ingest seals them, each under a fresh nonce.
// Beside it, the control: the same frames sealed under one nonce given, the
// cipher's and the associated data's work alone.
constexpr int kOpFrames = 10'000;

std::vector<nolvi::sync_protocol::Bytes> typed_payloads() {
  std::vector<nolvi::sync_protocol::Bytes> out;
  out.reserve(kOpFrames);
  for (int i = 0; i < kOpFrames; ++i) {
    const auto n = static_cast<std::uint64_t>(i);
    nolvi::sync_engine::OpRecord op{{{1'700'000'000'000ULL + n, 0}, 7},
                                    nolvi::sync_engine::InsertText{42,
                                                                   {7, n + 1},
                                                                   nolvi::sync_engine::ElemId{7, n},
                                                                   nolvi::sync_engine::Side::Right,
                                                                   U'a'}};
    out.push_back(wire::codec::encode_op_payload(op));
  }
  return out;
}

template <class Seal>
void seal_typed(benchmark::State& state, Seal seal) {
  nolvi::sync_protocol::Key key;
  randombytes_buf(key.data(), key.size());
  nolvi::sync_protocol::VaultId vault;
  nolvi::sync_protocol::PageId page;
  randombytes_buf(vault.data(), vault.size());
  randombytes_buf(page.data(), page.size());
  const auto payloads = typed_payloads();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < payloads.size(); ++i)
      bytes += seal(key, vault, page, i + 1, payloads[i]);
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["frames_per_s"] = benchmark::Counter(
      static_cast<double>(kOpFrames), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SealOpFramesFreshNonces(benchmark::State& state) {
  seal_typed(state, [](const auto& key, const auto& vault, const auto& page, std::uint64_t seq,
                       const nolvi::sync_protocol::Bytes& payload) {
    return db::frames::seal_envelope(key, nolvi::sync_protocol::FrameKind::Op, vault, page, 7, seq,
                                     payload)
        .ciphertext.size();
  });
}

void BM_SealOpFramesOneNonceControl(benchmark::State& state) {
  nolvi::sync_protocol::Nonce nonce;
  randombytes_buf(nonce.data(), nonce.size());
  seal_typed(state, [&](const auto& key, const auto& vault, const auto& page, std::uint64_t seq,
                        const nolvi::sync_protocol::Bytes& payload) {
    return nolvi::sync_protocol::seal::seal_frame(key, nonce, nolvi::sync_protocol::FrameKind::Op,
                                                  vault, page, 7, seq, payload)
        .size();
  });
}

BENCHMARK(BM_SealOpFramesFreshNonces)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_SealOpFramesOneNonceControl)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace
