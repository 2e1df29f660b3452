/*
 * Checks the registry that downloads, verifies and reports speech models, and the built-in
 * catalogue behind it. Most tests give it a temporary folder and a catalogue entry served by a
 * local range server, start a download, wait until it is idle and then compare the model's state
 * and files. Other tests replace the thread starter, either keeping the work unrun or throwing, to
 * hold a download in progress or to fail it without a network. State is derived from the files on
 * disk as well as from the last download, so the order in which files are written and states are
 * read matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <system_error>

#include "client/base/log_capture.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/voice/transcribe/engine/engine.hpp"
#include "client/kernel/net/range_server.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::features::voice::transcribe::engine::models {
namespace {

namespace stdfs = std::filesystem;
namespace download = kernel::net::download;
using test_support::pattern;
using test_support::RangeServer;
using test_support::TempDir;
using test_support::write_file;

const RangeFetcher kFetcher{download::http_agent(5, std::nullopt)};

// Hashes through a temporary file because sha256_file reads from a path; the result is
// dereferenced unchecked, so it relies on the file being readable.
std::string digest_of(const std::string& bytes) {
  TempDir dir;
  write_file(dir / "f", bytes);
  return *download::sha256_file(dir / "f");
}

// The served file as a catalogue entry: the server's folder is its base.
ModelSpec served_entry(const RangeServer& server, const std::string& data, std::string name) {
  // Dropping the last four characters, the word "file", leaves a base that ends in a slash, and
  // the entry's own file name completes it again.
  std::string url = server.url();  // ".../file"
  return ModelSpec{std::move(name), "file", digest_of(data), url.substr(0, url.size() - 4),
                   data.size(),     false};
}

// A thread starter that keeps the work instead of running it.
struct HeldThreads {
  std::vector<std::function<void()>> work;
  ThreadStarter starter() {
    // The starter points back at this object, so it must be declared before the registry that uses
    // it and outlive it.
    return [this](std::function<void()> w) { work.push_back(std::move(w)); };
  }
};

TEST(ModelRegistry, PartFileGivesDownloadingWithTheCatalogueTotal) {
  TempDir dir;
  HeldThreads held;
  auto registry = ModelRegistry::create(dir.path(), builtin_catalogue(), kFetcher, held.starter());
  const ModelSpec& tiny = *registry->find("tiny");
  write_file(dir / "ggml-tiny.bin.part", std::string(1000, 'x'));
  // A partial file alone does not count as a download; the same file gives the done figure once a
  // download has started.
  EXPECT_EQ(registry->model_state(tiny), ModelState::missing());
  registry->start_download(tiny);
  // done is the size of the partial file, as the held work has fetched nothing; total is the
  // catalogue's size for the model.
  EXPECT_EQ(registry->model_state(tiny).to_json().dump(),
            R"({"kind":"downloading","done":1000,"total":77691713})");
  ASSERT_EQ(held.work.size(), 1u);
  // A second start while one runs starts nothing.
  registry->start_download(tiny);
  EXPECT_EQ(held.work.size(), 1u);
}

TEST(ModelRegistry, VerificationNeedsTheDigestAndHashesAnUnchangedFileOnce) {
  TempDir dir;
  const std::string data = pattern(64);
  RangeServer server(data);
  ModelSpec entry = served_entry(server, data, "m");
  auto registry = ModelRegistry::create(dir.path(), {entry}, kFetcher);

  // The size matches the entry, so only the digest can tell this file from the real one.
  write_file(dir / "file", std::string(64, 'z'));  // the right size, wrong bytes
  EXPECT_FALSE(registry->is_verified(entry));
  EXPECT_EQ(registry->model_state(entry), ModelState::missing());

  write_file(dir / "file", data);
  EXPECT_TRUE(registry->is_verified(entry));
  // Same length, same modification time: the stamp answers, the bytes are
  // not read again.
  const auto modified = stdfs::last_write_time(dir / "file");
  // Writing changes the modification time, so it is put back afterwards; otherwise the stamp would
  // differ and the wrong bytes would be found.
  write_file(dir / "file", std::string(64, 'z'));
  stdfs::last_write_time(dir / "file", modified);
  EXPECT_TRUE(registry->is_verified(entry));
  // A new modification time checks again.
  stdfs::last_write_time(dir / "file", modified + std::chrono::seconds(5));
  EXPECT_FALSE(registry->is_verified(entry));
}

TEST(ModelRegistry, DownloadsAndReportsProgressAsAnActivityWithTheShortName) {
  TempDir dir;
  const std::string data = pattern(3000);
  RangeServer server(data);
  ModelSpec entry = served_entry(server, data, "small-q5_1");
  auto registry = ModelRegistry::create(dir.path() / "models", {entry}, kFetcher);
  // Atomic because the listener may be called from the download's thread while the test runs on.
  std::atomic<int> models_changed = 0;
  registry->set_listeners({[&] { ++models_changed; }, [] {}});

  registry->start_download(entry);
  // The download runs in the background, so the state, the file and the activity log are read only
  // after this wait.
  ASSERT_TRUE(registry->wait_idle(entry, std::chrono::seconds(60)));
  EXPECT_EQ(registry->model_state(entry), ModelState::ready());
  EXPECT_EQ(test_support::read_file(dir / "models" / "file"), data);
  EXPECT_GE(models_changed.load(), 2);  // the start and the end

  bool found = false;
  // The log does not belong to this registry and may hold other downloads, so the entry is picked
  // by its size of 3,000 bytes. The name loses its suffix: "small-q5_1" is shown as "small".
  for (const auto& e : activity::log_entries()) {
    if (const auto* label = std::get_if<activity::label::DownloadingModel>(&e.label)) {
      if (label->bytes == 3000u) {
        EXPECT_EQ(label->name, "small");
        EXPECT_EQ(e.source, activity::ActivitySource::Model);
        EXPECT_EQ(e.outcome, activity::Outcome::Done);
        EXPECT_EQ(e.progress, (activity::Progress{100, 100}));
        found = true;
      }
    }
  }
  EXPECT_TRUE(found);
}

TEST(ModelRegistry, FailedDownloadsBecomeReasonsAndPreparationDoesNotRetryThem) {
  struct Case {
    RangeServer::Mode mode;
    bool bad_digest;
    std::string json;
  };
  // A full answer with status 200 is a failure as well, since the fetcher asks for ranges. In the
  // last row the transfer itself works and only the digest is wrong.
  const Case cases[] = {
      {RangeServer::Mode::Whole200, false,
       R"({"kind":"failed","reason_spec":{"kind":"download_status","status":200,"failure":true}})"},
      {RangeServer::Mode::Status503, false,
       R"({"kind":"failed","reason_spec":{"kind":"download_status","status":503,"failure":true}})"},
      {RangeServer::Mode::WrongStart, false,
       R"({"kind":"failed","reason_spec":{"kind":"download_interrupted","failure":true}})"},
      {RangeServer::Mode::Ranges, true,
       R"({"kind":"failed","reason_spec":{"kind":"download_damaged","failure":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    TempDir dir;
    const std::string data = pattern(500);
    RangeServer server(data, c.mode);
    ModelSpec entry = served_entry(server, data, "tiny");
    if (c.bad_digest) entry.sha256 = std::string(64, '0');
    auto registry = ModelRegistry::create(dir.path(), {entry}, kFetcher);
    log::CaptureLog capture;
    registry->start_download(entry);
    ASSERT_TRUE(registry->wait_idle(entry, std::chrono::seconds(60)));
    EXPECT_EQ(registry->model_state(entry).to_json().dump(), c.json);
    EXPECT_FALSE(stdfs::exists(dir / "file"));
    // With damaged bytes the partial file must go too, or a later start could build on them.
    if (c.bad_digest) {
      EXPECT_FALSE(stdfs::exists(dir / "file.part"));
    }
    auto warned = capture.with_message("a model download failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("model"), "tiny");

    // Preparation leaves a failed download alone; only an explicit start
    // tries again.
    server.set_mode(RangeServer::Mode::Ranges);
    // The server would now answer properly, so an unchanged state and request count show that
    // preparation made no attempt.
    const auto asked = server.ranges().size();
    registry->prepare_download(entry);
    EXPECT_EQ(registry->model_state(entry).to_json().dump(), c.json);
    EXPECT_EQ(server.ranges().size(), asked);
  }
}

TEST(ModelRegistry, AThreadThatCannotStartEndsTheDownloadAsInterrupted) {
  TempDir dir;
  // The starter throws the error that std::thread raises when the system has no thread to give,
  // and start_download must not let it escape.
  auto registry =
      ModelRegistry::create(dir.path(), builtin_catalogue(), kFetcher, [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      });
  const ModelSpec& tiny = *registry->find("tiny");
  int models_changed = 0;
  registry->set_listeners({[&] { ++models_changed; }, [] {}});
  log::CaptureLog capture;
  registry->start_download(tiny);
  // Nothing is running any more, so even a wait of one millisecond succeeds.
  EXPECT_TRUE(registry->wait_idle(tiny, std::chrono::milliseconds(1)));
  EXPECT_EQ(registry->model_state(tiny),
            ModelState::failed(VoiceReasonSpec::download_interrupted()));
  auto warned = capture.with_message("a model download failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("model"), "tiny");
  // One call for the start and one for the end, as with a download that ran. Both come on the
  // calling thread, so a plain int is enough.
  EXPECT_EQ(models_changed, 2);
}

// A failed download whose file later turns up whole: the file is what
// counts, and the failure is forgotten.
TEST(ModelRegistry, AFileThatArrivesAfterAFailedDownloadIsReady) {
  TempDir dir;
  const std::string data = pattern(64);
  // The address is never contacted, because the starter below throws before any work can run.
  const ModelSpec entry{"m", "file", digest_of(data), "http://127.0.0.1:9/", data.size(), false};
  auto registry = ModelRegistry::create(dir.path(), {entry}, kFetcher, [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  registry->start_download(entry);
  // Confirms the failure is on record first, so that the ready state below can only come from the
  // file.
  ASSERT_EQ(registry->model_state(entry),
            ModelState::failed(VoiceReasonSpec::download_interrupted()));

  write_file(dir / "file", data);
  EXPECT_EQ(registry->model_state(entry), ModelState::ready());
  // The failure went with it: without the file the model is missing,
  // not failed.
  stdfs::remove(dir / "file");
  EXPECT_EQ(registry->model_state(entry), ModelState::missing());
}

TEST(ModelRegistry, FailureTextsNameWhatWentWrong) {
  // An HTTP status takes precedence over the message, so "x" does not appear; without a status the
  // message is shown as a network error.
  EXPECT_EQ(failure_text(download::Request{"x", 404}), "the download stopped: http status 404");
  EXPECT_EQ(failure_text(download::Request{"timed out", std::nullopt}),
            "the download stopped: network: timed out");
  EXPECT_EQ(failure_text(download::Stalled{}), "a chunk delivered no bytes");
  EXPECT_EQ(failure_text(download::DigestMismatch{"ab"}),
            "the file's digest ab is not the expected one");
}

TEST(ModelCatalogue, BuiltInEntriesAreAddressedUnderTheirBase) {
  const auto& entries = builtin_catalogue();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "small-q5_1");
  EXPECT_EQ(entries[0].size, 190'085'487u);
  EXPECT_EQ(entries[1].base_url, kWhisperModelsUrl);
  EXPECT_TRUE(entries[2].detector);
  EXPECT_EQ(entries[2].base_url, kDetectorModelsUrl);
  for (const auto& e : entries) {
    // A SHA-256 digest written in hex has 64 digits, so a shortened entry would be caught here.
    EXPECT_EQ(e.sha256.size(), 64u);
    // The slash matters because the file name follows the base, as in served_entry.
    EXPECT_TRUE(e.base_url.ends_with("/"));
  }
}

}  // namespace
}  // namespace nolvi::features::voice::transcribe::engine::models
