/*
 * Runs the step that copies a record's staged pictures into the vault, and checks the asset path
 * or null it returns for each picture, along with what it saves in the record file. The fixture
 * keeps the record in memory, its file and the list of staged paths, and run() hands them over
 * together. Tests replace the store and the clock through the intake object to fail, die or travel
 * in time. The guard in the record is central: it is saved before an attempt and taken back after
 * an ordinary error, so only an attempt that never returned leaves it behind.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "client/base/log_capture.hpp"
#include "client/features/files/capture/capture.hpp"
#include "client/support/child_process.hpp"
#include "client/support/command_fixture.hpp"
#include "client/support/pictures.hpp"

namespace nolvi::features::files::capture {
namespace {

namespace stdfs = std::filesystem;
namespace pics = test::pictures;
using features::capture::StagedAttachment;
using paste::Bytes;

constexpr std::string_view kRefused = "a shared image was refused and is not filed";
constexpr std::string_view kQuarantined =
    "a shared picture's tries kept going unanswered; it is quarantined and the rest files";
constexpr std::uint64_t kMinute = 60'000;
constexpr std::uint64_t kDay = 86'400'000;

// A missing file reads as an empty string.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void put(const stdfs::path& p, std::string_view bytes) {
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before the next line reads it.
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}
void put(const stdfs::path& p, const Bytes& b) {
  put(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

class SharedPictures : public test::CommandFixture {
 protected:
  SharedPictures() {
    stdfs::create_directories(vault_);
    stdfs::create_directories(inbox_ / "rec1");
    configure(false);
  }

  void configure(bool optimize) {
    use_config(fmt::format(
        "version = 1\n[images]\npaste_optimize = {}\n[[vaults]]\nid = \"v1\"\nname = \"V\"\n"
        "path = \"{}\"\n",
        optimize ? "true" : "false", vault_.string()));
  }

  // Stages the pictures (name, bytes) and writes the record that lists them.
  void stage(const std::vector<std::pair<std::string, Bytes>>& pictures) {
    // Starts from an empty record, so placements and guards of an earlier run are gone.
    // Attachments and staged paths are filled in step, because a picture is known by its index in
    // both. Files already in the folder stay there.
    record_ = {};
    record_.id = "rec1";
    staged_.clear();
    for (const auto& [name, bytes] : pictures) {
      put(inbox_ / "rec1" / name, bytes);
      record_.attachments.push_back(StagedAttachment{"rec1/" + name, std::nullopt});
      staged_.push_back(inbox_ / "rec1" / name);
    }
    ASSERT_TRUE(drain::rewrite_record(record_path(), record_).has_value());
  }

  stdfs::path record_path() const { return inbox_ / "rec1.json"; }
  CaptureRecord on_disk() const {
    auto r = features::capture::read_capture_record(slurp(record_path()));
    EXPECT_TRUE(r.has_value());
    return r ? *r : CaptureRecord{};
  }

  // Updates record_ in place, so a second call continues from the first one's result, as a later
  // drain would after reading the file.
  Result<Assets> run() {
    return drain::place_shared_pictures(intake_, "v1", inbox_, record_path(), record_, staged_);
  }

  // The same seed gives the same bytes, which lets a replaced store recognise a picture by its
  // content.
  static Bytes png(std::uint32_t seed = 1) { return pics::png(pics::noise(8, 8, seed)); }

  stdfs::path vault_ = tmp() / "vault";
  stdfs::path inbox_ = tmp() / "data" / "inbox";
  // Declared before the intake object, which keeps a pointer to it.
  kernel::exhaustion::ExhaustionState latches_;
  Intake intake_{.state = state(), .exhaustion = &latches_};
  CaptureRecord record_;
  std::vector<stdfs::path> staged_;
};

TEST_F(SharedPictures, NoAttachmentsWritesNothing) {
  // Set directly and not through stage(), so no record file exists. The placement is noted in
  // memory, yet the file must not be created for it.
  record_ = CaptureRecord{.id = "rec1"};
  auto out = run();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->empty());
  EXPECT_FALSE(stdfs::exists(record_path()));
  ASSERT_TRUE(record_.placed.has_value());
  EXPECT_EQ(*record_.placed, (features::capture::Placed{"v1", {}}));
}

TEST_F(SharedPictures, PlacedPicturesAreSettledUntilTheirCopyGoes) {
  stage({{"0.png", png(1)}, {"1.jpg", pics::jpeg(pics::gradient(8, 8))}});
  auto first = run();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->size(), 2u);
  ASSERT_TRUE((*first)[0] && (*first)[1]);
  EXPECT_TRUE((*first)[0]->ends_with(".png"));
  EXPECT_TRUE((*first)[1]->ends_with(".jpg"));
  EXPECT_TRUE(stdfs::exists(vault_ / *(*first)[0]));
  CaptureRecord saved = on_disk();
  EXPECT_EQ(saved.placed, record_.placed);
  EXPECT_TRUE(saved.decode_failures.empty());

  // A second pass attempts nothing: no store, no write of the record.
  stdfs::remove(record_path());
  intake_.store = [](const stdfs::path&, paste::PreparedImage, std::string_view) {
    ADD_FAILURE() << "a settled picture was attempted";
    return Result<paste::StoredAsset>(std::unexpected(CommandError::image_unsupported()));
  };
  auto second = run();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_FALSE(stdfs::exists(record_path()));

  // A copy deleted from the vault is stored again.
  intake_.store = nullptr;
  stdfs::remove(vault_ / *(*first)[1]);
  auto third = run();
  ASSERT_TRUE(third.has_value()) << third.error().message();
  ASSERT_TRUE((*third)[1]);
  EXPECT_TRUE(stdfs::exists(vault_ / *(*third)[1]));
  // Only the missing copy is stored again; the other picture keeps the path it already had.
  EXPECT_EQ((*third)[0], (*first)[0]);
}

TEST_F(SharedPictures, RefusedPicturesAreQuarantinedAndTheRestPlaced) {
  Bytes big_gif = pics::text("GIF89a");
  // One byte more than 25 MiB (26'214'400). The signature is enough for it to be taken as a GIF,
  // so its size is the reason for the refusal and not its type.
  big_gif.resize(26'214'401, 0);
  // Just the start of a file-type header with the "heic" brand: enough to be recognised, with no
  // image data to transcode. The empty picture below fails earlier, as no known type at all.
  Bytes heic = {0, 0, 0, 0x18};
  for (const char ch : std::string_view("ftypheic____mif1")) heic.push_back(ch);
  struct Case {
    std::string name;
    Bytes bytes;
    bool optimize;
    std::string reason;
  };
  const Case cases[] = {
      {"0.gif", big_gif, false, "over the intake cap"},
      // Read in full when optimising, then refused by the preparation.
      {"0.gif", big_gif, true, CommandError::image_too_large(paste::kPlainCeiling).message()},
      {"0.heic", heic, false, "not a picture iOS can transcode"},
      {"0.png", {}, false, "not an image type Nolvi stores"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.reason);
    configure(c.optimize);
    // Two cases use the name "0.gif", so the quarantined copy of the first must not be mistaken
    // for that of the second.
    stdfs::remove_all(inbox_ / "rec1.unreadable");
    stdfs::remove_all(inbox_ / "rec1");
    stdfs::create_directories(inbox_ / "rec1");
    put(inbox_ / "rec1" / "0.transcoded.jpg", std::string_view("sibling"));
    stage({{c.name, c.bytes}, {"1.png", png(7)}});
    log::CaptureLog logs;
    auto out = run();
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_EQ(out->size(), 2u);
    EXPECT_FALSE((*out)[0]);
    EXPECT_TRUE((*out)[1]);
    auto warned = logs.with_message(kRefused);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("reason"), c.reason);
    EXPECT_EQ(warned[0].field("id"), "rec1");
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat((inbox_ / "rec1" / c.name).c_str(), &a), 0);
    ASSERT_EQ(::stat((inbox_ / "rec1.unreadable" / c.name).c_str(), &b), 0);
    // The same inode means that the quarantined picture is a second name for the staged file and
    // not a copy, and that the staged one stays in place.
    EXPECT_EQ(a.st_ino, b.st_ino);
    // Only the HEIC case goes through transcoding, which uses this name for its output. Elsewhere
    // a file that happens to have the name is left alone.
    EXPECT_EQ(stdfs::exists(inbox_ / "rec1" / "0.transcoded.jpg"), c.name != "0.heic");
    CaptureRecord saved = on_disk();
    EXPECT_TRUE(saved.decode_failures.empty());
    ASSERT_TRUE(saved.placed);
    EXPECT_EQ(saved.placed->assets, *out);
    // A null entry without a guard is final.
    auto again = run();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *out);
  }
}

TEST_F(SharedPictures, TheTypeComesFromTheBytesNotTheName) {
  // The bytes are a PNG under a ".heic" name, so it is stored as ".png" without transcoding.
  stage({{"0.heic", png(3)}});
  auto out = run();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_TRUE((*out)[0]);
  EXPECT_TRUE((*out)[0]->ends_with(".png")) << *(*out)[0];
}

// The attempt "dies" in the store: the record file as it was at that moment
// is what a dead process would leave behind.
TEST_F(SharedPictures, TheGuardBoundsAPictureThatKeepsKillingTheAttempt) {
  stage({{"0.png", png(1)}, {"1.png", png(2)}});
  std::uint64_t now = 1'700'000'000'000;
  int attempts_of_0 = 0;
  std::string at_death;
  intake_.now_ms = [&] { return now; };
  intake_.store = [&](const stdfs::path& root, paste::PreparedImage image, std::string_view stem) {
    if (image.bytes == png(1)) {
      ++attempts_of_0;
      // Reads the file in the middle of the attempt, when the guard has been saved but not yet
      // answered. The error returned next would take it back.
      at_death = slurp(record_path());
      return Result<paste::StoredAsset>(std::unexpected(CommandError::image_unsupported()));
    }
    return paste::store_asset(root, std::move(image), stem);
  };
  const auto die = [&] {
    auto out = run();
    ASSERT_FALSE(out.has_value());
    // Undoes the tidy-up after the error: the file is put back as it was during the attempt and
    // read again, as a new process would do.
    put(record_path(), at_death);
    record_ = on_disk();
  };
  const std::uint64_t t = now;
  struct Step {
    std::uint64_t at;
    std::uint32_t tries;
    std::uint64_t last;
    std::uint32_t deaths;
  };
  // Traces the guard over five attempts. The one after 5 minutes is made but not counted, being
  // too close to the first; the one after 20 minutes counts. After a day there are three tries.
  // The last attempt finds three unanswered tries spanning exactly a day, which is the bound, and
  // so records the first death past it.
  const Step steps[] = {
      {t, 1, t, 0},
      {t + 5 * kMinute, 1, t, 0},
      {t + 20 * kMinute, 2, t + 20 * kMinute, 0},
      {t + kDay, 3, t + kDay, 0},
      {t + kDay + 30 * kMinute, 4, t + kDay + 30 * kMinute, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at - t);
    now = s.at;
    die();
    const DecodeFailures& g = record_.decode_failures.at(0);
    EXPECT_EQ(g.tries, s.tries);
    EXPECT_EQ(g.first_ms, t);
    EXPECT_EQ(g.last_ms, s.last);
    EXPECT_TRUE(g.unanswered);
    EXPECT_EQ(g.deaths_past_the_bound, s.deaths);
  }
  EXPECT_EQ(attempts_of_0, 5);
  // One more run finds the guard still unanswered with a death past the bound. It quarantines
  // picture 0 without trying it, hence still five attempts, and the other picture is placed at
  // last.
  now += kMinute;
  log::CaptureLog logs;
  auto out = run();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(attempts_of_0, 5);
  EXPECT_FALSE((*out)[0]);
  EXPECT_TRUE((*out)[1]);
  auto warned = logs.with_message(kQuarantined);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("at"), "0");
  EXPECT_TRUE(stdfs::exists(inbox_ / "rec1.unreadable" / "0.png"));
  EXPECT_TRUE(on_disk().decode_failures.empty());
}

TEST_F(SharedPictures, DeathsCountOnlyPastTheBound) {
  struct Case {
    DecodeFailures guard;
    std::uint32_t deaths;
  };
  const std::uint64_t f = 1'000'000'000'000;
  const Case cases[] = {
      {{3, f, f + kDay, true, 0}, 1},      // exactly a day passes
      {{3, f, f + kDay - 1, true, 0}, 0},  // a millisecond short
      {{2, f, f + 2 * kDay, true, 0}, 0},  // too few tries
      {{3, f, f + kDay, false, 0}, 0},     // answered
      {{3, f + kDay, f, true, 0}, 0},      // a span that runs backwards is none
  };
  for (const Case& c : cases) {
    stage({{"0.png", png(1)}});
    // Set in memory only, as stage() wrote the file without it. The final check still finds it on
    // disk, so the failed attempt saves the record with the old guard.
    record_.decode_failures[0] = c.guard;
    std::optional<DecodeFailures> seen;
    // Three days after the start in each case, so a rule that measured up to now would count the
    // one that is a millisecond short. What matters is the span between the guard's own first and
    // last try.
    intake_.now_ms = [&] { return f + 3 * kDay; };
    intake_.store = [&](const stdfs::path&, paste::PreparedImage, std::string_view) {
      seen = on_disk().decode_failures.at(0);
      return Result<paste::StoredAsset>(std::unexpected(CommandError::image_unsupported()));
    };
    auto out = run();
    ASSERT_FALSE(out.has_value());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->deaths_past_the_bound, c.deaths) << c.guard.tries << " " << c.guard.last_ms - f;
    // An error puts the old guard back.
    EXPECT_EQ(on_disk().decode_failures.at(0), c.guard);
  }
}

TEST_F(SharedPictures, AKilledAttemptLeavesItsGuardAndAVanishedPictureTheOldOne) {
  stage({{"0.png", png(1)}});
  intake_.now_ms = [] { return std::uint64_t{5'000'000}; };
  // Ends the child at once, without running destructors or the code that would answer the guard.
  // The return type is spelled out because the body never returns a value to deduce it from.
  intake_.store = [](const stdfs::path&, paste::PreparedImage,
                     std::string_view) -> Result<paste::StoredAsset> { ::_exit(7); };
  const stdfs::path scratch = tmp() / "scratch";
  stdfs::create_directories(scratch);
  auto child = test::run_child(scratch, [&] {
    (void)run();
    return 0;
  });
  EXPECT_EQ(child.status, 7);
  // The child's changes to record_ died with it, so the parent has to learn of the guard from the
  // file.
  record_ = on_disk();
  const DecodeFailures expected{1, 5'000'000, 5'000'000, true, 0};
  EXPECT_EQ(record_.decode_failures.at(0), expected);

  intake_.store = nullptr;
  stdfs::remove(staged_[0]);
  auto out = run();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), CommandError::Kind::Io);
  // A picture that cannot be read is an ordinary error: the earlier guard returns unchanged and no
  // second try is added.
  EXPECT_EQ(on_disk().decode_failures.at(0), expected);
}

TEST_F(SharedPictures, AFullDiskSetsTheLatchAndTheNextStoreClearsIt) {
  stage({{"0.png", png(1)}});
  intake_.store = [](const stdfs::path&, paste::PreparedImage, std::string_view) {
    return Result<paste::StoredAsset>(
        std::unexpected(CommandError::io(IoError::from_errno(ENOSPC))));
  };
  auto out = run();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(latches_.is_vault_full("v1"));
  // A full disk is an answer, so it does not count against the picture, which can be placed as
  // soon as there is room.
  EXPECT_TRUE(on_disk().decode_failures.empty());
  intake_.store = nullptr;
  out = run();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_FALSE(latches_.is_vault_full("v1"));
}

TEST_F(SharedPictures, TheAttachmentNameIsTheStemAndAnUnembeddableCopyIsRefused) {
  stage({{"0.png", png(1)}, {"1.png", png(2)}});
  record_.attachments[0].name = "Holiday";
  intake_.store = [](const stdfs::path& root, paste::PreparedImage image, std::string_view stem) {
    if (stem != "Holiday") {
      // Pretends that the copy was stored under a name containing "]]", which would close the
      // "![[...]]" embed too early. That picture alone is refused, and the run still succeeds.
      return Result<paste::StoredAsset>(paste::StoredAsset{{"assets/a]]b.png", false}, {}});
    }
    return paste::store_asset(root, std::move(image), stem);
  };
  log::CaptureLog logs;
  auto out = run();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ((*out)[0], "assets/Holiday.png");
  EXPECT_FALSE((*out)[1]);
  auto warned = logs.with_message(kRefused);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("reason"), "its copy's name splits an embed");
}

TEST_F(SharedPictures, AStagedLinkIsNotFollowed) {
  stage({{"0.png", png(1)}});
  // A valid PNG, so the link is the only thing that can make the run fail. It fails as an input
  // error for the whole record, with no guard left and nothing stored.
  put(tmp() / "outside.png", png(1));
  stdfs::remove(staged_[0]);
  stdfs::create_symlink(tmp() / "outside.png", staged_[0]);
  auto out = run();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), CommandError::Kind::Io);
  EXPECT_TRUE(on_disk().decode_failures.empty());
  EXPECT_FALSE(stdfs::exists(vault_ / "assets"));
}

TEST(EmbeddableAssetPath, OnePlainNameUnderAssets) {
  // Spaces and letters outside ASCII are fine. Brackets that would open or close an embed are not,
  // nor are control characters, including U+0085, which is the two bytes c2 85 in UTF-8.
  const std::pair<std::string_view, bool> cases[] = {
      {"assets/a.png", true},     {"assets/a b.png", true},   {"assets/", false},
      {"notes/a.png", false},     {"assets/x/a.png", false},  {"assets/a]]b.png", false},
      {"assets/a[[b.png", false}, {"assets/a\tb.png", false}, {"assets/a\xc2\x85.png", false},
      {"assets/é.png", true},
  };
  for (const auto& [rel, ok] : cases) EXPECT_EQ(drain::is_embeddable_asset_path(rel), ok) << rel;
}

}  // namespace
}  // namespace nolvi::features::files::capture
