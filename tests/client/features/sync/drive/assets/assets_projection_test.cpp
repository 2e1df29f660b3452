// What the asset lane does to one asset's file and how it judges a row:
// placing fetched bytes, trashing a deleted asset's file, settling bytes an
// arriving entry displaces, witnessing a file's hash, and the predicates,
// classification and status entries of the status list. Links at asset
// paths are never followed, and a file of any size is hashed in bounded
// memory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/drive/assets/assets.hpp"
#include "sync-protocol/sha256.hpp"
#include "tests/client/features/sync/drive/asset_vault.hpp"
#include "tests/client/kernel/temp_dir.hpp"
#include "tests/client/support/scoped_env.hpp"

namespace nolvi::features::sync::drive::assets {
namespace {

namespace fsys = std::filesystem;
using db::AssetBlobRef;
using db::AssetKeptSlot;
using db::AssetLocal;
using db::AssetRegister;
using db::AssetRevision;
using db::SyncDb;
using sync_protocol::Digest;
using test_support::read_file;
using test_support::write_file;

using asset_testing::digest_of;
using asset_testing::fixed_clock;
using asset_testing::id_of;
using asset_testing::kVault;
using asset_testing::local_row;

// The asset path shared by most of the tests. Its stem and extension matter, because conflict copy
// names are built by putting a suffix between them.
constexpr std::string_view kPath = "assets/photo.png";
// The copy name expected when nothing has claimed it yet. The stamp goes with `fixed_clock`, so
// tests that expect this name pass that clock. When the name is already spoken for, the next one
// tried ends in "-1" before the extension.
constexpr std::string_view kFirstCopy = "assets/photo.conflict-20250303-140509.png";

// The span borrows the text without copying it, so the text must outlive the use. Passing a
// literal or a local string straight into a call satisfies that.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The shared vault with an "assets" folder and links planted at paths.
struct Vault : asset_testing::Vault {
  // The folder has to exist up front because `put_link` and the raw `open` in the gigabyte test
  // create entries in it without making parents. It starts out empty, which the linked-folder case
  // of the witness test relies on.
  Vault() { fsys::create_directories(root() / "assets"); }
  // A link at `rel` to a file outside the vault holding `bytes`.
  fsys::path put_link(std::string_view rel, std::string_view bytes) {
    // The target name is fixed, so a second call in the same vault rewrites the file that the
    // first link points at. The path is returned so that a test can check that the target was left
    // alone.
    const fsys::path target = dir / "outside.png";
    write_file(target, bytes);
    fsys::create_symlink(target, at(rel));
    return target;
  }
  // Lists one level and does not descend. Links are counted under their own names, so a stray
  // conflict copy shows up whether it is a file or a link.
  std::set<std::string> names_in(std::string_view folder) const {
    std::set<std::string> out;
    for (const auto& e : fsys::directory_iterator(at(folder))) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
};

// Uses `symlink_status` because `status` would follow the link and describe its target. A dangling
// link still counts as a link, and a missing path gives false.
bool is_link(const fsys::path& p) { return fsys::is_symlink(fsys::symlink_status(p)); }

// ---- Placing fetched bytes ----

TEST(PlaceFetchedAsset, DecidesByWhatThePathHolds) {
  using Kind = project::Placement::Kind;
  const std::string fetched = "fetched bytes";
  const std::string held = "held predecessor";
  const std::string edited = "the user's edit";
  // Says whose row claims the path: Self is asset 1, the one being placed, Other is asset 2, and
  // None stores no row at all.
  enum class Owner { Self, Other, None };
  struct Case {
    std::string_view name;
    std::optional<std::string> occupant;  // the file at the path before
    bool occupant_is_link = false;
    Owner owner = Owner::Self;
    bool intent = false;
    // Whether the caller passes the hash of the predecessor it believes is still on disk. It
    // changes what a missing file means: without the hash the fetched bytes are written, with it
    // the absence counts as a deletion and nothing is written.
    bool with_held = false;
    Kind want;
    bool want_copy = false;            // the occupant went to a conflict copy
    std::optional<std::string> after;  // the file at the path after; none: absent
  };
  // The rows differ by few inputs at a time so that each one isolates a rule. For example, "held
  // predecessor" on disk with its hash passed is replaced without a copy, while "the user's edit"
  // under the same hash is first moved to a conflict copy. With a delete intent or another asset's
  // row, the path keeps exactly what it had.
  const Case cases[] = {
      {"no file", std::nullopt, false, Owner::Self, false, false, Kind::Written, false, fetched},
      {"the same bytes", fetched, false, Owner::Self, false, false, Kind::AlreadyInPlace, false,
       fetched},
      {"the held predecessor", held, false, Owner::Self, false, true, Kind::ReplacedHeld, false,
       fetched},
      {"a user edit", edited, false, Owner::Self, false, false, Kind::Written, true, fetched},
      {"a user edit over a held one", edited, false, Owner::Self, false, true, Kind::Written, true,
       fetched},
      {"the held predecessor gone", std::nullopt, false, Owner::Self, false, true, Kind::Deleted,
       false, std::nullopt},
      {"a delete intent", held, false, Owner::Self, true, false, Kind::Deleted, false, held},
      {"another asset's path", edited, false, Owner::Other, false, false, Kind::IdentityMoved,
       false, edited},
      {"no live row", std::nullopt, false, Owner::None, false, false, Kind::IdentityMoved, false,
       std::nullopt},
      {"a link", edited, true, Owner::Self, false, false, Kind::Written, true, fetched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    fsys::path target;
    if (c.occupant) {
      if (c.occupant_is_link) {
        target = v.put_link(kPath, *c.occupant);
      } else {
        v.put(kPath, *c.occupant);
      }
    }
    if (c.owner != Owner::None) {
      // The row describes the held bytes in every case, even when the disk has something else or
      // nothing. The outcome therefore has to come from looking at the file, not from trusting the
      // row.
      v.put_row(local_row(id_of(c.owner == Owner::Self ? 1 : 2), kPath, held));
    }
    if (c.intent) {
      ASSERT_TRUE(v.db->put_asset_intent(kVault, kPath, id_of(1)));
    }
    // Capture starts after the vault is set up, right before the call, so the events counted below
    // come from the placement.
    log::CaptureLog log;
    const std::optional<Digest> held_hash =
        c.with_held ? std::optional(digest_of(held)) : std::nullopt;
    auto placed = project::place_fetched_asset(
        v.lock, v.exhaustion, *v.db, kVault, v.root(), id_of(1), kPath, bytes_of(fetched),
        digest_of(fetched), held_hash, {.clock = fixed_clock});
    ASSERT_TRUE(placed) << placed.error().message();
    EXPECT_EQ(placed->kind, c.want);
    if (c.after) {
      // In the link case this proves that the link was replaced by a regular file. Reading through
      // a surviving link could otherwise return bytes from outside the vault.
      ASSERT_FALSE(is_link(v.at(kPath)));
      EXPECT_EQ(read_file(v.at(kPath)), *c.after);
    } else {
      // Checks the path itself without following links, so a dangling link left behind would fail
      // here, where a plain `exists` would report nothing there.
      EXPECT_FALSE(fsys::exists(fsys::symlink_status(v.at(kPath))));
    }
    const auto copies = log.with_message(
        "an occupant at the fetched asset's path was preserved as a conflict copy");
    if (c.want_copy) {
      ASSERT_EQ(placed->preserved, std::optional<std::string>(kFirstCopy));
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(copies[0].field("preserved"), std::string(kFirstCopy));
      EXPECT_EQ(copies[0].field("asset"), db::asset_id_debug(id_of(1)));
      if (c.occupant_is_link) {
        // The link itself moved; what it points at was neither read nor written.
        EXPECT_TRUE(is_link(v.at(kFirstCopy)));
        EXPECT_EQ(read_file(target), *c.occupant);
      } else {
        EXPECT_EQ(read_file(v.at(kFirstCopy)), *c.occupant);
      }
    } else {
      EXPECT_EQ(placed->preserved, std::nullopt);
      EXPECT_TRUE(copies.empty());
      // The folder holds one name when a file remains and none when the outcome leaves the path
      // empty, so the bound is "at most one" and not "exactly one".
      EXPECT_LE(v.names_in("assets").size(), 1u);  // no copy beside the file
    }
  }
}

// The fetched bytes hash to something other than the digest given. With matching bytes, a missing
// row yields a successful IdentityMoved, as in the table above; getting an error here shows that
// the digest is compared first.
TEST(PlaceFetchedAsset, BytesThatAreNotTheEntrysTouchNothing) {
  Vault v;
  v.put(kPath, "occupant");
  // No row and no intent would be read either: the check comes first.
  auto placed = project::place_fetched_asset(v.lock, v.exhaustion, *v.db, kVault, v.root(),
                                             id_of(3), kPath, bytes_of("tampered"),
                                             digest_of("what the entry says"), std::nullopt);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message(),
            "sync error: asset AssetId([3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3]) opened to "
            "bytes its own register entry does not describe");
  EXPECT_EQ(read_file(v.at(kPath)), "occupant");
  EXPECT_EQ(v.names_in("assets").size(), 1u);
}

// Pins the order of the two steps: the occupant is moved to its conflict copy before the new bytes
// are written. When the write then fails, the path is empty but the edit survives under the copy
// name.
TEST(PlaceFetchedAsset, AFullDiskSetsTheLatchAndKeepsTheOccupantsCopy) {
  Vault v;
  v.put(kPath, "the user's edit");
  // The row says "old" while the disk holds an edit, and no held hash is passed below, so the
  // occupant has to be preserved and cannot simply be overwritten.
  v.put_row(local_row(id_of(1), kPath, "old"));
  project::Hooks hooks{.clock = fixed_clock};
  // Stands in for the file write and fails with ENOSPC, which gives the disk-full path without
  // filling a disk. The clock is still set, as the copy made before the write needs its name.
  hooks.write = [](const fsys::path&, std::string_view, std::string_view, bool) -> Result<void> {
    return std::unexpected(CommandError::io(IoError::from_errno(ENOSPC, "write")));
  };
  auto placed =
      project::place_fetched_asset(v.lock, v.exhaustion, *v.db, kVault, v.root(), id_of(1), kPath,
                                   bytes_of("new"), digest_of("new"), std::nullopt, hooks);
  ASSERT_FALSE(placed);
  EXPECT_TRUE(kernel::exhaustion::is_disk_full(placed.error()));
  // The failure is recorded against the vault as well as returned, so later work can see the full
  // disk without hitting the error itself.
  EXPECT_TRUE(v.exhaustion.is_vault_full(kVault));
  EXPECT_EQ(read_file(v.at(kFirstCopy)), "the user's edit");
  EXPECT_FALSE(fsys::exists(v.at(kPath)));
}

// ---- Tombstones ----

TEST(CheckTombstone, TrashesOnlyWitnessedBytes) {
  using V = project::TombstoneVerdict;
  const std::string bytes = "witnessed";
  // Link points at a file holding the witnessed bytes, so a check that followed it would find a
  // match and trash the wrong thing.
  enum class Occupant { None, Witnessed, Edited, Link };
  struct Case {
    std::string_view name;
    Occupant occupant;
    std::optional<AssetRow> row;
    // Whether a hash is passed to the check. False means that this device has no record of the
    // deleted bytes, which has to end in a decline even when the bytes happen to match.
    bool witnessed;
    V want;
    std::string_view message;           // the decline logged, when one is
    // Empty means that the logged event must lack the field altogether, which differs from the
    // field being there with the text "false".
    std::optional<std::string> reused;  // its `reused` field, when it has one
  };
  const std::string_view edited_msg =
      "tombstone declined: the file was edited since the tombstone was written";
  const std::string_view unwitnessed_msg =
      "tombstone declined: this device never witnessed the bytes at the path, so it cannot say "
      "they are the ones the delete described";
  AssetRow unhashed;  // the asset's row without a local half
  unhashed.asset = id_of(1);
  unhashed.path = std::string(kPath);
  // Without a witnessed hash the row picks the verdict: no row, or a row with no local half, is
  // reported as a reused path, while a row that has a file is reported as an edit. With a hash,
  // the row's owner and then the bytes on disk decide, and trashing needs both to agree.
  const Case cases[] = {
      {"witnessed bytes", Occupant::Witnessed, local_row(id_of(1), kPath, bytes), true, V::Done, "",
       std::nullopt},
      {"edited", Occupant::Edited, local_row(id_of(1), kPath, bytes), true, V::DeclinedEdited,
       edited_msg, std::nullopt},
      {"no file", Occupant::None, local_row(id_of(1), kPath, bytes), true, V::AlreadyGone,
       "tombstone declined: no file at the path (already gone)", std::nullopt},
      {"another asset's path", Occupant::Witnessed, local_row(id_of(2), kPath, bytes), true,
       V::DeclinedReused, "tombstone declined: the path was reused by another asset", std::nullopt},
      {"never witnessed, no row", Occupant::Witnessed, std::nullopt, false, V::DeclinedReused,
       unwitnessed_msg, "true"},
      {"never witnessed, row without a file", Occupant::Witnessed, unhashed, false,
       V::DeclinedReused, unwitnessed_msg, "true"},
      {"never witnessed, row with a file", Occupant::Witnessed, local_row(id_of(1), kPath, bytes),
       false, V::DeclinedEdited, unwitnessed_msg, "false"},
      {"a link", Occupant::Link, local_row(id_of(1), kPath, bytes), true, V::DeclinedEdited,
       edited_msg, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    // Points the trash at a folder inside the test's own temporary directory. It has to be set
    // before the check runs, or the trashed file would land in the real trash of whoever runs the
    // test.
    test::ScopedEnv env{{"XDG_DATA_HOME", (v.dir / "xdg").c_str()}};
    fsys::path target;
    switch (c.occupant) {
      case Occupant::None: break;
      case Occupant::Witnessed: v.put(kPath, bytes); break;
      case Occupant::Edited: v.put(kPath, "edited since"); break;
      case Occupant::Link: target = v.put_link(kPath, bytes); break;
    }
    if (c.row) v.put_row(*c.row);
    log::CaptureLog log;
    auto verdict =
        project::check_tombstone(v.exhaustion, *v.db, kVault, v.root(), id_of(1), kPath,
                                 c.witnessed ? std::optional(digest_of(bytes)) : std::nullopt);
    ASSERT_TRUE(verdict) << verdict.error().message();
    EXPECT_EQ(*verdict, c.want) << project::verdict_name(*verdict);
    // The desktop trash layout keeps the file under "files" and a record of the same name plus
    // ".trashinfo" under "info". A completed move has to leave both.
    const fsys::path trashed = v.dir / "xdg" / "Trash" / "files" / "photo.png";
    const fsys::path info = v.dir / "xdg" / "Trash" / "info" / "photo.png.trashinfo";
    if (c.want == V::Done) {
      EXPECT_FALSE(fsys::exists(v.at(kPath)));
      EXPECT_EQ(read_file(trashed), bytes);
      EXPECT_NE(read_file(info).find("[Trash Info]"), std::string::npos);
    } else {
      EXPECT_FALSE(fsys::exists(fsys::symlink_status(trashed)));
      // One comparison covers all the outcomes that trash nothing: whatever was at the path is
      // still there, and an empty path has stayed empty.
      EXPECT_EQ(fsys::exists(fsys::symlink_status(v.at(kPath))), c.occupant != Occupant::None);
    }
    if (c.occupant == Occupant::Link) {
      EXPECT_TRUE(is_link(v.at(kPath)));
      EXPECT_EQ(read_file(target), bytes);
    }
    if (!c.message.empty()) {
      const auto events = log.with_message(c.message);
      ASSERT_EQ(events.size(), 1u);
      // Compares optionals, so an expected empty value passes only when the event has no such
      // field.
      EXPECT_EQ(events[0].field("reused"), c.reused);
      EXPECT_EQ(events[0].field("asset"), db::asset_id_debug(id_of(1)));
    }
  }
}

// The bytes match the witnessed hash, so the check gets as far as the trash move. When that fails,
// the caller receives an error and not a verdict, the file is still in place, and the full disk is
// recorded for the vault.
TEST(CheckTombstone, AFailedTrashMoveIsReturnedAndTheFileStays) {
  Vault v;
  v.put(kPath, "bytes");
  v.put_row(local_row(id_of(1), kPath, "bytes"));
  project::Hooks hooks;
  hooks.trash = [](const fsys::path&) -> Result<void> {
    return std::unexpected(CommandError::io(IoError::from_errno(ENOSPC, "trash")));
  };
  auto verdict = project::check_tombstone(v.exhaustion, *v.db, kVault, v.root(), id_of(1), kPath,
                                          digest_of("bytes"), hooks);
  ASSERT_FALSE(verdict);
  EXPECT_TRUE(v.exhaustion.is_vault_full(kVault));
  EXPECT_EQ(read_file(v.at(kPath)), "bytes");
}

// ---- Displaced bytes ----

TEST(SettleDisplacedBytes, KeepsEveryByteSomewhere) {
  const std::string winner = "winner";
  const std::string base = "base";
  const std::string moved_to = "moved/photo.png";
  const std::string first_there = "moved/photo.conflict-20250303-140509.png";
  // Gone and Winners need no file moved. Kept returns facts about the bytes, at the old path or
  // the new one on a move. Preserved gives the name of a conflict copy.
  enum class Outcome { Gone, Winners, Kept, Preserved };
  struct Case {
    std::string_view name;
    std::optional<std::string> occupant;
    bool link = false;
    std::optional<Digest> base_hash;
    // A second hash that also counts as known bytes, next to `base_hash`. Matching either one
    // gives Kept, so a file that still holds the carried predecessor is not mistaken for an edit.
    std::optional<Digest> second_base;
    bool move = false;
    Outcome want;
  };
  // The second row matches the winner and the base at once, and Winners has to come out, so the
  // winner is compared first. The last row asks for a move, yet a link is set aside as a conflict
  // copy in its own folder, since its target's bytes are not the vault's.
  const Case cases[] = {
      {"no file", std::nullopt, false, digest_of(base), std::nullopt, false, Outcome::Gone},
      {"the winner's bytes, also the base", winner, false, digest_of(winner), std::nullopt, false,
       Outcome::Winners},
      {"the base", base, false, digest_of(base), std::nullopt, false, Outcome::Kept},
      {"the carried predecessor", base, false, digest_of("other"), digest_of(base), false,
       Outcome::Kept},
      {"the base on a move", base, false, digest_of(base), std::nullopt, true, Outcome::Kept},
      {"other bytes", "other bytes", false, digest_of(base), std::nullopt, false,
       Outcome::Preserved},
      {"a link to the base's bytes", base, true, digest_of(base), std::nullopt, true,
       Outcome::Preserved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    fsys::path target;
    if (c.occupant) {
      if (c.link) {
        target = v.put_link(kPath, *c.occupant);
      } else {
        v.put(kPath, *c.occupant);
      }
    }
    // On a move, the new path has an occupant of its own, and the batch
    // names the first copy name there.
    const std::vector<std::string> batch = {std::string(kFirstCopy), first_there};
    if (c.move) v.put(moved_to, "already there");
    auto settled = apply::settle_displaced_bytes(
        *v.db, kVault, v.lock, v.root(), kPath, digest_of(winner), c.base_hash, c.second_base,
        c.move ? std::optional(moved_to) : std::nullopt, batch, fixed_clock);
    ASSERT_TRUE(settled) << settled.error().message();
    switch (c.want) {
      case Outcome::Gone: EXPECT_TRUE(std::holds_alternative<apply::Gone>(*settled)); break;
      case Outcome::Winners: {
        const auto* won = std::get_if<apply::AlreadyTheWinners>(&*settled);
        ASSERT_NE(won, nullptr);
        EXPECT_EQ(won->facts.hash, digest_of(winner));
        EXPECT_EQ(read_file(v.at(kPath)), winner);
        break;
      }
      case Outcome::Kept: {
        const auto* kept = std::get_if<apply::Kept>(&*settled);
        ASSERT_NE(kept, nullptr);
        // Four bytes for "base". The size and hash describe the file that was kept, not the winner
        // that is about to arrive.
        EXPECT_EQ(kept->facts.size, base.size());
        EXPECT_EQ(kept->facts.hash, digest_of(base));
        if (c.move) {
          EXPECT_FALSE(fsys::exists(v.at(kPath)));
          EXPECT_EQ(read_file(v.at(moved_to)), base);
          // The occupant of the new path took a name outside the batch.
          EXPECT_EQ(read_file(v.at("moved/photo.conflict-20250303-140509-1.png")), "already there");
        } else {
          EXPECT_EQ(read_file(v.at(kPath)), base);
        }
        break;
      }
      case Outcome::Preserved: {
        const auto* kept = std::get_if<apply::Preserved>(&*settled);
        ASSERT_NE(kept, nullptr);
        // The first copy name is free on disk but listed in the batch, so the search moves on to
        // the suffixed one. The copy stays in "assets" even when a move was requested.
        EXPECT_EQ(kept->path, "assets/photo.conflict-20250303-140509-1.png");
        EXPECT_FALSE(fsys::exists(fsys::symlink_status(v.at(kPath))));
        if (c.link) {
          EXPECT_TRUE(is_link(v.at(kept->path)));
          EXPECT_EQ(read_file(target), *c.occupant);
          EXPECT_EQ(read_file(v.at(moved_to)), "already there");  // nothing moved there
        } else {
          EXPECT_EQ(read_file(v.at(kept->path)), *c.occupant);
        }
        break;
      }
    }
  }
}

TEST(SettleDisplacedBytes, AFileFrom1969HasNoModifiedTimeAndPrintsSo) {
  Vault v;
  v.put(kPath, "hello");
  // Sets the time to 86,400 seconds, one day, before the epoch. A time below zero is reported as 0
  // milliseconds and not as a negative number.
  v.touch(kPath, -86'400);
  auto settled =
      apply::settle_displaced_bytes(*v.db, kVault, v.lock, v.root(), kPath, digest_of("winner"),
                                    digest_of("hello"), std::nullopt, std::nullopt, {});
  ASSERT_TRUE(settled) << settled.error().message();
  const auto* kept = std::get_if<apply::Kept>(&*settled);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->facts.mtime_ms, 0);
  // Doubled braces are literal ones to the formatter. The digest's bytes are printed as decimal
  // numbers, so the expected text is built from the digest itself.
  EXPECT_EQ(apply::debug_form(*settled),
            fmt::format("Kept(LocalFacts {{ size: 5, mtime_ms: 0, hash: Some([{}]) }})",
                        fmt::join(digest_of("hello"), ", ")));
  EXPECT_EQ(apply::debug_form(apply::DisplacedBytes{apply::Gone{}}), "Gone");
  // Quotes inside the path have to come out escaped, or the printed form could not be told apart
  // from a path that ends early.
  EXPECT_EQ(apply::debug_form(apply::Preserved{"a/\"b\".png"}), R"(Preserved("a/\"b\".png"))");
  EXPECT_EQ(apply::debug_form(apply::LocalFacts{1, 2, std::nullopt}),
            "LocalFacts { size: 1, mtime_ms: 2, hash: None }");
}

// A false answer comes in two kinds. Other bytes, an absent file or a link at the path itself are
// ordinary and stay quiet, while a folder at the path or a link among its parents counts as a
// failed read and logs a warning.
TEST(WitnessBytes, AnswersOnlyForTheExpectedBytes) {
  enum class Setup { File, Absent, Link, Folder, LinkedFolder };
  struct Case {
    std::string_view name;
    Setup setup;
    std::string_view bytes;
    bool want;
    bool warns;
  };
  const Case cases[] = {
      {"the expected bytes", Setup::File, "expected", true, false},
      {"other bytes", Setup::File, "changed", false, false},
      {"no file", Setup::Absent, "", false, false},
      {"a link to the expected bytes", Setup::Link, "expected", false, false},
      {"a folder at the path", Setup::Folder, "", false, true},
      {"a link among the folders", Setup::LinkedFolder, "expected", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    switch (c.setup) {
      case Setup::File: v.put(kPath, c.bytes); break;
      case Setup::Absent: break;
      case Setup::Link: v.put_link(kPath, c.bytes); break;
      case Setup::Folder: fsys::create_directories(v.at(kPath)); break;
      case Setup::LinkedFolder:
        // The file behind the linked folder holds the expected bytes, so following the link would
        // give true. The false answer shows that parent folders are checked too, not just the last
        // name.
        write_file(v.dir / "elsewhere" / "photo.png", c.bytes);
        // This removes an empty folder only, which holds because this case puts nothing in
        // "assets" beforehand. The link can then take its name.
        fsys::remove(v.at("assets"));
        fsys::create_directory_symlink(v.dir / "elsewhere", v.at("assets"));
        break;
    }
    log::CaptureLog log;
    EXPECT_EQ(apply::witness_bytes(kVault, v.lock, v.root(), kPath, digest_of("expected")), c.want);
    const auto warned = log.with_message(
        "could not read an asset to witness its bytes; adopting its reference without the "
        "witness");
    // Checks the quiet cases as well: they must log no such warning. Asserting the count also
    // guards the index below.
    ASSERT_EQ(warned.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(warned[0].field("path"), std::string(kPath));
    }
  }
}

// A 1 GB file (sparse, so it costs no disk) is hashed by the tombstone
// check and the settlement in chunks: the resident set's peak stays far
// below the file's size.
std::int64_t status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The key includes its colon, and one more character is skipped for the separator. For a line
    // such as "VmRSS:" followed by a tab and "5120 kB", parsing starts at position 7, reads 5120
    // and stops at the unit.
    if (line.starts_with(key)) return std::stoll(line.substr(key.size() + 1));
  }
  // Reached when no line has the key, for instance where the status file cannot be opened. The
  // test checks the starting value for this before measuring anything.
  return -1;
}

TEST(StreamedHashing, AGigabyteFileIsHashedInBoundedMemory) {
  Vault v;
  {
    const int fd = ::open(v.at(kPath).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extends the empty file to 2^30 bytes that read back as zeros, so hashing still has to go
    // through the full length.
    ASSERT_EQ(::ftruncate(fd, std::int64_t{1} << 30), 0);
    ::close(fd);
  }
  // The row and the hash passed below both describe "small", which the zeros cannot match. The
  // tombstone is therefore declined after hashing, and the file is still there for the settlement
  // to hash again.
  v.put_row(local_row(id_of(1), kPath, "small"));
  {
    // The block closes the stream, which flushes the write to the kernel before the resident size
    // is read. Without the reset, the peak could date from an earlier test in the same process.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the peak starts again from the present resident set
  }
  const std::int64_t before = status_kib("VmRSS:");
  ASSERT_GT(before, 0);
  auto verdict = project::check_tombstone(v.exhaustion, *v.db, kVault, v.root(), id_of(1), kPath,
                                          digest_of("small"));
  ASSERT_TRUE(verdict) << verdict.error().message();
  EXPECT_EQ(*verdict, project::TombstoneVerdict::DeclinedEdited);
  // With no base hash, the zeros match nothing known and end up as a conflict copy. Reaching that
  // outcome takes a hash of the file, so both callers are measured under one peak.
  auto settled =
      apply::settle_displaced_bytes(*v.db, kVault, v.lock, v.root(), kPath, digest_of("winner"),
                                    std::nullopt, std::nullopt, std::nullopt, {}, fixed_clock);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_TRUE(std::holds_alternative<apply::Preserved>(*settled));
  const std::int64_t peak = status_kib("VmHWM:");
  // The limit is 65,536 KiB, or 64 MiB, a sixteenth of the file's 1,048,576 KiB. Loading the file
  // whole in either call would go far past it.
  EXPECT_LT(peak - before, 64 * 1024) << "peak " << peak << " KiB from " << before << " KiB";
}

// ---- Predicates, classification and status ----

constexpr std::uint64_t kMe = 7;

// Builds the register half of a row. The hash and size come from the text, while `blob` decides
// separately whether uploaded bytes are on offer, so a test can have an entry that names bytes
// nobody can fetch yet.
AssetRegister reg_at(std::string_view path, std::string_view bytes, bool blob,
                     AssetRevision rev = {3, kMe}) {
  AssetRegister reg;
  reg.revision = rev;
  reg.path = std::string(path);
  reg.hash = digest_of(bytes);
  reg.size = static_cast<std::int64_t>(bytes.size());
  if (blob) reg.blob = AssetBlobRef{id_of(9), 100, {}};
  return reg;
}

TEST(AssetPredicates, FollowTheRowsHalves) {
  // Holding its predecessor: the register names newer bytes at the path.
  AssetRow holding = local_row(id_of(1), kPath, "old");
  holding.reg = reg_at(kPath, "new", true);
  holding.held_hash = digest_of("old");
  // Counter 2 is behind the register's 3: the file was settled at the earlier revision and the
  // newer bytes are still to come.
  holding.materialized = AssetRevision{2, kMe};
  EXPECT_TRUE(lane::is_holding(holding));
  EXPECT_TRUE(lane::wants_fetch(holding));
  // The file differs from the register, but its hash equals the held one, so the difference is not
  // a local edit. The last block of this test has the same mismatch without a held hash, and there
  // a write is owed.
  EXPECT_FALSE(lane::owes_register_write(holding));
  ASSERT_TRUE(lane::fetch_target(holding));
  EXPECT_EQ(lane::fetch_target(holding)->kind, lane::FetchTarget::Kind::Current);

  // Its own entry without a blob, the file matching, materialised there.
  AssetRow own = local_row(id_of(1), kPath, "mine");
  own.reg = reg_at(kPath, "mine", false);
  own.materialized = own.reg->revision;
  EXPECT_FALSE(lane::owes_publish(own, kMe));
  // Publishing is owed once the entry is no longer marked materialised at its own revision. The
  // next check keeps the row and changes only the actor: the revision was written by 7, so device
  // 8 owes nothing for it.
  own.materialized.reset();
  EXPECT_TRUE(lane::owes_publish(own, kMe));
  EXPECT_FALSE(lane::owes_publish(own, kMe + 1));
  EXPECT_FALSE(lane::owes_register_write(own));

  // No file yet, the revision without bytes: the kept slot is fetched.
  AssetRow kept;
  kept.asset = id_of(1);
  kept.path = std::string(kPath);
  kept.reg = reg_at(kPath, "new", false);
  // The current revision has no blob, so the older one in the kept slot is the only thing to
  // fetch. The target has to carry that slot's revision {2, 1} and not the register's {3, 7}, or
  // the bytes would be recorded under the wrong revision.
  kept.reg->kept = AssetKeptSlot{{2, 1}, AssetBlobRef{id_of(8), 50, {}}};
  ASSERT_TRUE(lane::fetch_target(kept));
  EXPECT_EQ(lane::fetch_target(kept)->kind, lane::FetchTarget::Kind::Kept);
  EXPECT_EQ(lane::fetch_target(kept)->revision, (AssetRevision{2, 1}));

  // A file edited here against the register: a register write is owed.
  AssetRow edited = local_row(id_of(1), kPath, "edited");
  edited.reg = reg_at(kPath, "registered", true);
  EXPECT_TRUE(lane::owes_register_write(edited));
  // The register has a blob ready, yet nothing is fetched: the local edit has to be registered
  // first, and fetching would put older bytes over it.
  EXPECT_FALSE(lane::fetch_target(edited));
}

TEST(AssetStatus, ClassAndEntryPerRow) {
  using lane::AssetClass;
  using lane::AssetState;
  struct Case {
    std::string_view name;
    AssetRow row;
    db::AssetSets sets;
    bool in_flight;
    AssetClass want_class;
    AssetState want_state;
    // Empty means that the field is not checked for this row, not that it must be missing from the
    // entry. The size below works the same way.
    std::optional<bool> restorable, deletable, held;
    std::optional<std::uint64_t> size;
  };
  // The baseline sets: asset 1 owns the path, this device is actor 7, and there are no intents or
  // covered uploads. The variants further down copy it and change one thing each.
  db::AssetSets owned;
  owned.owners[std::string(kPath)] = id_of(1);
  owned.device_actor = kMe;

  AssetRow too_long = local_row(id_of(1), kPath, "bytes");
  too_long.cause = AssetCause::PathTooLong;
  // Whatever its register says, nothing is owed for it.
  AssetRow too_long_registered = too_long;
  too_long_registered.reg = reg_at(kPath, "other", true);

  AssetRow removed;  // deleted here after it was materialised
  removed.asset = id_of(1);
  removed.path = std::string(kPath);
  removed.reg = reg_at(kPath, "bytes", true);
  // Being materialised at the register's revision while having no local half is what reads as
  // removed here. The next row clears just this mark and becomes a fetch that has not happened
  // yet.
  removed.materialized = removed.reg->revision;
  AssetRow pending = removed;
  pending.materialized.reset();

  // The old text is 12 bytes and the new one 3. The entry is expected to show 12, the size of the
  // file on disk, not the size the register promises.
  AssetRow holding = local_row(id_of(1), kPath, "old and long");
  holding.reg = reg_at(kPath, "new", true);
  holding.held_hash = digest_of("old and long");
  holding.materialized = AssetRevision{2, kMe};

  AssetRow committing;  // uploaded in full, the file since gone, no blob yet
  committing.asset = id_of(1);
  committing.path = std::string(kPath);
  committing.reg = reg_at(kPath, "bytes", false);
  db::AssetSets covered = owned;
  // Marks the asset's upload as fully received for the current revision. That still makes it an
  // upload row although the local file is gone, because the register has no blob until the upload
  // is committed.
  covered.covered_current.insert(id_of(1));

  AssetRow quota;
  quota.asset = id_of(1);
  quota.path = std::string(kPath);
  quota.reg = reg_at(kPath, "bytes", true);
  quota.materialized = quota.reg->revision;
  // Apart from the cause, this row is the same as the removed one, so the cause alone turns
  // Removed into Failed. A transfer in flight hides it in turn and shows Transferring.
  quota.cause = AssetCause::Quota;

  db::AssetSets elsewhere = owned;
  elsewhere.owners[std::string(kPath)] = id_of(2);
  db::AssetSets intended = owned;
  intended.intent_assets.insert(id_of(1));

  const Case cases[] = {
      {"path too long", too_long, owned, false, AssetClass::Nothing, AssetState::LocalOnly, false,
       false, false, 5},
      {"path too long, registered", too_long_registered, owned, false, AssetClass::Nothing,
       AssetState::LocalOnly, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"removed here", removed, owned, false, AssetClass::Nothing, AssetState::Removed, true, true,
       false, std::nullopt},
      {"never fetched", pending, owned, false, AssetClass::Fetch, AssetState::Pending, false, true,
       false, std::nullopt},
      {"never fetched, path owned by another", pending, elsewhere, false, AssetClass::Nothing,
       AssetState::Pending, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"never fetched, a delete intent", pending, intended, false, AssetClass::Nothing,
       AssetState::Pending, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"holding", holding, owned, false, AssetClass::Fetch, AssetState::Loaded, false, true, true,
       12},
      {"covered, file gone, no blob", committing, covered, false, AssetClass::Upload,
       AssetState::Pending, std::nullopt, std::nullopt, std::nullopt, 5},
      {"in flight with a quota refusal", quota, owned, true, AssetClass::Nothing,
       AssetState::Transferring, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"a quota refusal", quota, owned, false, AssetClass::Nothing, AssetState::Failed, true,
       std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Classification looks at the sets, the status entry does not: it gets the class as an
    // argument. The two calls have to use the same row, or the "owed up" flag would describe
    // another asset.
    const AssetClass got = lane::classify_asset_row(c.sets, c.row);
    EXPECT_EQ(got, c.want_class);
    const auto entry = lane::asset_status_entry(c.row, c.in_flight, got);
    EXPECT_EQ(entry.state, c.want_state) << lane::asset_state_text(entry.state);
    EXPECT_EQ(entry.owed_up, got == AssetClass::Upload);
    if (c.restorable) {
      EXPECT_EQ(entry.restorable, *c.restorable);
    }
    if (c.deletable) {
      EXPECT_EQ(entry.deletable, *c.deletable);
    }
    if (c.held) {
      EXPECT_EQ(entry.held, *c.held);
    }
    if (c.size) {
      EXPECT_EQ(entry.size_bytes, *c.size);
    }
  }
}

TEST(AssetStatus, OneEntryAsJson) {
  // The id repeats one byte, 0xab, sixteen times, which gives the 32 hex digits expected below.
  AssetRow row = local_row(id_of(0xab), "a/b.png", "12345");
  row.cause = AssetCause::TooLarge;
  const auto entry = lane::asset_status_entry(row, false, lane::AssetClass::Nothing);
  // Compares the whole text, so key order and the spelling of state and cause are fixed along with
  // the values. Renaming a key or reordering the fields breaks this test.
  EXPECT_EQ(lane::write_asset_status(entry).dump(),
            R"({"path":"a/b.png","asset_id":"abababababababababababababababab","state":)"
            R"("local-only","cause":"too-large","size_bytes":5,"cap_bytes":26214400,)"
            R"("restorable":false,"deletable":false,"owed_up":false,"bytes_local":true,)"
            R"("held":false})");
  AssetRow plain = local_row(id_of(1), "c.png", "x");
  // The class is passed in directly and not worked out from the row, which shows that the flag
  // depends on the argument. Without a cause, the field is a JSON null and not an empty string.
  const auto owed = lane::asset_status_entry(plain, false, lane::AssetClass::Upload);
  EXPECT_TRUE(owed.owed_up);
  EXPECT_EQ(lane::write_asset_status(owed)["cause"], nullptr);
}

TEST(ProbeLocalFile, ReportsWhatTheDiskHolds) {
  Vault v;
  const Digest h = digest_of("x");
  // A missing file is a successful answer with no value. The link and the escaping path at the end
  // are errors instead, so callers can tell "nothing there" from "refused to look".
  auto none = lane::probe_local_file(v.root(), kPath, h);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);

  v.put(kPath, "12345");
  // Sets 1,000 seconds plus 500,000,000 nanoseconds, which is 1,000.5 seconds and comes back as
  // 1,000,500 milliseconds.
  v.touch(kPath, 1'000, 500'000'000);
  auto found = lane::probe_local_file(v.root(), kPath, h);
  ASSERT_TRUE(found) << found.error().message();
  // The hash returned is the one passed in: it belongs to "x" while the file holds "12345". The
  // probe reports size and time without hashing, so the caller is answerable for the hash it
  // supplies.
  EXPECT_EQ(*found, (AssetLocal{5, 1'000'500, h}));

  v.put_link("assets/linked.png", "bytes");
  EXPECT_FALSE(lane::probe_local_file(v.root(), "assets/linked.png", std::nullopt));
  // A path that climbs out of the vault is refused even though no such file was created, so it
  // does not count as merely absent.
  EXPECT_FALSE(lane::probe_local_file(v.root(), "../escape.png", std::nullopt));
}

TEST(UploadCovered, OnlyAtExactlyTheRegistersRevision) {
  Vault v;
  AssetRow row = local_row(id_of(1), kPath, "bytes");
  // The row has no register yet, so there is no revision to compare with. The answer is a plain
  // false and not an error.
  auto unregistered = lane::upload_covered(*v.db, kVault, row);
  ASSERT_TRUE(unregistered);
  EXPECT_FALSE(*unregistered);
  row.reg = reg_at(kPath, "bytes", false, {4, kMe});
  v.put_row(row);
  // Replaces the stored session on each call so that a single row exists when the query runs. The
  // lengths are fixed at 5 of 5 bytes sent, which leaves the revision counter and the covered flag
  // as the only things that vary.
  const auto session = [&](std::uint64_t counter, int covered) {
    auto done = v.db->with_conn_write(kVault, [&](sqlstore::Connection& conn) {
      return db::rows::run(conn, "DELETE FROM sync_asset_sessions", {});
    });
    ASSERT_TRUE(done);
    auto put = v.db->with_conn_write(kVault, [&](sqlstore::Connection& conn) {
      return db::rows::run(
          conn,
          "INSERT INTO sync_asset_sessions (asset, rev_counter, rev_actor, token, nonce, sha256, "
          "total_len, plain_hash, sent, covered) VALUES (?1, ?2, ?3, 't', zeroblob(24), "
          "zeroblob(32), 5, zeroblob(32), 5, ?4)",
          {std::span<const std::uint8_t>(row.asset), static_cast<std::int64_t>(counter),
           static_cast<std::int64_t>(kMe), static_cast<std::int64_t>(covered)});
    });
    ASSERT_TRUE(put) << put.error().message();
  };
  struct Case {
    std::uint64_t counter;
    int covered;
    bool want;
  };
  // The register is at revision 4. A covered session there counts; one with all its bytes sent but
  // the flag unset does not, and neither does a covered one for revision 3, whose bytes belong to
  // an older entry.
  for (const Case& c : {Case{4, 1, true}, Case{4, 0, false}, Case{3, 1, false}}) {
    SCOPED_TRACE(fmt::format("revision {} covered {}", c.counter, c.covered));
    session(c.counter, c.covered);
    auto got = lane::upload_covered(*v.db, kVault, row);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::drive::assets
