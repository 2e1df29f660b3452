/*
 * Runs downloads against a loopback HTTP server and checks the result, the ranges asked for and
 * the files left on disk. A target carries the URL, file name, digest and size, and fetch_range
 * takes the function that makes each request, so a test passes get_range for real traffic or
 * no_request where none may happen. Bytes gather in "model.bin.part", and the final name appears
 * once the content is complete and its digest fits. What happens to the part file after a failure
 * depends on the kind of failure, which several tests pin down.
 */
#include "client/kernel/net/download.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/kernel/net/range_server.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::kernel::net::download {
namespace {

namespace stdfs = std::filesystem;
using test_support::pattern;
using test_support::RangeServer;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The expected digest comes from sha256_file itself, so the download tests show only that digests
// agree. The Sha256File test ties the function to the known digest of "abc".
std::string digest_of(const std::string& bytes) {
  TempDir dir;
  write_file(dir / "f", bytes);
  return *sha256_file(dir / "f");
}

// Size and digest both come from the data, so a test that wants a mismatch changes the target
// afterwards.
DownloadTarget target_for(const RangeServer& server, const std::string& data) {
  return DownloadTarget{server.url(), "model.bin", digest_of(data), data.size()};
}

const DownloadClient kClient = http_agent(5, "nolvi-test/1.0");

// A ranged request that must not happen.
RangeResult no_request(const DownloadClient&, const std::string&, std::uint64_t, std::uint64_t) {
  // ADD_FAILURE marks the test as failed without returning, so the function still has to hand its
  // caller a result.
  ADD_FAILURE() << "a request was made";
  return std::unexpected(RangeRefusal("unexpected request"));
}

TEST(FetchRange, DownloadsInRangesOfEightMebibytes) {
  // One full range plus 100 bytes makes 8388708 bytes. Range ends are inclusive, so the first
  // request stops at 8388607 and the second covers 8388608 to 8388707.
  const std::string data = pattern(kRangeBytes + 100);
  RangeServer server(data);
  TempDir dir;
  std::vector<std::uint64_t> progress;
  // The "models" folder doesn't exist yet, so fetch_range has to create it.
  auto r = fetch_range(kClient, get_range, target_for(server, data), dir / "models",
                       [&](std::uint64_t n) { progress.push_back(n); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, dir / "models/model.bin");
  EXPECT_EQ(read_file(*r), data);
  EXPECT_FALSE(stdfs::exists(dir / "models/model.bin.part"));
  EXPECT_EQ(server.ranges(),
            (std::vector<std::string>{"bytes=0-8388607", "bytes=8388608-8388707"}));
  // Progress reports the running total after each range, not the size of that range.
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{8388608, 8388708}));
  EXPECT_EQ(server.user_agent(), "nolvi-test/1.0");
}

TEST(FetchRange, ResumesFromThePartFileAndRestartsAnOverlongOne) {
  const std::string data = pattern(12);
  RangeServer server(data);
  TempDir dir;
  // With 5 of 12 bytes present, the download must go on at offset 5 and ask for "bytes=5-11".
  write_file(dir / "model.bin.part", data.substr(0, 5));
  ASSERT_TRUE(
      fetch_range(kClient, get_range, target_for(server, data), dir.path(), nullptr).has_value());
  EXPECT_EQ(read_file(dir / "model.bin"), data);

  // The finished file has to go first, or the second call would find it complete and never look at
  // the part file.
  stdfs::remove(dir / "model.bin");
  // Twenty bytes can't be the beginning of a 12-byte file, so the part is dropped and the download
  // starts again at 0.
  write_file(dir / "model.bin.part", pattern(20));
  ASSERT_TRUE(
      fetch_range(kClient, get_range, target_for(server, data), dir.path(), nullptr).has_value());
  EXPECT_EQ(read_file(dir / "model.bin"), data);
  EXPECT_EQ(server.ranges(), (std::vector<std::string>{"bytes=5-11", "bytes=0-11"}));
}

TEST(FetchRange, AnswerCutShortIsContinuedByTheNextRequest) {
  const std::string data = pattern(100);
  // The server promises 100 bytes, sends 50 and closes, but does so only once. The next request
  // therefore starts at 50 and is answered in full.
  RangeServer server(data, RangeServer::Mode::HalfThenClose);
  TempDir dir;
  std::vector<std::uint64_t> progress;
  log::CaptureLog capture;
  auto r = fetch_range(kClient, get_range, target_for(server, data), dir.path(),
                       [&](std::uint64_t n) { progress.push_back(n); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(read_file(*r), data);
  EXPECT_EQ(server.ranges(), (std::vector<std::string>{"bytes=0-99", "bytes=50-99"}));
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{50, 100}));
  auto early = capture.with_message("a download chunk ended early");
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].level, log::Level::Info);
  EXPECT_EQ(early[0].field("delivered"), "50");
  // The wording belongs to the HTTP library, so only its presence is checked; value_or makes a
  // missing field fail like an empty one.
  EXPECT_NE(early[0].field("error").value_or(""), "");
}

TEST(FetchRange, RefusedAndEmptyAnswersKeepThePartFile) {
  const std::string data = pattern(40);
  TempDir dir;
  struct Case {
    RangeServer::Mode mode;
    DownloadFailure failure;
  };
  // Each request starts at 10, after the part file. WrongStart answers 206 but claims to start at
  // 11, so its refusal carries no status, while 200 and 503 are reported as they came. EmptyBody
  // has the right header and no bytes, which counts as a stall.
  const Case cases[] = {
      {RangeServer::Mode::Whole200, Request{"the server answered a different range", 200}},
      {RangeServer::Mode::Status503, Request{"the server answered a different range", 503}},
      {RangeServer::Mode::WrongStart, Request{"the server answered a different range"}},
      {RangeServer::Mode::EmptyBody, Stalled{}},
  };
  for (const auto& c : cases) {
    RangeServer server(data, c.mode);
    write_file(dir / "model.bin.part", data.substr(0, 10));
    auto r = fetch_range(kClient, get_range, target_for(server, data), dir.path(), nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.failure) << static_cast<int>(c.mode);
    // The ten bytes must survive, so that a later attempt can resume from them.
    EXPECT_EQ(read_file(dir / "model.bin.part"), data.substr(0, 10));
    EXPECT_FALSE(stdfs::exists(dir / "model.bin"));
  }
}

TEST(FetchRange, AServerThatTricklesFailsAsStalledAndKeepsWhatCame) {
  const std::string data = pattern(4096);
  RangeServer server(data, RangeServer::Mode::Trickle);
  TempDir dir;
  DownloadClient client = kClient;
  // At one byte every 100 ms the 4096 bytes would take almost seven minutes. Data never stops
  // arriving, so a timeout that waits for silence would not end this; the stall window has to
  // judge the pace.
  client.stall_window = std::chrono::seconds(2);
  std::vector<std::uint64_t> progress;
  auto r = fetch_range(client, get_range, target_for(server, data), dir.path(),
                       [&](std::uint64_t n) { progress.push_back(n); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<Stalled>(r.error()));
  // One request only: a stall is not asked again.
  EXPECT_EQ(server.ranges().size(), 1u);
  ASSERT_EQ(progress.size(), 1u);
  // How many bytes arrive depends on timing, so the part file is compared with the count that was
  // reported.
  EXPECT_GT(progress[0], 0u);
  EXPECT_EQ(read_file(dir / "model.bin.part"), data.substr(0, progress[0]));
}

TEST(FetchRange, DigestMismatchDeletesThePartFileAndLeavesTheDestination) {
  const std::string data = pattern(64);
  RangeServer server(data);
  TempDir dir;
  write_file(dir / "model.bin", "the old good file");
  DownloadTarget target = target_for(server, data);
  // The size still fits, so the download runs to its end and fails only at the digest check.
  // Keeping the part file would leave wrong bytes for the next attempt to build on.
  target.sha256 = digest_of("something else");
  auto r = fetch_range(kClient, get_range, target, dir.path(), nullptr);
  ASSERT_FALSE(r.has_value());
  // The failure carries the digest of what was received, not the expected one.
  EXPECT_EQ(r.error(), DownloadFailure(DigestMismatch{digest_of(data)}));
  EXPECT_FALSE(stdfs::exists(dir / "model.bin.part"));
  EXPECT_EQ(read_file(dir / "model.bin"), "the old good file");
}

TEST(FetchRange, NothingIsFetchedForACompleteFileOrAnEmptyTarget) {
  TempDir dir;
  const std::string data = pattern(30);
  write_file(dir / "model.bin", data);
  DownloadTarget target{"http://127.0.0.1:1/never", "model.bin", digest_of(data), data.size()};
  EXPECT_EQ(fetch_range(kClient, no_request, target, dir.path(), nullptr), dir / "model.bin");

  // An empty file has no first byte to ask for, so it must be created without a request.
  DownloadTarget empty{"http://127.0.0.1:1/never", "empty.bin", digest_of(""), 0};
  EXPECT_EQ(fetch_range(kClient, no_request, empty, dir.path(), nullptr), dir / "empty.bin");
  EXPECT_EQ(read_file(dir / "empty.bin"), "");
}

TEST(FetchRange, ANameThatLeavesTheFolderIsRefused) {
  TempDir dir;
  for (const char* name : {"../evil.bin", "sub/x.bin", "", ".."}) {
    // An empty target would otherwise succeed without a request, so the failure must come from the
    // name. From "models", "../evil.bin" would land directly in the temporary folder, where the
    // last check looks for it.
    DownloadTarget target{"http://127.0.0.1:1/never", name, digest_of(""), 0};
    auto r = fetch_range(kClient, no_request, target, dir / "models", nullptr);
    ASSERT_FALSE(r.has_value()) << name;
    ASSERT_TRUE(std::holds_alternative<Io>(r.error()));
    EXPECT_EQ(std::get<Io>(r.error()).error.kind(), IoErrorKind::InvalidFilename);
  }
  EXPECT_FALSE(stdfs::exists(dir / "evil.bin"));
}

TEST(GetRange, ConnectionFailureGivesTheClientsText) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the system picks a free one, and getsockname reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  const int port = ntohs(addr.sin_port);
  auto r = get_range(kClient, fmt::format("http://127.0.0.1:{}/file", port), 0, 9);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().text.empty());
  EXPECT_NE(r.error().text, "the server answered a different range");
  // No answer arrived, so there is no status to report.
  EXPECT_EQ(r.error().status, std::nullopt);
}

TEST(ContentRange, FirstPositionMustMatch) {
  // Only the unit and the first position decide: a plus sign is accepted and the end and total may
  // be missing, but a "*" gives no position to compare.
  EXPECT_TRUE(content_range_starts_at("bytes 100-199/1000", 100));
  EXPECT_TRUE(content_range_starts_at("bytes +100-199/1000", 100));
  EXPECT_TRUE(content_range_starts_at("bytes 100", 100));
  EXPECT_FALSE(content_range_starts_at("bytes 101-199/1000", 100));
  EXPECT_FALSE(content_range_starts_at("bytes */1000", 100));
  EXPECT_FALSE(content_range_starts_at("items 100-199/1000", 100));
  EXPECT_FALSE(content_range_starts_at("bytes -100-199", 100));
  // A control character spoils the whole value, even behind a matching start.
  EXPECT_FALSE(content_range_starts_at("bytes 100-199/1000\x01", 100));
}

TEST(Sha256File, DigestAndOpenFailure) {
  TempDir dir;
  write_file(dir / "abc", "abc");
  EXPECT_EQ(sha256_file(dir / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = sha256_file(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(missing.error().text(), "io error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace nolvi::kernel::net::download
