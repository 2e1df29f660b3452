// 64 MiB of history blobs (sixteen of 4 MiB, the largest a history blob may
// be) up through upload sessions in 1008 KiB parts and back frame by
// frame, against a real relay on loopback; beside it the curl tool sending
// the same parts to sessions of its own and reading the same frames over
// kept-alive connections. Only the parts and the frames are timed: opening
// and committing the sessions, and deleting the blobs between rounds, are
// left out of both.
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=history_blobs

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/relay_client/bound_vault.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"

namespace {

using namespace nolvi::features::sync::relay_client;
using namespace nolvi::bench;

// Both benchmarks move the same blobs through one fixture, which holds the vault, the relay client
// and the blob bytes. Each round opens an upload session per blob, sends the parts, commits, reads
// the blobs back by offset and deletes them, so the next round can use the same ids again. The
// first benchmark makes every request through the round object; the second uses that object only
// to open, commit and delete, and hands the transfers to curl.
constexpr std::size_t kBlobs = 16;
constexpr std::size_t kBlob = 4 * 1024 * 1024;

// Members are initialized in declaration order: the client is made from the vault, and the round
// from the client, budget and vault, so those must stay above it.
struct Bench {
  BoundVault vault;
  rt::TempFolder data;
  RelayClient client = vault.device(vault.token_a);
  RoundBudget budget;
  RoundRelay round{client, budget, vault.write, vault.root};
  std::vector<std::vector<std::uint8_t>> sealed;
  Nonce nonce{};

  Bench() {
    nonce.fill(3);
    for (std::size_t b = 0; b < kBlobs; ++b) {
      std::vector<std::uint8_t>& s = sealed.emplace_back(kBlob);
      // Blob 0 starts 0, 131, 11 (262 % 251). The blob number shifts every byte, so no two of the
      // sixteen blobs agree at any position.
      for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::uint8_t>((i * 131 + b) % 251);
    }
  }

  // The last byte carries the blob number, which keeps ids distinct for up to 256 blobs.
  static Id16 blob_id(std::size_t b) {
    Id16 id = filled(0x60);
    id[15] = static_cast<std::uint8_t>(b);
    return id;
  }

  // The session is opened with the hash and size of the bytes to come. A failed call and any
  // alternative but the first both come back as nullopt.
  std::optional<std::string> open(std::size_t b) {
    auto token = round.open_history_session(vault.vault, blob_id(b),
                                            {sp::sha256(sealed[b]), sealed[b].size(), nonce});
    if (!token || token->index() != 0) return std::nullopt;
    return std::get<0>(*token);
  }

  // Only the Committed outcome counts; any other answer fails the round.
  bool commit(std::size_t b, const std::string& token) {
    auto done = round.commit_history_blob(vault.vault, blob_id(b), token);
    return done && done->index() == 0 &&
           std::holds_alternative<history_commit_outcome::Committed>(std::get<0>(*done));
  }

  // Stops at the first failed delete, leaving the later blobs undeleted.
  bool drop_all() {
    for (std::size_t b = 0; b < kBlobs; ++b) {
      auto gone = round.delete_history_blob(vault.vault, blob_id(b));
      if (!gone || gone->index() != 0) return false;
    }
    return true;
  }

  std::string blob_url(std::size_t b) const {
    return vault.relay.url() + "/vaults/" + sp::session::id_hex(vault.vault) + "/history-blobs/" +
           sp::session::id_hex(blob_id(b));
  }
  // Each header starts with a space and is single-quoted for the shell, so the string can be
  // appended straight to a curl command.
  std::string headers() const {
    return " -H 'authorization: Bearer " + vault.token_a + "' -H 'nolvi-relay: 2'" +
           " -H 'nolvi-vault-root: " + sp::session::id_hex(vault.root) + "'";
  }
};

void history_blobs_64mib_up_and_down(benchmark::State& state) {
  Bench b;
  if (!b.vault.ready) {
    state.SkipWithError("the relay did not start or bind the vault");
    return;
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBlobs; ++i) {
      state.PauseTiming();
      auto token = b.open(i);
      state.ResumeTiming();
      if (!token) {
        state.SkipWithError("the open failed");
        return;
      }
      const std::span<const std::uint8_t> whole(b.sealed[i]);
      // The final part is shorter: at 1008 KiB a part, 4 MiB makes four full parts and one of 64
      // KiB.
      for (std::size_t at = 0; at < whole.size(); at += kUploadPartSize) {
        auto put = b.round.put_history_part(
            b.vault.vault, Bench::blob_id(i), *token, at,
            whole.subspan(at, std::min(kUploadPartSize, whole.size() - at)));
        if (!put || put->index() != 0) {
          state.SkipWithError("a part failed");
          return;
        }
      }
      state.PauseTiming();
      const bool committed = b.commit(i, *token);
      state.ResumeTiming();
      if (!committed) {
        state.SkipWithError("the commit failed");
        return;
      }
    }
    for (std::size_t i = 0; i < kBlobs; ++i) {
      std::vector<std::uint8_t> back;
      // Reserved up front so that growing the buffer adds no reallocations to the timed read.
      back.reserve(kBlob);
      // The bytes received so far are the next offset, so the loop works with whatever length each
      // frame has.
      while (back.size() < kBlob) {
        auto frame = b.round.get_history_frame(b.vault.vault, Bench::blob_id(i), back.size());
        const auto* part = frame && frame->index() == 0
                               ? std::get_if<history_blob_frame::Part>(&std::get<0>(*frame))
                               : nullptr;
        // An empty frame would leave the offset unchanged and the loop would never end.
        if (part == nullptr || part->bytes.empty()) {
          state.SkipWithError("a frame failed");
          return;
        }
        back.insert(back.end(), part->bytes.begin(), part->bytes.end());
      }
      if (back != b.sealed[i]) {
        state.SkipWithError("a blob did not come back");
        return;
      }
    }
    state.PauseTiming();
    const bool dropped = b.drop_all();
    state.ResumeTiming();
    if (!dropped) {
      state.SkipWithError("a delete failed");
      return;
    }
  }
  // Both directions count: 16 x 4 MiB x 2 is 128 MiB a round.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobs * kBlob * 2));
}
BENCHMARK(history_blobs_64mib_up_and_down)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same parts through one curl process up and one down, every request
// after the first on the connection the first opened.
void history_blobs_64mib_curl_baseline(benchmark::State& state) {
  Bench b;
  if (!b.vault.ready) {
    state.SkipWithError("the relay did not start or bind the vault");
    return;
  }
  const std::filesystem::path dir = b.data.path() / "curl";
  std::filesystem::create_directories(dir);
  // Only the uploads add this header; the downloads send the common ones alone.
  const std::string write = " -H 'nolvi-vault-write: " + sp::hex_lower(b.vault.write.span()) +
                            "' -H 'content-type: application/octet-stream'";
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> tokens;
    std::string up = "curl -sf -o /dev/null";
    std::size_t n = 0;
    for (std::size_t i = 0; i < kBlobs; ++i) {
      auto token = b.open(i);
      if (!token) {
        state.SkipWithError("the open failed");
        return;
      }
      // Kept in blob order, since the commits come only after curl has sent every part.
      tokens.push_back(*token);
      const auto& s = b.sealed[i];
      for (std::size_t at = 0; at < s.size(); at += kUploadPartSize, ++n) {
        const auto part = dir / ("part" + std::to_string(n));
        // The temporary stream closes at the end of this statement, so the file is complete before
        // curl reads it.
        std::ofstream(part, std::ios::binary)
            .write(reinterpret_cast<const char*>(s.data() + at),
                   static_cast<std::streamsize>(std::min(kUploadPartSize, s.size() - at)));
        // curl's --next starts a fresh set of options, so every request repeats its flags and
        // headers. The first has no prefix because the command already opens with them.
        up += (n ? " --next -sf -o /dev/null" : std::string()) + b.headers() + write + " -T " +
              part.string() + " '" + b.blob_url(i) + "/part?token=" + percent_encode(*token) +
              "&offset=" + std::to_string(at) + "'";
      }
    }
    state.ResumeTiming();
    // Blocks until curl exits, so starting the shell and the process is part of the measured time.
    if (std::system(up.c_str()) != 0) {
      state.SkipWithError("curl's upload failed");
      return;
    }
    state.PauseTiming();
    std::string down = "curl -sf";
    n = 0;
    for (std::size_t i = 0; i < kBlobs; ++i) {
      if (!b.commit(i, tokens[i])) {
        state.SkipWithError("the commit failed");
        return;
      }
      // The whole command is built before any reply arrives, so the offsets are fixed steps here,
      // not taken from the bytes received.
      for (std::size_t at = 0; at < kBlob; at += kUploadPartSize, ++n) {
        down += (n ? " --next -sf" : std::string()) + b.headers() + " -o " +
                (dir / ("got" + std::to_string(n))).string() + " '" + b.blob_url(i) +
                "?offset=" + std::to_string(at) + "'";
      }
    }
    state.ResumeTiming();
    if (std::system(down.c_str()) != 0) {
      state.SkipWithError("curl's download failed");
      return;
    }
    state.PauseTiming();
    const bool dropped = b.drop_all();
    state.ResumeTiming();
    if (!dropped) {
      state.SkipWithError("a delete failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobs * kBlob * 2));
}
// Wall-clock time is needed because the transfer runs in a child process, whose processor time is
// not this one's.
BENCHMARK(history_blobs_64mib_curl_baseline)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
