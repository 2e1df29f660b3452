// The batch exchange: a push of 1,000 changed pages (one frame each) by
// one device and a second device's poll that fetches them, against a real
// relay on loopback (goal: under 2 s together); writing a 2,048-frame
// request body; and reading a 64 MB answer beside nlohmann's own parse of
// the same text.
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=batch

#include <benchmark/benchmark.h>

#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "bench/relay_client/bound_vault.hpp"
#include "client/features/sync/relay_client/batch.hpp"

namespace {

using namespace nolvi::features::sync::relay_client;
using namespace nolvi::bench;

void batch_push_then_poll(benchmark::State& state) {
  BoundVault v;
  if (!v.ready) {
    state.SkipWithError("the relay did not start or bind the vault");
    return;
  }
  RelayClient a = v.device(v.token_a);
  RelayClient b = v.device(v.token_b);
  RoundTally tally;
  RelayScope scope_a{a, tally, v.write, v.root};
  RelayScope scope_b{b, tally, v.write, v.root};
  std::uint64_t through = 0;
  std::uint16_t round = 0;
  for (auto _ : state) {
    ++round;
    // 1,000 pages new to the relay, one frame each, at most 64 a batch.
    std::vector<PageRequest> pages;
    for (std::uint16_t i = 0; i < 1000; ++i) {
      PageRequest p;
      p.page = filled(0);
      p.page[0] = 0xa0;
      p.page[1] = static_cast<std::uint8_t>(round);
      p.page[2] = static_cast<std::uint8_t>(i >> 8);
      p.page[3] = static_cast<std::uint8_t>(i);
      Envelope e;
      e.vault = v.vault;
      e.page = p.page;
      e.actor = 7;
      e.seq = 1;
      e.ciphertext.assign(200, static_cast<std::uint8_t>(i));
      p.upload.push_back(std::move(e));
      pages.push_back(std::move(p));
    }
    for (std::size_t at = 0; at < pages.size(); at += 64) {
      BatchRequest push{v.vault, batch_mode::Push{0}, {}, {}, {}};
      for (std::size_t i = at; i < std::min(pages.size(), at + 64); ++i)
        push.pages.push_back(pages[i]);
      auto up = post_sync_batch(scope_a, push);
      if (!up || up->verdict != BatchVerdict::Ok) {
        state.SkipWithError("a push failed");
        return;
      }
    }
    auto listed =
        post_sync_batch(scope_b, BatchRequest{v.vault, batch_mode::Poll{through}, {}, {}, {}});
    if (!listed || listed->changed.size() != 1000) {
      state.SkipWithError("the poll did not list the pages");
      return;
    }
    std::size_t frames = 0;
    for (std::size_t at = 0; at < listed->changed.size(); at += 64) {
      BatchRequest fetch{v.vault, batch_mode::Poll{*listed->through}, {}, {}, {}};
      for (std::size_t i = at; i < std::min(listed->changed.size(), at + 64); ++i) {
        PageRequest& p = fetch.pages.emplace_back();
        p.page = listed->changed[i].page;
        p.have = VersionVector{};
      }
      auto down = post_sync_batch(scope_b, fetch);
      if (!down) {
        state.SkipWithError("a fetch failed");
        return;
      }
      for (const auto& p : down->pages) frames += p.download.size();
    }
    if (frames != 1000) {
      state.SkipWithError("not every frame came down");
      return;
    }
    through = *listed->through;
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(batch_push_then_poll)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BatchRequest frames_request(std::size_t frames, std::size_t ciphertext) {
  std::mt19937 random(7);
  BatchRequest r{filled(1), batch_mode::Push{0}, {}, {}, {}};
  for (std::size_t i = 0; i < frames; ++i) {
    if (i % 64 == 0) {
      r.pages.emplace_back().page = filled(static_cast<std::uint8_t>(i / 64));
      r.pages.back().have = VersionVector{};
    }
    Envelope e;
    e.vault = r.vault;
    e.page = r.pages.back().page;
    e.actor = 7;
    e.seq = i % 64 + 1;
    e.ciphertext.resize(ciphertext);
    for (auto& byte : e.ciphertext) byte = static_cast<std::uint8_t>(random());
    r.pages.back().upload.push_back(std::move(e));
  }
  return r;
}

void batch_write_2048_frames(benchmark::State& state) {
  const BatchRequest r = frames_request(2048, 1024);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body;
    write_batch_request(r, body);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(batch_write_2048_frames)->Unit(benchmark::kMillisecond);

// An answer whose pages' downloads carry `frames` frames of 1 KiB random
// ciphertext, 64 to a page.
std::string answer_of(std::size_t frames) {
  const BatchRequest r = frames_request(frames, 1024);
  std::string out = R"({"verdict":"ok","through":9,"pages":[)";
  for (std::size_t i = 0; i < r.pages.size(); ++i) {
    // The upload list of a request reads as a download list here.
    std::string page;
    write_batch_request(BatchRequest{r.vault, batch_mode::Poll{0}, {r.pages[i]}, {}, {}}, page);
    const std::size_t from = page.find(R"("upload":)") + 9;
    const std::size_t to = page.find(R"(,"snapshot":)");
    if (i != 0) out.push_back(',');
    out.append(R"({"page":)").append(json_bytes(r.pages[i].page));
    out.append(R"(,"server_vv":{"7":64},"summary":{"actors":{}},"has_snapshot":false,)");
    out.append(R"("download":)").append(page, from, to - from).push_back('}');
  }
  return out + "]}";
}

// About 64 MB.
const std::string& big_answer() {
  static const std::string text = answer_of(17 * 1024);
  return text;
}

// About 1 MiB, as most answers of a round's batch are at most.
const std::string& mib_answer() {
  static const std::string text = answer_of(290);
  return text;
}

// Reads `text` as a batch answer once an iteration.
void read_answer(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto a = relay_wire::read_batch_response(text);
    if (!a) {
      state.SkipWithError("the answer did not read");
      return;
    }
    benchmark::DoNotOptimize(a->pages.data());
  }
  state.counters["answer_MB"] = static_cast<double>(text.size()) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// nlohmann's parse of the same text into its value tree.
void nlohmann_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j.size());
  }
  state.counters["answer_MB"] = static_cast<double>(text.size()) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void batch_read_1mib_answer(benchmark::State& state) { read_answer(state, mib_answer()); }
BENCHMARK(batch_read_1mib_answer)->Unit(benchmark::kMicrosecond);

void batch_nlohmann_parse_1mib_answer(benchmark::State& state) {
  nlohmann_parse(state, mib_answer());
}
BENCHMARK(batch_nlohmann_parse_1mib_answer)->Unit(benchmark::kMicrosecond);

void batch_read_64mb_answer(benchmark::State& state) { read_answer(state, big_answer()); }
BENCHMARK(batch_read_64mb_answer)->Unit(benchmark::kMillisecond)->Iterations(5);

void batch_nlohmann_parse_64mb_answer(benchmark::State& state) {
  nlohmann_parse(state, big_answer());
}
BENCHMARK(batch_nlohmann_parse_64mb_answer)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
