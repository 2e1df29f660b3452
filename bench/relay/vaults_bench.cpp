// Root and vault routes with 8 client threads: "GET /roots/{r}", fenced
// "PUT /roots/{r}" (a re-wrap that passes the key-epoch and kit fences) and
// "GET /vaults" of an account with 100 vaults; the lineage writes: a root's
// hand-over by one client alone and raced by 8 (each reads the root's
// epoch and hands it over to its own generation at the next; the win rate
// is the share of attempts accepted) and retires of 800 roots; history
// blobs of 4 MiB uploaded in parts through a part-upload session and read
// back frame by frame, and sealed assets of 25 MiB uploaded in parts and
// read back by blob part, in MB/s, each beside curl PUT and GET of the same
// bytes to a bare cpp-httplib handler (curl's process start is in its
// time). Beside them, in the same run, "GET /health" as the relay's
// per-request floor (BM_HealthFloor of keys_bench.cpp, in the same
// executable).

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include "bench/relay/clients.hpp"
#include "relay/json/json.hpp"
#include "relay/testing/testing.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"

namespace {

using bench::relay::kThreads;
using nolvi::relay::json::Json;

// The hex form of the 32 bytes that account() hashes into the account's verifier; the two must be
// changed together.
const std::string kCap(64, 'a');  // every byte 0xaa

Json byte_json(std::span<const std::uint8_t> bytes) {
  Json a = Json::array();
  for (auto b : bytes) a.push_back(b);
  return a;
}

// The tag in the first byte keeps kinds of id apart when their numbers are equal: id(0xdd, 3)
// starts dd 03 and id(0xee, 3) starts ee 03, with zeros after.
std::array<std::uint8_t, 16> id(std::uint8_t tag, int n) {
  std::array<std::uint8_t, 16> out{};
  out[0] = tag;
  out[1] = static_cast<std::uint8_t>(n);
  return out;
}

// The bearer alone serves the reads; writes adds the account-write value and the two fences.
struct Account {
  std::string bearer;
  httplib::Headers writes;
};

// An account with `vaults` vaults, each bound to a root of its own.
Account account(int port, int vaults) {
  httplib::Client c("127.0.0.1", port);
  std::vector<std::uint8_t> cap(32, 0xaa);
  // The relay is given only the digest here, while requests carry the value itself in
  // nolvi-account-write.
  auto verifier = nolvi::sync_protocol::sha256(nolvi::sync_protocol::ByteView(cap.data(), 32));
  auto res = c.Post("/_test/accounts",
                    Json{{"email", "v@example.com"},
                         {"auth_hash", std::string(64, 'e')},
                         {"account_verifier", byte_json(verifier)}}
                        .dump(),
                    "application/json");
  Account a;
  a.bearer = "Bearer " + Json::parse(res->body)["access_token"].get<std::string>();
  // Both fences are sent as 0 for the whole benchmark, so these headers fit only while the
  // account's key epoch and kit generation stay there.
  a.writes = {{"authorization", a.bearer},
              {"nolvi-account-write", kCap},
              {"nolvi-key-epoch", "0"},
              {"nolvi-kit-generation", "0"}};
  // The body names no root, so one text serves all of them; the id is in the path.
  const std::string root_body = Json{
      {"blob", byte_json(std::vector<std::uint8_t>(73, 7))},
      {"kit_wrap", Json::array()},
      {"certificate", nullptr},
      {"founding", nullptr}}.dump();
  // Root v is stored before vault v is bound to it, since the binding names the root. The
  // benchmarks rely on this numbering: thread t works on root t, and the blobs and assets go to
  // vault 0 under root 0.
  for (int v = 0; v < vaults; ++v) {
    const auto root = id(0xee, v);
    const std::string root_hex = nolvi::sync_protocol::hex_lower(root);
    c.Put("/roots/" + root_hex, a.writes, root_body, "application/json");
    // A fresh copy for each vault: httplib's headers are a multimap, so adding to a shared one
    // would pile up the roots of earlier vaults.
    httplib::Headers h = a.writes;
    h.emplace("nolvi-vault-root", root_hex);
    // upload_in_parts must send this same value to write to the vault.
    h.emplace("nolvi-vault-write", std::string(64, 'b'));
    c.Put("/vaults/" + nolvi::sync_protocol::hex_lower(id(0xdd, v)) + "/root", h,
          Json{{"root", byte_json(root)}, {"key_source", "derived"}}.dump(), "application/json");
  }
  return a;
}

// Calls request(t, i, c) `each` times on every thread with that thread's own client, and takes the
// time on_threads returns. Failed requests count in the rate as well, so it is meaningful only
// when errors is 0. With 8 threads of 2,000 requests in 2 seconds it reports 8,000 a second.
template <class F>
void drive(benchmark::State& state, int port, int each, F request) {
  std::atomic<int> errors{0};
  for (auto _ : state) {
    const double secs = bench::relay::on_threads(port, [&](int t, httplib::Client& c) {
      for (int i = 0; i < each; ++i) {
        auto res = request(t, i, c);
        // The count is atomic because all the threads add to it. A missing result is a failed
        // exchange and has no status to read.
        if (!res || res->status != 200) ++errors;
      }
    });
    state.SetIterationTime(secs);
    state.counters["requests_per_s"] = kThreads * each / secs;
  }
  state.counters["errors"] = errors.load();
}

void BM_RootRead(benchmark::State& state) {
  // Each benchmark starts a relay of its own, so no writes carry over from another, and its set-up
  // stays outside the reported time.
  nolvi::relay::testing::Server relay;
  const Account a = account(relay.port(), kThreads);
  httplib::Headers h{{"authorization", a.bearer}};
  drive(state, relay.port(), 2000, [&](int t, int, httplib::Client& c) {
    return c.Get("/roots/" + nolvi::sync_protocol::hex_lower(id(0xee, t)), h);
  });
}

void BM_FencedRootWrite(benchmark::State& state) {
  nolvi::relay::testing::Server relay;
  const Account a = account(relay.port(), kThreads);
  // Each thread writes its own root, so this measures writes side by side and not a contest for
  // one root. The blob's byte follows i, so no write repeats the one before it.
  drive(state, relay.port(), 500, [&](int t, int i, httplib::Client& c) {
    const std::string body = Json{
        {"blob", byte_json(std::vector<std::uint8_t>(73, i % 256))},
        {"kit_wrap", Json::array()},
        {"certificate", nullptr},
        {"founding", nullptr}}.dump();
    return c.Put("/roots/" + nolvi::sync_protocol::hex_lower(id(0xee, t)), a.writes, body,
                 "application/json");
  });
}

void BM_VaultIndex(benchmark::State& state) {
  nolvi::relay::testing::Server relay;
  // All threads read the same list of 100 vaults, so the time includes building an answer of that
  // length.
  const Account a = account(relay.port(), 100);
  httplib::Headers h{{"authorization", a.bearer}};
  drive(state, relay.port(), 500,
        [&](int, int, httplib::Client& c) { return c.Get("/vaults", h); });
}

// The generation decides both the new id and the write verifier, so a different generation changes
// both. The record is 120 bytes of filler cut from the epoch: epoch 300 gives bytes of 44.
std::string handover_body(std::uint64_t epoch, int generation) {
  return Json{{"parent", byte_json(id(0xee, 0))},
              {"generation", byte_json(id(0xcc, generation))},
              {"epoch", epoch},
              {"key_source", "derived"},
              {"record", byte_json(std::vector<std::uint8_t>(120, epoch % 256))},
              {"write_verifier", byte_json(std::vector<std::uint8_t>(32, generation))}}
      .dump();
}

const std::string kHandedRoot = "/roots/" + nolvi::sync_protocol::hex_lower(id(0xee, 0));

void BM_HandOverAlone(benchmark::State& state) {
  nolvi::relay::testing::Server relay;
  const Account a = account(relay.port(), 1);
  httplib::Client c("127.0.0.1", relay.port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  constexpr int kHandOvers = 2000;
  int errors = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kHandOvers; ++i) {
      // The client knows the root's epoch without reading it: hand-over i asks for epoch i + 1, so
      // one refused would put the following ones out of step. Generations 0 and 1 alternate, so
      // each hand-over names another than the last. Epochs start again at 1 in every iteration
      // while the root keeps its own, which is why a single iteration is registered.
      auto res =
          c.Post(kHandedRoot + "/handover", a.writes,
                 handover_body(static_cast<std::uint64_t>(i) + 1, i % 2), "application/json");
      if (!res || res->status != 200) ++errors;
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    state.counters["handovers_per_s"] = kHandOvers / secs;
  }
  state.counters["errors"] = errors;
}

void BM_HandOverRaced(benchmark::State& state) {
  nolvi::relay::testing::Server relay;
  const Account a = account(relay.port(), 1);
  constexpr int kAttempts = 500;
  std::atomic<int> wins{0};
  std::atomic<int> errors{0};
  for (auto _ : state) {
    const double secs = bench::relay::on_threads(relay.port(), [&](int t, httplib::Client& c) {
      for (int i = 0; i < kAttempts; ++i) {
        auto read = c.Get(kHandedRoot, a.writes);
        if (!read || read->status != 200) {
          ++errors;
          // A failed read still uses up an attempt, so it lowers the win rate too.
          continue;
        }
        const auto epoch = Json::parse(read->body)["epoch"].get<std::uint64_t>();
        // The epoch may be stale by now, and that is the race. If two threads both read 41, both
        // ask for 42; one is accepted and the other gets 409.
        auto res = c.Post(kHandedRoot + "/handover", a.writes, handover_body(epoch + 1, t),
                          "application/json");
        if (res && res->status == 200) {
          ++wins;
        } else if (!res || res->status != 409) {
          // A 409 is a lost race, an expected outcome that shows only in the win rate; any other
          // failure is an error.
          ++errors;
        }
      }
    });
    state.SetIterationTime(secs);
    state.counters["handovers_per_s"] = wins.load() / secs;
    state.counters["attempts_per_s"] = kThreads * kAttempts / secs;
    // 1,000 wins in 8 * 500 = 4,000 attempts give 0.25. The wins add up over iterations while the
    // divisor covers one, so this holds for a single iteration.
    state.counters["win_rate"] = static_cast<double>(wins.load()) / (kThreads * kAttempts);
  }
  state.counters["errors"] = errors.load();
}

void BM_Retire(benchmark::State& state) {
  nolvi::relay::testing::Server relay;
  constexpr int kEach = 100;
  const Account a = account(relay.port(), kThreads * kEach);
  // One body serves all the requests, as the root to retire is named in the path. The certificate
  // is 200 bytes of filler.
  const std::string body = Json{{"parent", byte_json(id(0xbb, 0))},
                                {"certificate", byte_json(std::vector<std::uint8_t>(200, 3))}}
                               .dump();
  std::atomic<int> errors{0};
  for (auto _ : state) {
    const double secs = bench::relay::on_threads(relay.port(), [&](int t, httplib::Client& c) {
      for (int i = 0; i < kEach; ++i) {
        auto res =
            c.Post("/roots/" + nolvi::sync_protocol::hex_lower(id(0xee, t * kEach + i)) + "/retire",
                   a.writes, body, "application/json");
        if (!res || res->status != 200) ++errors;
      }
    });
    state.SetIterationTime(secs);
    state.counters["retires_per_s"] = kThreads * kEach / secs;
  }
  state.counters["errors"] = errors.load();
}

constexpr std::size_t kBlobBytes = 4 * 1024 * 1024;
// A blob of 4,194,304 bytes takes four full parts and a last one of 65,536. The frame download
// steps through the blob by the same size, so its offsets depend on this value too.
constexpr std::size_t kPartBytes = 1'032'192;
constexpr int kBlobCount = 8;

// Has the signature upload_in_parts takes as its path argument, as asset_path does; n alone must
// identify the blob.
std::string blob_path(int n) {
  return "/vaults/" + nolvi::sync_protocol::hex_lower(id(0xdd, 0)) + "/history-blobs/" +
         nolvi::sync_protocol::hex_lower(id(0xbb, n));
}

// Keeps the characters a URL leaves unreserved and writes the other bytes as % and two hex digits,
// so "a+b/" becomes "a%2Bb%2F". A bare + in a query could be read back as a space.
std::string percent(const std::string& token) {
  std::string out;
  // Taken as unsigned because std::isalnum is undefined for negative values, which a plain char
  // may hold.
  for (unsigned char ch : token) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// Uploads `count` copies of `bytes` in parts, each to the session opened
// at path(n) + "/part-session" with `open` and the bytes' total_len,
// sha256 and nonce; the seconds it took, and the number of commits that
// were not "committed".
std::pair<double, int> upload_in_parts(int port, const Account& a, const std::string& bytes,
                                       int count, std::string (*path)(int), Json open) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  httplib::Headers h{{"authorization", a.bearer},
                     {"nolvi-vault-root", nolvi::sync_protocol::hex_lower(id(0xee, 0))},
                     {"nolvi-vault-write", std::string(64, 'b')}};
  // Hashing and the shared part of the opening body come before the clock starts, so the time
  // covers only the sessions, the parts and the commits.
  const auto digest = nolvi::sync_protocol::sha256(nolvi::sync_protocol::ByteView(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  open["total_len"] = bytes.size();
  open["sha256"] = byte_json(digest);
  open["nonce"] = byte_json(std::vector<std::uint8_t>(24, 1));
  int failed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < count; ++n) {
    auto opened = c.Post(path(n) + "/part-session", h, open.dump(), "application/json");
    if (!opened || opened->status != 200) {
      ++failed;
      // Without a token there is nothing to send parts to, so the blob counts as one failure and
      // the next is tried.
      continue;
    }
    const std::string token = Json::parse(opened->body)["token"].get<std::string>();
    // Parts go in order, each with its offset, and the last is shorter: an asset of 26,214,416
    // bytes takes 25 full parts and one of 409,616.
    for (std::size_t at = 0; at < bytes.size(); at += kPartBytes) {
      const std::size_t len = std::min(kPartBytes, bytes.size() - at);
      c.Put(fmt::format("{}/part?token={}&offset={}", path(n), percent(token), at), h,
            bytes.data() + at, len, "application/octet-stream");
    }
    auto done = c.Post(path(n) + "/commit", h, Json{{"token", token}}.dump(), "application/json");
    // The answer is a JSON string, so the quotes belong to the comparison. The body is checked and
    // not the status, as it tells whether the upload was taken.
    if (!done || done->body != "\"committed\"") ++failed;
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), failed};
}

// Uploads kBlobCount blobs of 4 MiB in parts.
std::pair<double, int> upload_blobs(int port, const Account& a, const std::string& bytes) {
  return upload_in_parts(port, a, bytes, kBlobCount, blob_path, Json::object());
}

void BM_HistoryPartUpload(benchmark::State& state) {
  nolvi::relay::testing::Server relay;
  const Account a = account(relay.port(), 1);
  const std::string bytes(kBlobBytes, 'h');
  for (auto _ : state) {
    auto [secs, failed] = upload_blobs(relay.port(), a, bytes);
    state.SetIterationTime(secs);
    // MB are millions of bytes: 8 blobs are 33,554,432 bytes, so one second would give 33.6.
    state.counters["MB_per_s"] = kBlobCount * kBlobBytes / secs / 1e6;
    state.counters["errors"] = failed;
  }
}

void BM_HistoryFrameDownload(benchmark::State& state) {
  nolvi::relay::testing::Server relay;
  const Account a = account(relay.port(), 1);
  const std::string bytes(kBlobBytes, 'h');
  // The upload only prepares the blobs; its time is dropped, but its failures go into this
  // benchmark's errors.
  const int failed = upload_blobs(relay.port(), a, bytes).second;
  httplib::Client c("127.0.0.1", relay.port());
  c.set_keep_alive(true);
  httplib::Headers h{{"authorization", a.bearer},
                     {"nolvi-vault-root", nolvi::sync_protocol::hex_lower(id(0xee, 0))}};
  std::size_t read = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kBlobCount; ++n) {
      for (std::size_t at = 0; at < kBlobBytes; at += kPartBytes) {
        auto res = c.Get(fmt::format("{}?offset={}", blob_path(n), at), h);
        // Credits the blob bytes that the offset stands for, not the size of the response: at the
        // last offset, 4,128,768, that is 65,536.
        if (res && res->status == 200) read += std::min(kPartBytes, kBlobBytes - at);
      }
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    state.counters["MB_per_s"] = read / secs / 1e6;
  }
  // Adds one error if the frames read don't make up exactly the eight blobs. The sum runs over all
  // iterations, so the check assumes there is one.
  state.counters["errors"] = failed + (read == kBlobCount * kBlobBytes ? 0 : 1);
}

// 25 MiB are 26,214,400 bytes; the sealed form has 16 more.
constexpr std::size_t kAssetBytes = 26'214'416;  // 25 MiB sealed
constexpr int kAssetCount = 3;
// The same revision is written out in the upload's opening body and in the download's query, so a
// change here must be made in both.
const nolvi::relay::AssetRevision kAssetRevision{1, 1};

std::string asset_path(int n) {
  return "/vaults/" + nolvi::sync_protocol::hex_lower(id(0xdd, 0)) + "/assets/" +
         nolvi::sync_protocol::hex_lower(id(0xaa, n));
}

// Files register entries awaiting bytes and uploads kAssetCount assets of
// 25 MiB in parts.
std::pair<double, int> upload_assets(nolvi::relay::testing::Server& relay, const Account& a,
                                     const std::string& bytes) {
  // The entries go straight into the store before the uploads for them begin. This is outside the
  // seconds returned, since upload_in_parts keeps its own clock.
  for (int n = 0; n < kAssetCount; ++n) {
    (void)relay.relay().store().put_asset_entry(nolvi::relay::AssetEntryWrite{
        id(0xdd, 0), id(0xaa, n), kAssetRevision, std::vector<std::uint8_t>(24, 2), {1}, true});
  }
  return upload_in_parts(relay.port(), a, bytes, kAssetCount, asset_path,
                         Json{{"revision", {{"counter", 1}, {"actor", 1}}}});
}

void BM_AssetPartUpload(benchmark::State& state) {
  nolvi::relay::testing::Server relay;
  const Account a = account(relay.port(), 1);
  const std::string bytes(kAssetBytes, 'a');
  for (auto _ : state) {
    auto [secs, failed] = upload_assets(relay, a, bytes);
    state.SetIterationTime(secs);
    state.counters["MB_per_s"] = kAssetCount * kAssetBytes / secs / 1e6;
    state.counters["errors"] = failed;
  }
}

void BM_AssetBlobPartDownload(benchmark::State& state) {
  nolvi::relay::testing::Server relay;
  const Account a = account(relay.port(), 1);
  const std::string bytes(kAssetBytes, 'a');
  int failed = upload_assets(relay, a, bytes).second;
  std::vector<std::string> seals;
  for (int n = 0; n < kAssetCount; ++n) {
    auto e = relay.relay().store().asset_entry(id(0xdd, 0), id(0xaa, n));
    // Three things are checked in turn: that the store answered, that the entry exists, and that
    // it has a blob. Only then is there a seal to put in the download's address.
    if (e && *e && (*e)->blob) {
      seals.push_back(nolvi::sync_protocol::hex_lower((*e)->blob->seal));
    } else {
      // The placeholder keeps seals[n] in line with asset n when an earlier one has no blob.
      seals.emplace_back();
      ++failed;
    }
  }
  httplib::Client c("127.0.0.1", relay.port());
  c.set_keep_alive(true);
  httplib::Headers h{{"authorization", a.bearer},
                     {"nolvi-vault-root", nolvi::sync_protocol::hex_lower(id(0xee, 0))}};
  std::size_t read = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kAssetCount; ++n) {
      std::size_t at = 0;
      // The relay chooses how much each answer carries, so the next offset comes from the length
      // found in the part and not from a fixed step.
      while (at < kAssetBytes) {
        auto res = c.Get(fmt::format("{}/blob-part?counter=1&actor=1&seal={}&offset={}",
                                     asset_path(n), seals[n], at),
                         h);
        // The fixed head is 1 + 1 + 16 = 18 bytes; anything shorter can't be parsed.
        if (!res || res->status != 200 || res->body.size() < 18) break;
        // 01, tag 0, the seal, then the offset, the total and the part's
        // length as varints.
        std::size_t pos = 18;
        std::uint64_t len = 0;
        // Each field starts len again from 0, so after three passes it holds the last one, the
        // part's length. The first two are read only to get past them.
        for (int field = 0; field < 3 && pos < res->body.size(); ++field) {
          len = 0;
          for (int shift = 0; pos < res->body.size(); shift += 7) {
            const auto b = static_cast<std::uint8_t>(res->body[pos++]);
            // Seven bits a byte, lowest first, and a clear top bit ends the number: ac 02 is 44 +
            // (2 << 7) = 300.
            len |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) break;
          }
        }
        // A length of 0 would ask for the same offset forever, and one that doesn't reach the
        // exact end of the body means a damaged part. Leaving early makes the total fall short,
        // which shows as an error.
        if (len == 0 || pos + len != res->body.size()) break;
        at += len;
      }
      read += at;
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    state.counters["MB_per_s"] = read / secs / 1e6;
  }
  state.counters["errors"] = failed + (read == kAssetCount * kAssetBytes ? 0 : 1);
}

// The same bytes through curl to a handler that only keeps or returns them:
// `count` bodies of `size` bytes.
void bare_curl(benchmark::State& state, bool put, std::size_t size, int count) {
  httplib::Server bare;
  std::string held(size, 'h');
  // The handlers run on the server's worker threads and share held, which a PUT replaces and a GET
  // reads.
  std::mutex mu;
  bare.Put("/x", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    held = req.body;
    res.set_content("{}", "application/json");
  });
  bare.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(held, "application/octet-stream");
  });
  // Binding comes first so that the port is known here; listening blocks, so it gets a thread of
  // its own, and requests wait until the server reports that it is running.
  const int port = bare.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { bare.listen_after_bind(); });
  while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  nolvi::relay::testing::TempFolder dir;
  const auto file = dir.path() / "blob";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(held.data(), 1, held.size(), f);
    // Closing writes out what is still buffered, so curl finds the whole file.
    std::fclose(f);
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/x", port);
  // --data-binary sends the file unchanged, where curl's plain --data would strip line breaks. The
  // answer is discarded, and -sS drops the progress meter but still prints errors.
  const std::string command =
      put ? fmt::format("curl -sS -o /dev/null -X PUT --data-binary @{} {}", file.string(), url)
          : fmt::format("curl -sS -o /dev/null {}", url);
  int failed = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < count; ++n) {
      if (std::system(command.c_str()) != 0) ++failed;
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    state.counters["MB_per_s"] = count * size / secs / 1e6;
  }
  state.counters["errors"] = failed;
  // The thread must be joined before it is destroyed, and stop() is what lets listening return.
  // Both come before held and mu go, which the handlers use by reference.
  bare.stop();
  serving.join();
}

void BM_BareCurlPut(benchmark::State& state) { bare_curl(state, true, kBlobBytes, kBlobCount); }
void BM_BareCurlGet(benchmark::State& state) { bare_curl(state, false, kBlobBytes, kBlobCount); }
// Takes the size and count of the asset benchmarks, so the MB/s can be compared directly.
void BM_BareCurlAssetPut(benchmark::State& state) {
  bare_curl(state, true, kAssetBytes, kAssetCount);
}
void BM_BareCurlAssetGet(benchmark::State& state) {
  bare_curl(state, false, kAssetBytes, kAssetCount);
}

}  // namespace

// With manual time the result is what the benchmark passes to SetIterationTime, not the library's
// own clock. One iteration is fixed throughout this list because several of the benchmarks check
// or divide totals that hold for one pass only.
BENCHMARK(BM_RootRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FencedRootWrite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VaultIndex)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandOverAlone)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandOverRaced)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Retire)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryPartUpload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryFrameDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCurlPut)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCurlGet)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssetPartUpload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssetBlobPartDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCurlAssetPut)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCurlAssetGet)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
