/*
 * Serves 256 MiB of random bytes from a thread of this process and times two ways of fetching them
 * to disk. One Fixture, built on first use, is shared by both benchmarks: it hashes and signs the
 * bytes before the server starts, and the request handler then only reads them. The client's
 * benchmark downloads by ranges, reads the file back and verifies its signature each round, while
 * curl's is a shell command judged by its exit status. Both turn their times into a rate over the
 * same byte count.
 */
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "client/base/base64.hpp"
#include "client/features/updates/updates.hpp"
#include "client/kernel/net/download.hpp"

// An update's download and check: 256 MiB fetched from a loopback server in
// 8 MiB ranges, hashed and signature-checked (minisign, prehashed), timed
// beside `curl` fetching the same file from the same server in one GET.
// Both report MB/s.
namespace {

namespace dl = nolvi::kernel::net::download;
namespace updates = nolvi::features::updates;
namespace stdfs = std::filesystem;

// 268,435,456 bytes, used as the served size, the size the download is told to expect and the
// amount behind the rate.
constexpr std::size_t kSize = 256u << 20;

// The request handler and the server thread hold this object's address, so it must stay where it
// was built; fixture() keeps it as a static.
struct Fixture {
  std::string file;
  std::string sha256;
  std::string public_key;
  std::string signature;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  stdfs::path dir;

  Fixture() {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) std::abort();
    file.resize(kSize);
    randombytes_buf(file.data(), file.size());
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(file.data()),
                       file.size());
    for (unsigned char c : digest) sha256 += fmt::format("{:02x}", c);
    // Signs the contents of the file, so it must follow the random fill.
    sign();
    server.Get("/f", [this](const httplib::Request& req, httplib::Response& res) {
      std::size_t first = 0, last = 0;
      const std::string range = req.get_header_value("Range");
      // With no Range header the string is empty and nothing matches, so the whole file goes out
      // in one reply; curl's plain GET takes this way.
      if (std::sscanf(range.c_str(), "bytes=%zu-%zu", &first, &last) != 2) {
        res.set_content(file.data(), file.size(), "application/octet-stream");
        return;
      }
      // httplib has parsed the header too and would cut the body by it again, though the handler
      // below already sends just the slice.
      const_cast<httplib::Request&>(req).ranges.clear();
      // Both ends of a range are inclusive: bytes 0-8388607 are 8,388,608 bytes, hence the + 1
      // below. An end past the file is pulled back to its last byte.
      last = std::min(last, file.size() - 1);
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, last, file.size()));
      res.set_content(file.data() + first, last - first + 1, "application/octet-stream");
    });
    port = server.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop(), so it needs its own thread. The port is already bound
    // and known, and the wait below holds the constructor until the server runs.
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
    std::string pattern = (stdfs::temp_directory_path() / "nolvi-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~Fixture() {
    // The thread returns only once the server stops, so stopping must come before the join.
    server.stop();
    thread.join();
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }

  // Makes a throwaway key pair and writes the public key and signature as minisign files, each
  // wrapped once more in base64. The secret key lives only in this call.
  void sign() {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
    // Lays out two letters of algorithm, the 8-byte key id and the body: 42 bytes for the public
    // key, 74 for a signature. Key and signature carry the same id.
    auto raw = [&](std::string_view alg, const unsigned char* b, std::size_t n) {
      std::string out(alg);
      out.append(reinterpret_cast<const char*>(id.data()), id.size());
      out.append(reinterpret_cast<const char*>(b), n);
      return nolvi::base::base64(out);
    };
    public_key =
        nolvi::base::base64("untrusted comment: k\n" + raw("Ed", pk.data(), pk.size()) + "\n");
    // An unkeyed 64-byte generichash is BLAKE2b-512, which is what gets signed in minisign's
    // prehashed form, marked "ED".
    std::array<unsigned char, 64> hash{};
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr,
                       0);
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), sk.data());
    const std::string comment = "version:0.66.0";
    // The second signature covers the raw 64 signature bytes followed by the comment without its
    // label, here 64 + 14 = 78 bytes. That ties the version text to this signature.
    std::string global_input(reinterpret_cast<const char*>(sig.data()), sig.size());
    global_input += comment;
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk.data());
    signature = nolvi::base::base64(
        "untrusted comment: s\n" + raw("ED", sig.data(), sig.size()) +
        "\ntrusted comment: " + comment + "\n" +
        nolvi::base::base64(std::string_view(reinterpret_cast<const char*>(global.data()), 64)) +
        "\n");
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/f", port); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void rate(benchmark::State& state) {
  // The count is per iteration and the library scales it by the number run: rounds of half a
  // second give about 537 MB/s.
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kSize) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_UpdateDownloadAndVerify(benchmark::State& state) {
  Fixture& f = fixture();
  const dl::DownloadClient client = dl::http_agent(0, std::string("Nolvi/0.65.0 (linux)"));
  auto key = updates::minisign::read_public_key(f.public_key);
  if (!key) return state.SkipWithError(key.error().c_str());
  for (auto _ : state) {
    // Clears the last round's file, so each round has the whole download to do.
    stdfs::remove(f.dir / "Nolvi_0.66.0_x86_64");
    auto path = dl::fetch_range(client, &dl::get_range,
                                {f.url(), "Nolvi_0.66.0_x86_64", f.sha256, kSize}, f.dir, nullptr);
    if (!path) return state.SkipWithError("the download failed");
    // verify takes the bytes in memory, so reading the file back is part of the time measured.
    std::ifstream in(*path, std::ios::binary);
    std::string bytes(kSize, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto ok = updates::minisign::verify(
        *key, f.signature,
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), {0, 66, 0});
    if (!ok) return state.SkipWithError(ok.error().c_str());
  }
  rate(state);
}
// Wall time, because the server's thread does part of the work and waiting on the socket uses no
// processor time here.
BENCHMARK(BM_UpdateDownloadAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The baseline: curl writes the same file from the same server, unchecked.
void BM_CurlSameFile(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string out = (f.dir / "curl.out").string();
  const std::string command = fmt::format("curl -s -o '{}' '{}'", out, f.url());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("curl failed");
  }
  rate(state);
}
BENCHMARK(BM_CurlSameFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
