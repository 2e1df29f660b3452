#include <benchmark/benchmark.h>

#include <string>

#include "client/base/base64.hpp"
#include "client/platform/shell/call_reader.hpp"

namespace {

using nolvi::platform::shell::Json;

// A call whose arguments object has `members` members of about ten bytes.
std::string wide_call(std::int64_t members) {
  std::string text = R"({"id":1,"cmd":"set_modules_config","args":{)";
  for (std::int64_t i = 0; i < members; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += "}}";
  return text;
}

// Reading a call must grow with its size only: compare the time per member
// across the sizes.
void BM_ReadCall(benchmark::State& state) {
  const std::string text = wide_call(state.range(0));
  for (auto _ : state) {
    auto value = nolvi::platform::shell::read_call_json(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadCall)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Arg(40'000)
    ->Arg(80'000)
    ->Unit(benchmark::kMillisecond);

// The library's own reader into an ordered value, for comparison.
void BM_ReadCallLibraryBuilder(benchmark::State& state) {
  const std::string text = wide_call(state.range(0));
  for (auto _ : state) {
    Json value = Json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadCallLibraryBuilder)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Arg(40'000)
    ->Arg(80'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// A save of a page of `bytes` bytes as the front end sends it: the page as a
// list of byte values, read into the call and taken out as bytes.
std::string save_call(std::int64_t bytes) {
  std::string text =
      R"({"id":1,"cmd":"save_document","args":{"vaultId":"v","relPath":"a.md","contents":[)";
  for (std::int64_t i = 0; i < bytes; ++i) {
    if (i > 0) text += ',';
    text += std::to_string(32 + i % 95);
  }
  text += R"(],"expectedHash":"0000000000000000","cause":"edit"}})";
  return text;
}

void BM_ReadByteList(benchmark::State& state) {
  const std::string text = save_call(state.range(0));
  for (auto _ : state) {
    auto value = nolvi::platform::shell::read_call_json(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadByteList)->Arg(100'000)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// The same save with the page in base64, one long string, read into the
// call and decoded, as the save's argument reader takes it.
void BM_ReadBase64Page(benchmark::State& state) {
  std::string page(static_cast<std::size_t>(state.range(0)), ' ');
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>(32 + i % 95);
  const std::string text =
      R"({"id":1,"cmd":"save_document","args":{"vaultId":"v","relPath":"a.md","contents":")" +
      nolvi::base::base64(page) + R"(","expectedHash":"0000000000000000","cause":"edit"}})";
  for (auto _ : state) {
    auto value = nolvi::platform::shell::read_call_json(text);
    auto bytes = nolvi::base::unbase64((*value)["args"]["contents"].get_ref<const std::string&>());
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadBase64Page)->Arg(100'000)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
