// A 32 MiB snapshot up through a part session and down again part by part,
// against a real relay on loopback; beside it the curl tool sending the
// same 1008 KiB parts to a session of its own and fetching the committed
// blob's parts from the same relay over kept-alive connections. Only the
// parts are timed: opening and committing the sessions are left out of
// both.
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=part_session

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/relay_client/bound_vault.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"

namespace {

using namespace nolvi::features::sync::relay_client;
using namespace nolvi::bench;
namespace db = nolvi::features::sync::db;

// Two benchmarks move a blob up and down, one through the client's own calls and one through curl.
// Bench holds what they share: a bound vault, the session store, a client and its scope. Each
// round takes a new page from upload(), opens a part session for a token, sends the parts, commits
// the token in a batch push and fetches by the reference the commit returns. That reference exists
// only after the commit, so the order is fixed.
constexpr std::size_t kBlob = 32 * 1024 * 1024;

std::vector<std::uint8_t> blob_bytes(std::uint8_t seed) {
  std::vector<std::uint8_t> out(kBlob);
  // 131 and 251 share no factor, so the pattern runs through 251 values before it repeats, and the
  // seed shifts it: seed 1 gives 1, 132, 12. As 251 does not divide the part size, neighbouring
  // parts begin at different values and a swapped pair shows in the comparison.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>((i * 131 + seed) % 251);
  return out;
}

// A vault's session store and a page of its own per round.
struct Bench {
  BoundVault vault;
  rt::TempFolder data;
  db::SyncDb store{data.path(), nolvi::kernel::exhaustion::ExhaustionState(), false};
  RelayClient client = vault.device(vault.token_a);
  RoundTally tally;
  // Built from the client, tally and vault above it; members initialise in declaration order, so
  // it has to stay below them.
  RelayScope scope{client, tally, vault.write, vault.root};
  std::uint8_t round = 0;

  PartUpload upload() {
    PartUpload u;
    u.page = filled(0x40);
    // Rounds count from 1 in a single byte, so pages repeat after 256 uploads; the benchmarks here
    // run five iterations.
    u.page[15] = ++round;
    u.nonce.fill(3);
    u.ciphertext = blob_bytes(round);
    return u;
  }

  // Commits the token's snapshot and gives its reference.
  std::optional<BlobRef> commit(const Id16& page, const std::string& token) {
    BatchRequest push{vault.vault, batch_mode::Push{0}, {}, {}, {}};
    PageRequest& p = push.pages.emplace_back();
    p.page = page;
    p.commit = PartCommit{token};
    p.want_snapshot = true;
    auto answer = post_sync_batch(scope, push);
    if (!answer || answer->pages.empty() ||
        answer->pages[0].part_commit != PartCommitOutcome::Committed)
      return std::nullopt;
    return answer->pages[0].snapshot_ref;
  }

  std::string headers() const {
    return " -H 'authorization: Bearer " + vault.token_a + "' -H 'nolvi-relay: 2'" +
           " -H 'nolvi-vault-root: " + sp::session::id_hex(vault.root) + "'";
  }
};

void part_session_32mib_up_and_down(benchmark::State& state) {
  Bench b;
  if (!b.vault.ready) {
    state.SkipWithError("the relay did not start or bind the vault");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const PartUpload u = b.upload();
    auto token = open_part_session(b.scope, b.store, "bench", b.vault.vault, BlobKind::Snapshot, u);
    state.ResumeTiming();
    if (!token) {
      state.SkipWithError("the open failed");
      return;
    }
    auto sent = put_part(b.scope, b.store, "bench", b.vault.vault, BlobKind::Snapshot, u, *token);
    state.PauseTiming();
    // The commit takes the token put_part returned, not the one it was given. A failed upload
    // leaves ref empty, so one check covers both steps.
    auto ref = sent ? b.commit(u.page, *sent) : std::nullopt;
    state.ResumeTiming();
    if (!ref) {
      state.SkipWithError("the upload or its commit failed");
      return;
    }
    auto got = get_blob_part(b.scope, b.vault.vault, u.page, *ref);
    if (!got || !std::holds_alternative<FetchedBlob>(*got) ||
        std::get<FetchedBlob>(*got).bytes != u.ciphertext) {
      state.SkipWithError("the blob did not come back");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlob * 2));
}
BENCHMARK(part_session_32mib_up_and_down)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same parts through one curl process each way, every request after
// the first on the connection the first opened.
void part_session_32mib_curl_baseline(benchmark::State& state) {
  Bench b;
  if (!b.vault.ready) {
    state.SkipWithError("the relay did not start or bind the vault");
    return;
  }
  const std::filesystem::path dir = b.data.path() / "curl";
  std::filesystem::create_directories(dir);
  const std::string write = " -H 'nolvi-vault-write: " + sp::hex_lower(b.vault.write.span()) +
                            "' -H 'content-type: application/octet-stream'";
  for (auto _ : state) {
    state.PauseTiming();
    const PartUpload u = b.upload();
    auto token = open_part_session(b.scope, b.store, "bench", b.vault.vault, BlobKind::Snapshot, u);
    if (!token) {
      state.SkipWithError("the open failed");
      return;
    }
    const std::string base = b.vault.relay.url() + "/vaults/" + sp::session::id_hex(b.vault.vault) +
                             "/pages/" + sp::session::id_hex(u.page);
    std::string up = "curl -sf -o /dev/null";
    for (std::size_t at = 0, i = 0; at < u.ciphertext.size(); at += kUploadPartSize, ++i) {
      const auto part = dir / ("part" + std::to_string(i));
      // The temporary stream closes at the end of this statement, so the file is written out
      // before curl reads it. 32 MiB makes 33 parts: 32 of 1008 KiB and a last one of 512 KiB.
      std::ofstream(part, std::ios::binary)
          .write(reinterpret_cast<const char*>(u.ciphertext.data() + at),
                 static_cast<std::streamsize>(std::min(kUploadPartSize, u.ciphertext.size() - at)));
      // --next clears curl's per-request options, so flags and headers are repeated for each part,
      // while the single process can keep its connection. The quotes keep the shell from acting on
      // the & in the query, and the token is encoded to survive as a query value.
      up += (i ? " --next -sf -o /dev/null" : std::string()) + b.headers() + write + " -T " +
            part.string() + " '" + base + "/part?token=" + percent_encode(*token) +
            "&offset=" + std::to_string(at) + "'";
    }
    state.ResumeTiming();
    if (std::system(up.c_str()) != 0) {
      state.SkipWithError("curl's upload failed");
      return;
    }
    state.PauseTiming();
    auto ref = b.commit(u.page, *token);
    if (!ref) {
      state.SkipWithError("the commit failed");
      return;
    }
    std::string down = "curl -sf";
    // The query gives an offset but no length, so the step has to match the part size the relay
    // answers with: 32 requests for 32 MiB.
    for (std::uint64_t at = 0, i = 0; at < ref->total_len; at += 1024 * 1024, ++i) {
      down += (i ? " --next -sf" : std::string()) + b.headers() + " -o " +
              (dir / ("got" + std::to_string(i))).string() + " '" + base +
              "/blob-part?kind=snapshot&seal=" + sp::session::id_hex(ref->seal) +
              "&offset=" + std::to_string(at) + "'";
    }
    state.ResumeTiming();
    if (std::system(down.c_str()) != 0) {
      state.SkipWithError("curl's download failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlob * 2));
}
// curl works in a child process, whose CPU time is not this one's, so wall time is what covers the
// transfer.
BENCHMARK(part_session_32mib_curl_baseline)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
