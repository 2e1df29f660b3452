/*
 * Takes an update from its signed manifest through download, verification and replacement of the
 * executable, against a loopback server and keys made for the test. The signer builds minisign
 * texts by hand so that single parts can be made wrong, and the real minisign program checks that
 * the format agrees. The install fixture joins server, signer and update state: an offer fills the
 * manifest, a download leaves a ready file in a folder, and the install checks that file again
 * before replacing the executable. The last test runs these steps out of turn and starts a real
 * download thread.
 */
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "build_dirs.hpp"
#include "client/base/base64.hpp"
#include "client/base/log_capture.hpp"
#include "client/features/updates/build_settings.hpp"
#include "client/features/updates/updates.hpp"
#include "client/support/command_fixture.hpp"
#include "client/support/scoped_env.hpp"

namespace nolvi::features::updates {
namespace {

using namespace std::chrono_literals;
using platform::shell::Json;
namespace dl = kernel::net::download;

// Has to agree with the 0.66.0 in the server's routes, the file names and the signed comments,
// since a difference in any of them counts as another version.
const UpdateVersion kOffered{0, 66, 0};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A minisign key pair made with libsodium, and signatures as minisign
// writes them.
struct Signer {
  // A random identifier written into both the public key and the signatures, by which a verifier
  // can tell which key a signature claims to come from.
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  Signer() {
    // libsodium must be initialised before keys or random bytes are made. It returns 1 when that
    // was already done, so a second signer in the same process still satisfies the check.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }
  static std::string b64(std::string_view bytes) { return base::base64(bytes); }
  // Lays out a two-letter algorithm tag, the 8-byte identifier and the payload. That gives 2 + 8 +
  // 32 = 42 bytes for a public key and 2 + 8 + 64 = 74 for a signature.
  std::string raw(std::string_view a, std::span<const unsigned char> b) const {
    std::string out(a);
    out.append(reinterpret_cast<const char*>(id.data()), id.size());
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return out;
  }
  std::string public_key() const {
    // Encoded twice: the key line is base64 inside the text, and the whole text is base64 again so
    // that it fits in a single setting.
    return b64("untrusted comment: minisign public key\n" + b64(raw("Ed", pk)) + "\n");
  }
  // Passing another signer puts that signer's identifier into the signature while this one's
  // secret key still signs, so a test can make the identifier and the key disagree.
  std::string sign(std::string_view data, std::string_view comment, bool prehash = true,
                   const Signer* id_of = nullptr) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    if (prehash) {
      std::array<unsigned char, 64> digest{};
      // The prehashed form signs the 64-byte BLAKE2b digest and is tagged ED; the legacy form
      // signs the data itself and is tagged Ed. A tag that did not match the way of signing would
      // make verification fail.
      crypto_generichash(digest.data(), digest.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                         0);
      crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), sk.data());
    }
    // The second signature covers the first one's 64 bytes followed by the comment without its
    // label. This binds the version named in the comment to this particular file signature.
    std::string global_input(reinterpret_cast<const char*>(sig.data()), sig.size());
    global_input += comment;
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk.data());
    const std::string line = (id_of ? *id_of : *this).raw(prehash ? "ED" : "Ed", sig);
    return b64("untrusted comment: signature from minisign secret key\n" + b64(line) +
               "\ntrusted comment: " + std::string(comment) + "\n" +
               b64(std::string_view(reinterpret_cast<const char*>(global.data()), global.size())) +
               "\n");
  }
};

// A view into the caller's text, so that text has to outlive the verification.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Minisign, OnlyTheKeysSignatureOverTheFileAndItsVersionPasses) {
  Signer signer, other;
  auto key = minisign::read_public_key(signer.public_key());
  ASSERT_TRUE(key.has_value()) << key.error();
  const std::string data = "the new executable";
  auto edit_comment = [&](std::string sig) {
    // The trusted comment changed after signing.
    std::string text;
    // Sized by the encoded text, which is longer than what it decodes to; the count returned by
    // the decoder gives the part to keep.
    std::vector<unsigned char> raw(sig.size());
    std::size_t n = 0;
    sodium_base642bin(raw.data(), raw.size(), sig.data(), sig.size(), nullptr, &n, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    text.assign(raw.begin(), raw.begin() + static_cast<long>(n));
    // Both strings have 14 characters and the signatures are left alone, so the one fault is a
    // comment that its signature no longer covers.
    text.replace(text.find("version:0.66.0"), 14, "version:0.67.0");
    return Signer::b64(text);
  };
  struct Case {
    std::string name;
    std::string signature;
    std::string data;
    bool passes;
  };
  // Each rejected case breaks one thing. The other key signs under the expected identifier, so the
  // signature itself must fail, and in the next case the identifier alone is wrong. The version
  // must be a whole tab-separated field: it passes between a timestamp and a file name, but not
  // after the word "see".
  const Case cases[] = {
      {"prehashed", signer.sign(data, "version:0.66.0"), data, true},
      {"legacy", signer.sign(data, "version:0.66.0", false), data, true},
      {"among other fields", signer.sign(data, "timestamp:1\tversion:0.66.0\tfile:x"), data, true},
      {"a flipped byte", signer.sign(data, "version:0.66.0"), "the new executablf", false},
      {"an edited comment", edit_comment(signer.sign(data, "version:0.66.0")), data, false},
      {"another key", other.sign(data, "version:0.66.0", true, &signer), data, false},
      {"another key id", signer.sign(data, "version:0.66.0", true, &other), data, false},
      {"another version", signer.sign(data, "version:0.66.1"), data, false},
      {"no version field", signer.sign(data, "timestamp:1\tfile:x"), data, false},
      {"a version in passing", signer.sign(data, "see version:0.66.0"), data, false},
      {"not base64", "%%%", data, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected version is part of verification, so a sound signature for 0.66.1 is refused
    // when 0.66.0 was offered.
    EXPECT_EQ(minisign::verify(*key, c.signature, bytes_of(c.data), kOffered).has_value(),
              c.passes);
  }
  EXPECT_FALSE(minisign::read_public_key("eA==").has_value());
}

TEST(Minisign, ReadsWhatDebiansMinisignWrites) {
  // Signed now with the test build's key by the minisign program itself.
  auto key = minisign::read_public_key(build_settings::kPublicKey);
  ASSERT_TRUE(key.has_value()) << key.error();
  test::TempDir dir;
  const std::filesystem::path file = dir / "Nolvi_0.66.0_x86_64";
  // The temporary stream closes at the end of the statement, so the external program finds the
  // complete file.
  std::ofstream(file, std::ios::binary) << "the new executable";
  for (auto [comment, passes] :
       {std::pair{"version:0.66.0", true}, std::pair{"version:0.66.1", false}}) {
    SCOPED_TRACE(comment);
    // The comment is signed as the trusted one, and input comes from /dev/null so the program
    // cannot sit waiting at a prompt. Both rounds use the same signature file name.
    const std::string command = fmt::format(
        "minisign -S -s '{}/tests/fixtures/updates/test-key.sec' -m '{}' -t '{}' -x '{}.minisig' "
        "</dev/null >/dev/null 2>&1",
        NOLVI_SOURCE_DIR, file.string(), comment, file.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The program writes plain text, while verification takes that text in base64, so the outer
    // layer is added here just as the signer does it.
    const std::string signature = Signer::b64(read_file(file.string() + ".minisig"));
    EXPECT_EQ(
        minisign::verify(*key, signature, bytes_of("the new executable"), kOffered).has_value(),
        passes);
  }
}

// A loopback update server: a version's manifest and its file by ranges.
struct UpdateServer {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  // Both handlers hold this for their whole run. A test that takes it first therefore stalls the
  // server, which is how a download is kept under way for as long as needed.
  std::mutex mutex;
  int manifest_status = 200;
  std::string manifest;
  std::string file;
  int manifest_requests = 0;
  int file_requests = 0;

  UpdateServer() {
    server.Get("/v0.66.0/update.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++manifest_requests;
      res.status = manifest_status;
      res.set_content(manifest, "application/json");
    });
    server.Get("/v0.66.0/Nolvi_0.66.0_x86_64", [this](const httplib::Request& req,
                                                      httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++file_requests;
      // The handler cuts the body itself. With the parsed ranges left in place, the library would
      // apply them again to a body that is already the requested part.
      const_cast<httplib::Request&>(req).ranges.clear();
      std::size_t first = 0, last = 0;
      std::sscanf(req.get_header_value("Range").c_str(), "bytes=%zu-%zu", &first, &last);
      // Ranges include their last byte, and one running past the end is shortened. For the
      // 100,018-byte file of the fixture, 0-1048575 becomes 0-100017, and the body length is
      // 100017 - 0 + 1. The file must hold at least one byte.
      last = std::min(last, file.size() - 1);
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, last, file.size()));
      res.set_content(file.substr(first, last - first + 1), "application/octet-stream");
    });
    // The fixture asks for the endpoint as soon as this constructor returns, so the port must be
    // settled here and not on the listening thread.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~UpdateServer() {
    server.stop();
    thread.join();
  }
  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", port); }
};

// Two lower-case digits per byte, zero-padded, so the text is always 64 characters long.
std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// The member order matters: server and signer come first because the settings of the update state
// are built from the server's port and the signer's public key, and the temporary data folder has
// to exist before the variable points at it.
struct UpdateInstall : test::CommandFixture {
  UpdateServer server;
  Signer signer;
  test::TempDir data_root;
  test::ScopedEnv env{{"NOLVI_DATA", data_root.path().c_str()}};
  std::shared_ptr<UpdatesState> updates = std::make_shared<UpdatesState>(
      tmp() / "update-check-day",
      UpdaterSettings{server.endpoint(), "https://site.example", signer.public_key(), true});
  // Only named here and not created, so the first download also covers making the folder.
  std::filesystem::path folder = tmp() / "updates";
  std::filesystem::path exe = tmp() / "bin" / "nolvi";

  UpdateInstall() {
    app().states().manage(updates);
    std::filesystem::create_directories(exe.parent_path());
    std::ofstream(exe, std::ios::binary) << "the old executable";
    ::chmod(exe.c_str(), 0700);
    // Long filler with a distinct tail, so a part lost at the end or put in the wrong place
    // changes the hash.
    server.file = std::string(100'000, 'n') + "the new executable";
    offer(server.file, signer.sign(server.file, "version:0.66.0"));
  }
  // Offers `file` under `signature` (none: no signature member).
  void offer(std::string_view file, std::optional<std::string> signature,
             std::string_view version = "0.66.0") {
    Json entry = Json::object();
    entry["url"] = server.endpoint() + "/v0.66.0/Nolvi_0.66.0_x86_64";
    // Size and hash are worked out from the file, so an offer is consistent by default and a case
    // that needs a false value overwrites it afterwards.
    entry["size"] = file.size();
    entry["sha256"] = sha256_hex(file);
    if (signature) entry["signature"] = *signature;
    Json m = Json::object();
    m["version"] = std::string(version);
    m["platforms"] = Json{{"linux-x86_64-bin", entry}};
    server.manifest = m.dump();
  }
  // Parses the present manifest and writes it back with one member changed, so it has to follow an
  // offer and leaves the other members as they were.
  void set_entry(const std::string& key, Json value) {
    Json m = Json::parse(server.manifest);
    m["platforms"]["linux-x86_64-bin"][key] = std::move(value);
    server.manifest = m.dump();
  }
  install::DownloadServices services() {
    install::DownloadServices s = install::live_download_services(kOffered, updates->exiting());
    // Everything else stays as in real use, including the exit signal of the update state; just
    // the folder is moved into the test's temporary directory.
    s.folder = folder;
    return s;
  }
  // Runs one download of 0.66.0 to its end, as the thread does.
  UpdateStatusView download() {
    // The download runs straight on the test's thread and not through the starting call, so the
    // status of a download under way is set by hand first.
    updates->set_status(app(), UpdateStatus{UpdateStatus::Downloading{kOffered, 0, 0}});
    install::run_download(app(), *updates, kOffered, services());
    return updates->status().view_for(kOffered);
  }
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error code form turns a folder that does not exist into an empty list instead of an
    // exception, which the failure tests rely on.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
};

TEST_F(UpdateInstall, DownloadsVerifiesAndReplacesTheExecutable) {
  std::filesystem::create_directories(folder);
  // A leftover of an older version. The listing after the download holds just the new file, so the
  // download clears such remains and also leaves no partial file.
  std::ofstream(folder / "Nolvi_0.64.0_x86_64") << "old";
  EXPECT_EQ(download().to_json().dump(), R"({"phase":"ready"})");
  EXPECT_GE(server.file_requests, 1);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"Nolvi_0.66.0_x86_64"});

  auto view = install::install_ready_update(app(), *updates, exe);
  EXPECT_EQ(view.to_json().dump(), R"({"phase":"installed"})");
  EXPECT_EQ(read_file(exe), server.file);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The fixture made the executable 0700, so 0755 shows that the install sets the mode itself
  // instead of keeping the old one. The mask drops the file type bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(folder_entries().empty());
  // Any other name here would be a temporary file left beside the executable by the replacement.
  for (const auto& e : std::filesystem::directory_iterator(exe.parent_path())) {
    EXPECT_EQ(e.path().filename(), "nolvi");
  }
  // A file already in place with the right hash is taken without a transfer.
  updates->set_status(app(), UpdateStatus{});
  std::ofstream(folder / "Nolvi_0.66.0_x86_64", std::ios::binary) << server.file;
  // The request count is compared before and after because a matching hash alone must be enough to
  // reach ready, with no range fetched.
  const int before = server.file_requests;
  EXPECT_EQ(download().to_json().dump(), R"({"phase":"ready"})");
  EXPECT_EQ(server.file_requests, before);
}

TEST_F(UpdateInstall, EachFailureEndsWithItsKind) {
  struct Case {
    std::string name;
    std::function<void(UpdateInstall&)> given;
    std::string kind;
    // Tells a manifest refused before any transfer from a file refused after it. A bad address or
    // size must be caught while this is still false.
    bool file_requested;
    std::string warned;  // empty: no warning checked
  };
  // A 404 means there is no such offer, while a 500 counts as a network failure. The wrong hash is
  // well formed, and the bad signature is genuine but covers other data under a correct hash, so
  // both are found after the file has arrived.
  const Case cases[] = {
      {"manifest 404", [](UpdateInstall& t) { t.server.manifest_status = 404; }, "notOffered",
       false, ""},
      {"manifest 500", [](UpdateInstall& t) { t.server.manifest_status = 500; }, "network", false,
       ""},
      {"not json", [](UpdateInstall& t) { t.server.manifest = "{"; }, "failed", false, ""},
      {"another version", [](UpdateInstall& t) { t.offer(t.server.file, "x", "0.66.1"); },
       "notOffered", false, ""},
      {"no platform",
       [](UpdateInstall& t) {
         Json m = Json::parse(t.server.manifest);
         // The entry itself stays valid and merely moves to another platform's name, so the
         // refusal is due to the missing key alone.
         m["platforms"] = Json{{"windows-x86_64-nsis", m["platforms"]["linux-x86_64-bin"]}};
         t.server.manifest = m.dump();
       },
       "notOffered", false, ""},
      {"no signature", [](UpdateInstall& t) { t.offer(t.server.file, std::nullopt); }, "signature",
       false, ""},
      {"over the ceiling", [](UpdateInstall& t) { t.set_entry("size", 536'870'913ull); }, "failed",
       false, "the update manifest claims a file above the ceiling"},
      {"another host",
       [](UpdateInstall& t) {
         // Port and path match the real ones, so the host is the single difference from the
         // endpoint.
         t.set_entry("url",
                     fmt::format("http://127.0.0.2:{}/v0.66.0/Nolvi_0.66.0_x86_64", t.server.port));
       },
       "failed", false, ""},
      {"another version's folder",
       [](UpdateInstall& t) {
         t.set_entry("url", t.server.endpoint() + "/v0.65.0/Nolvi_0.66.0_x86_64");
       },
       "failed", false, ""},
      {"a plus in the name",
       [](UpdateInstall& t) {
         t.set_entry("url", t.server.endpoint() + "/v0.66.0/Nolvi_0.66.0_x86+64");
       },
       "failed", false, ""},
      {"a wrong sha256", [](UpdateInstall& t) { t.set_entry("sha256", std::string(64, '0')); },
       "damaged", true, ""},
      {"a bad signature",
       [](UpdateInstall& t) { t.offer(t.server.file, t.signer.sign("other", "version:0.66.0")); },
       "signature", true, "an update failed its signature check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    // Status and manifest belong to the fixture, so both return to a good offer before the case
    // spoils one thing; otherwise the faults would add up.
    server.manifest_status = 200;
    offer(server.file, signer.sign(server.file, "version:0.66.0"));
    c.given(*this);
    server.file_requests = 0;
    log::CaptureLog capture;
    Json view = download().to_json();
    EXPECT_EQ(view["phase"], "failed");
    EXPECT_EQ(view["kind"], c.kind);
    EXPECT_EQ(server.file_requests > 0, c.file_requested);
    EXPECT_TRUE(folder_entries().empty());  // no .part, no rejected file
    if (!c.warned.empty()) {
      EXPECT_EQ(capture.with_message(c.warned).size(), 1u);
    }
  }
}

TEST_F(UpdateInstall, TheInstallChecksTheFileAgainAndNamesWhyItFailed) {
  // Changed on disk after it was made ready.
  ASSERT_EQ(download().phase, UpdateStatusView::Phase::Ready);
  {
    // One byte is appended after the download was verified. The install therefore cannot rely on
    // the ready status and has to check the contents again.
    std::ofstream(folder / "Nolvi_0.66.0_x86_64", std::ios::binary | std::ios::app) << "x";
    log::CaptureLog capture;
    Json view = install::install_ready_update(app(), *updates, exe).to_json();
    EXPECT_EQ(view.dump(),
              R"({"phase":"failed","kind":"signature","retryable":false,"suspect":true})");
    EXPECT_EQ(capture.with_message("the update could not be installed").size(), 1u);
    EXPECT_TRUE(folder_entries().empty());
    // The check comes before the replacement, so a refused update leaves the old executable as it
    // was.
    EXPECT_EQ(read_file(exe), "the old executable");
  }
  // A folder that refuses the write (root ignores a read-only folder, so the
  // refusal is injected).
  for (auto [error, kind] : {std::pair{EACCES, "notWritable"}, std::pair{EROFS, "notWritable"},
                             std::pair{ENOSPC, "failed"}}) {
    SCOPED_TRACE(kind);
    // The failed install left its result in the status, so it goes back to the initial one before
    // another download.
    updates->set_status(app(), UpdateStatus{});
    ASSERT_EQ(download().phase, UpdateStatusView::Phase::Ready);
    Json view = install::install_ready_update(
                    app(), *updates, exe,
                    [error = error](const std::filesystem::path&,
                                    std::string_view) -> std::expected<void, IoError> {
                      return std::unexpected(IoError::from_errno(error));
                    })
                    .to_json();
    EXPECT_EQ(view["kind"], kind);
    EXPECT_EQ(read_file(exe), "the old executable");
  }
}

TEST_F(UpdateInstall, StepsOutOfTurnAnswerNotOffered) {
  const std::string not_offered =
      R"({"phase":"failed","kind":"notOffered","retryable":false,"suspect":false})";
  // Goes through the public starting call, which runs the download on a thread of its own and
  // answers with the status at that moment.
  auto start = [&] {
    return install::start_update_download(app(), updates, [this] { return services(); })
        .to_json()
        .dump();
  };
  // Nothing newer offered.
  EXPECT_EQ(start(), not_offered);
  updates->set_offer(app(), UpdateVersion{0, 65, 0});
  EXPECT_EQ(start(), not_offered);
  // Offered, but this executable does not replace itself.
  auto plain = std::make_shared<UpdatesState>(
      tmp() / "x", UpdaterSettings{server.endpoint(), "", signer.public_key(), false});
  // The offer is in place here, so the refusal comes from the last setting, which is false for
  // this state and true for the fixture's.
  plain->set_offer(app(), kOffered);
  EXPECT_EQ(
      install::start_update_download(app(), plain, [this] { return services(); }).to_json().dump(),
      not_offered);
  // Nothing ready, nothing installed: no marker either.
  EXPECT_EQ(install::install_ready_update(app(), *updates, exe).to_json().dump(), not_offered);
  EXPECT_EQ(install::restart_to_update(app(), *updates).to_json().dump(), not_offered);
  // The marker would be written to the data folder named by the environment variable, so a refused
  // restart must leave that folder without one.
  EXPECT_FALSE(std::filesystem::exists(data_root.path() / "instance.restart"));

  // Offered: the first start downloads, a second one finds it under way.
  updates->set_offer(app(), kOffered);
  std::unique_lock hold(server.mutex);  // the manifest waits
  // The size is not known until the manifest arrives, and the server is held, so the percentage is
  // null and not zero.
  EXPECT_EQ(start(), R"({"phase":"downloading","percent":null})");
  EXPECT_EQ(start(), R"({"phase":"downloading","percent":null})");
  // Has to come before the polling below, since the download cannot move on while the server's
  // handler waits for this lock.
  hold.unlock();
  // Waits at most 1000 times 10 ms, about ten seconds, so a stuck download fails the comparison
  // below instead of hanging the test.
  for (int i = 0; i < 1000 && updates->status().view_for(kOffered).phase ==
                                  UpdateStatusView::Phase::Downloading;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(updates->status().view_for(kOffered).to_json().dump(), R"({"phase":"ready"})");
  // One manifest request for two starts proves that the second joined the running download instead
  // of beginning another.
  EXPECT_EQ(server.manifest_requests, 1);
  EXPECT_EQ(start(), R"({"phase":"ready"})");
  // The download thread works with objects owned by the fixture, so it is ended before they are
  // destroyed.
  updates->end_threads();
}

}  // namespace
}  // namespace nolvi::features::updates
