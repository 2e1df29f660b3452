// The asset plane of the sync store: rows (round trip, decoding faults,
// owners, orders, the refused tally and the register's path limit), delete
// intents, upload sessions, the asset cursor and the classification sets.

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;

// As a signed 64-bit integer this is -1, which is how the counter is written in the SQL text and
// query results below.
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

// An ASSERT returns from the function it stands in, so a failing statement marks the test as
// failed and leaves this helper, while the calling test runs on.
void sql(SyncDb& db, std::string_view text) {
  auto r = exec(db, text);
  ASSERT_TRUE(r) << text << ": " << r.error().message();
}

// With one byte repeated throughout, ids compare in the order of `b`, so asset(2) sorts before
// asset(3).
AssetId asset(std::uint8_t b) {
  AssetId id{};
  id.fill(b);
  return id;
}

// The asset's id as an SQL blob literal.
std::string lit(const AssetId& id) {
  // Two hex digits per byte with the leading zero kept: asset(1) gives x'0101...', and dropping
  // the zeros would give a blob of half the length.
  std::string out = "x'";
  for (auto b : id) out += fmt::format("{:02x}", b);
  return out + "'";
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t b) {
  std::array<std::uint8_t, N> out{};
  out.fill(b);
  return out;
}

// A row with every half and every optional part present.
AssetRow full_row() {
  AssetRow row;
  row.asset = asset(1);
  row.path = "assets/a.png";
  // The counter is above the signed maximum, so the round trip also covers the conversion to the
  // column's signed type and back. The blob and the kept slot get different fill bytes and
  // lengths, so a mix-up between their columns would show in the comparison.
  row.reg = AssetRegister{{kTop, 9},
                          "assets/a.png",
                          filled<32>(2),
                          1234,
                          false,
                          AssetBlobRef{filled<16>(3), 1300, filled<24>(4)},
                          AssetKeptSlot{{5, 6}, AssetBlobRef{filled<16>(7), 900, filled<24>(8)}}};
  row.local = AssetLocal{1234, 1'700'000'000'000, filled<32>(2)};
  row.materialized = AssetRevision{5, 6};
  row.restore = true;
  row.cause = AssetCause::TransferFailed;
  row.held_hash = filled<32>(9);
  return row;
}

// A row of `path` with only a register half at `revision`.
AssetRow registered(std::uint8_t id, std::string path, AssetRevision revision,
                    bool tombstone = false) {
  // The row has no local half, blob, kept slot or cause. Its hash is filled with the id, so rows
  // of different ids differ in content too.
  AssetRow row;
  row.asset = asset(id);
  row.path = path;
  // `path` is moved from here, so the copy into row.path has to come first; the other way round,
  // the row's own path would be left unspecified.
  row.reg = AssetRegister{revision, std::move(path), filled<32>(id), 10, tombstone, {}, {}};
  return row;
}

TEST(SyncAssetRows, AFullRowRoundTrips) {
  Fixture f;
  const AssetRow row = full_row();
  ASSERT_TRUE(f.db->put_asset("v1", row));
  auto back = f.db->asset_row("v1", row.asset);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, row);
  auto all = f.db->asset_rows("v1");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, std::vector<AssetRow>{row});
  // 2^64 - 1 keeps its bits in the signed column.
  EXPECT_EQ(query(*f.db, "v1", "SELECT rev_counter, cause, restore FROM sync_assets"),
            "-1|transfer-failed|1\n");
  // ... and stays the highest counter in identity order.
  EXPECT_GT(row.identity_key(), registered(1, "x", {1, 9}).identity_key());

  // A missing row is a success holding an empty optional, not an error, which is why the two
  // levels are checked one after the other.
  auto none = f.db->asset_row("v1", asset(2));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The first write fills every half and the second, under the same asset id, has nothing but a
// path. A write that merged the two, or skipped absent parts, would leave values of the first row
// behind.
TEST(SyncAssetRows, AWriteReplacesEveryColumn) {
  Fixture f;
  ASSERT_TRUE(f.db->put_asset("v1", full_row()));
  AssetRow bare;
  bare.asset = asset(1);
  bare.path = "assets/b.png";
  ASSERT_TRUE(f.db->put_asset("v1", bare));
  // ifnull turns NULL into N, so a leftover value stands out in the one-line result. The flags
  // tombstone and restore go back to 0 instead of NULL.
  EXPECT_EQ(query(*f.db, "v1",
                  "SELECT path, ifnull(rev_counter, 'N'), ifnull(rev_actor, 'N'), "
                  "ifnull(reg_path, 'N'), ifnull(reg_hash, 'N'), ifnull(reg_size, 'N'), tombstone, "
                  "ifnull(blob_seal, 'N'), ifnull(blob_total_len, 'N'), ifnull(blob_nonce, 'N'), "
                  "ifnull(local_size, 'N'), ifnull(mat_counter, 'N'), restore, "
                  "ifnull(cause, 'N'), ifnull(held_hash, 'N'), ifnull(kept_counter, 'N'), "
                  "ifnull(kept_seal, 'N'), ifnull(kept_nonce, 'N') FROM sync_assets"),
            "assets/b.png|N|N|N|N|N|0|N|N|N|N|N|0|N|N|N|N|N\n");
  auto back = f.db->asset_row("v1", asset(1));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, bare);
}

// Columns of a valid stored row, as SQL literals, each case overriding some.
std::map<std::string, std::string> valid_columns() {
  // 64 hex digits make 32 bytes of 0xAA, the value a test below expects of the local hash.
  const std::string h32 = "x'" + std::string(64, 'A') + "'";
  // The blobs have the lengths that decode: 16 bytes for the id and the seals, 32 for the hashes,
  // 24 for the nonces. `restore` is not listed, so an insert leaves it to the column's default.
  return {
      {"asset", "x'" + std::string(32, '1') + "'"},
      {"path", "'a.png'"},
      {"rev_counter", "3"},
      {"rev_actor", "4"},
      {"reg_path", "'a.png'"},
      {"reg_hash", h32},
      {"reg_size", "10"},
      {"tombstone", "0"},
      {"blob_seal", "x'" + std::string(32, 'B') + "'"},
      {"blob_total_len", "20"},
      {"blob_nonce", "x'" + std::string(48, 'C') + "'"},
      {"local_size", "10"},
      {"local_mtime_ms", "99"},
      {"local_hash", h32},
      {"held_hash", h32},
      {"kept_counter", "1"},
      {"kept_actor", "4"},
      {"kept_seal", "x'" + std::string(32, 'D') + "'"},
      {"kept_total_len", "20"},
      {"kept_nonce", "x'" + std::string(48, 'E') + "'"},
      {"cause", "'quota'"},
  };
}

// Values are pasted in as SQL text, so a string must bring its own quotes, and a bare NULL sets
// the column to NULL. Both lists come from one pass over the map, which keeps each value lined up
// with its name.
void insert_columns(SyncDb& db, const std::map<std::string, std::string>& columns) {
  std::string names, values;
  for (const auto& [name, value] : columns) {
    names += (names.empty() ? "" : ", ") + name;
    values += (values.empty() ? "" : ", ") + value;
  }
  sql(db, "INSERT INTO sync_assets (" + names + ") VALUES (" + values + ")");
}

// `n` counts bytes, not digits: bytes_of(31) writes 62 digits, one byte short of a hash, and
// bytes_of(24, '4') is 24 bytes of 0x44.
std::string bytes_of(int n, char digit = 'F') { return "x'" + std::string(2 * n, digit) + "'"; }

// A case with two wrong lengths that expects an error picks columns whose messages differ, so the
// message tells which one was decoded first. Taken together the cases fix the order: register
// hash, blob seal and nonce, kept nonce, local hash, asset id, held hash. Changing the decoder's
// order changes which fault is reported.
TEST(SyncAssetRows, DecodeFaultsReportTheFirstInOrder) {
  const struct {
    const char* name;
    std::map<std::string, std::string> changes;
    std::string error;  // empty: decodes
  } cases[] = {
      {"hash before nonce",
       {{"reg_hash", bytes_of(31)}, {"blob_nonce", bytes_of(23)}},
       "sync error: corrupt asset hash in sync.db"},
      {"the nonce alone",
       {{"blob_nonce", bytes_of(23)}},
       "sync error: corrupt asset nonce in sync.db"},
      {"blob seal before its nonce",
       {{"blob_seal", bytes_of(15)}, {"blob_nonce", bytes_of(23)}},
       "sync error: corrupt asset seal in sync.db"},
      {"kept seal", {{"kept_seal", bytes_of(17)}}, "sync error: corrupt asset seal in sync.db"},
      {"kept nonce before the local hash",
       {{"kept_nonce", bytes_of(25)}, {"local_hash", bytes_of(31)}},
       "sync error: corrupt asset nonce in sync.db"},
      {"local hash before the asset id",
       {{"local_hash", bytes_of(31)}, {"asset", bytes_of(15)}},
       "sync error: corrupt asset hash in sync.db"},
      {"asset id before the held hash",
       {{"asset", bytes_of(15)}, {"held_hash", bytes_of(31)}},
       "sync error: corrupt asset id in sync.db"},
      {"held hash", {{"held_hash", bytes_of(33)}}, "sync error: corrupt asset hash in sync.db"},
      // Parts that are absent are never looked at.
      {"no register half",
       {{"reg_size", "NULL"},
        {"reg_hash", bytes_of(3)},
        {"blob_seal", bytes_of(1)},
        {"kept_nonce", bytes_of(1)}},
       ""},
      {"no blob", {{"blob_total_len", "NULL"}, {"blob_seal", bytes_of(1)}}, ""},
      {"no kept slot", {{"kept_actor", "NULL"}, {"kept_nonce", bytes_of(1)}}, ""},
      {"no local half", {{"local_mtime_ms", "NULL"}, {"local_hash", bytes_of(1)}}, ""},
      {"a column of another type",
       {{"tombstone", "'no'"}},
       "io error: Invalid column type Text at index: 7, name: tombstone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A sound row beside the damaged one: the whole read still fails.
    ASSERT_TRUE(f.db->put_asset("v1", full_row()));
    // A fresh copy for each case, so the overrides of one do not leak into the next.
    auto columns = valid_columns();
    for (const auto& [name, value] : c.changes) columns[name] = value;
    insert_columns(*f.db, columns);
    auto rows = f.db->asset_rows("v1");
    // The sound row lies at assets/a.png, so the damaged one is the row at a.png. The lookup by
    // path must decode it and report the same fault as the full read.
    auto owner = f.db->live_asset_at_path("v1", "a.png");
    if (!c.error.empty()) {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().message(), c.error);
      ASSERT_FALSE(owner);
      EXPECT_EQ(owner.error().message(), c.error);
      // Neither result holds a value here, so the size check below must not be reached.
      continue;
    }
    ASSERT_TRUE(rows) << rows.error().message();
    // Both rows come back: the inserted id is 16 bytes of 0x11, so it does not replace the sound
    // row of asset(1).
    ASSERT_EQ(rows->size(), 2u);
  }
}

// One NULL in a deciding column drops the whole part, whatever its other columns hold. The second
// half of the test shows that those columns were kept in the table all along.
TEST(SyncAssetRows, WhatAbsentColumnsLeaveOut) {
  Fixture f;
  auto columns = valid_columns();
  // The register goes missing although its revision, path, hash and blob columns are still filled.
  columns["reg_size"] = "NULL";
  columns["tombstone"] = "1";
  columns["kept_actor"] = "NULL";
  insert_columns(*f.db, columns);
  auto rows = f.db->asset_rows("v1");
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_FALSE((*rows)[0].reg);
  ASSERT_TRUE((*rows)[0].local);
  EXPECT_EQ((*rows)[0].local->hash, filled<32>(0xAA));

  // Filling in reg_size alone brings back the register with the tombstone and blob stored earlier.
  // The kept slot stays absent because kept_actor is still NULL.
  sql(*f.db, "UPDATE sync_assets SET reg_size = 10");
  rows = f.db->asset_rows("v1");
  ASSERT_TRUE(rows && rows->size() == 1);
  ASSERT_TRUE((*rows)[0].reg);
  EXPECT_TRUE((*rows)[0].reg->tombstone);
  EXPECT_TRUE((*rows)[0].reg->blob);
  EXPECT_FALSE((*rows)[0].reg->kept);
}

// Labels match exactly: a capital letter or a trailing space makes them unknown. An unknown label
// is no decoding fault, so the rest of the row is still readable.
TEST(SyncAssetRows, AnUnknownCauseReadsAsNoneAndIsNotWrittenBack) {
  const std::pair<const char*, std::optional<AssetCause>> labels[] = {
      {"'too-large'", AssetCause::TooLarge},
      {"'path-too-long'", AssetCause::PathTooLong},
      {"'quota'", AssetCause::Quota},
      {"'transfer-failed'", AssetCause::TransferFailed},
      {"'Quota'", std::nullopt},
      {"'quota '", std::nullopt},
      {"NULL", std::nullopt},
  };
  for (const auto& [label, cause] : labels) {
    SCOPED_TRACE(label);
    Fixture f;
    auto columns = valid_columns();
    columns["cause"] = label;
    insert_columns(*f.db, columns);
    auto rows = f.db->asset_rows("v1");
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ((*rows)[0].cause, cause);
    // The row is written back just as it was read. Since 'Quota' was read as no cause, the column
    // holds NULL afterwards and the old text is gone.
    ASSERT_TRUE(f.db->put_asset("v1", (*rows)[0]));
    EXPECT_EQ(query(*f.db, "v1", "SELECT ifnull(cause, 'NULL') FROM sync_assets"),
              (cause ? std::string(asset_cause_label(*cause)) : "NULL") + "\n");
  }
}

// Among the live rows of a path the highest revision owns it, then the greater asset bytes, and a
// row without a register ranks below any with one, even one at {0, 0}. A tombstone counts as live
// while its local half has a hash.
TEST(SyncAssetRows, TheOwnerOfAPath) {
  AssetRow no_register;
  no_register.asset = asset(9);
  no_register.path = "p.png";
  // Revision 99 is above that of the live row it meets below, so if tombstones are filtered
  // wrongly, the wrong owner is returned.
  AssetRow dead = registered(8, "p.png", {99, 1}, true);
  dead.local = AssetLocal{10, 20, std::nullopt};  // selected by the query, not live
  AssetRow dead_kept = dead;
  dead_kept.local->hash = filled<32>(1);  // a hash keeps it live
  const struct {
    const char* name;
    std::vector<AssetRow> rows;
    std::optional<AssetId> owner;
  } cases[] = {
      {"the higher revision",
       {registered(1, "p.png", {5, 9}), registered(2, "p.png", {6, 1})},
       asset(2)},
      {"equal revisions: the greater asset bytes",
       {registered(3, "p.png", {5, 9}), registered(2, "p.png", {5, 9})},
       asset(3)},
      {"a register beats none", {no_register, registered(1, "p.png", {0, 0})}, asset(1)},
      {"a tombstone without a hashed file is nobody", {dead}, std::nullopt},
      {"a tombstone over a hashed file still owns",
       {dead_kept, registered(1, "p.png", {5, 9})},
       asset(8)},
      {"another path's row", {registered(1, "q.png", {5, 9})}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const AssetRow& row : c.rows) ASSERT_TRUE(f.db->put_asset("v1", row));
    auto owner = f.db->live_asset_at_path("v1", "p.png");
    ASSERT_TRUE(owner) << owner.error().message();
    // The transform keeps an empty optional empty, so a path without an owner compares equal to
    // nullopt and a found row is reduced to its id.
    EXPECT_EQ(owner->transform([](const AssetRow& r) { return r.asset; }), c.owner);
  }
}

// Rows sort by path bytes first and by claim to the path second, so the first row of each path is
// its owner if it has one.
TEST(SyncAssetRows, PathOrderPutsTheOwnerFirst) {
  // Without a hashed local file this tombstone is not live, so it must sort after the live rows of
  // a.png in spite of its revision 50.
  AssetRow dead = registered(7, "a.png", {50, 1}, true);
  std::vector<AssetRow> rows = {registered(1, "b.png", {1, 1}), dead,
                                registered(2, "a.png", {3, 1}), registered(3, "a.png", {4, 1}),
                                registered(4, "B.png", {1, 1}), registered(5, "a.pn", {1, 1})};
  std::sort(rows.begin(), rows.end(), AssetRow::path_before);
  std::vector<AssetId> order;
  for (const auto& r : rows) order.push_back(r.asset);
  // B.png comes first because capitals precede small letters in byte order, and a.pn precedes
  // a.png as its prefix. Within a.png, counter 4 (asset 3) comes before 3 (asset 2), then the
  // tombstone (asset 7).
  EXPECT_EQ(order,
            (std::vector<AssetId>{asset(4), asset(5), asset(3), asset(2), asset(7), asset(1)}));
}

TEST(SyncAssetRows, RefusedCountAddsTooLargeAndTooLong) {
  Fixture f;
  auto none = f.db->refused_asset_count("v1");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  // Quota and failed transfers are in the table but must not be counted, so the expected tally is
  // 2 + 3 = 5 out of ten rows with a cause.
  const std::pair<AssetCause, int> causes[] = {{AssetCause::TooLarge, 2},
                                               {AssetCause::PathTooLong, 3},
                                               {AssetCause::Quota, 4},
                                               {AssetCause::TransferFailed, 1}};
  std::uint8_t id = 1;
  for (auto [cause, n] : causes) {
    for (int i = 0; i < n; ++i) {
      // Each row needs an id of its own, because a repeated id would replace the earlier row and
      // lower the count. Sharing one path is harmless here.
      AssetRow row = registered(id++, "x.png", {1, 1});
      row.cause = cause;
      ASSERT_TRUE(f.db->put_asset("v1", row));
    }
  }
  // A label no cause has is not counted.
  AssetRow unknown = registered(id, "x.png", {1, 1});
  ASSERT_TRUE(f.db->put_asset("v1", unknown));
  // The label is set through SQL because AssetCause has no value that would write it. It differs
  // from the counted 'too-large' in case alone.
  sql(*f.db, "UPDATE sync_assets SET cause = 'Too-Large' WHERE asset = " + lit(unknown.asset));
  auto count = f.db->refused_asset_count("v1");
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 5u);
}

// The cases fit a budget of 955 bytes shared by the path and the size, the size taking one byte
// per started 7 bits. 954 bytes leave one byte, enough for 127 but not for 128. The largest size
// takes ten, so 945 is the longest path that fits at any size, and 955 fails even at size 0.
TEST(SyncAssetRows, RegisterPathLimit) {
  const struct {
    std::size_t path_bytes;
    std::uint64_t size;
    bool fits;
  } cases[] = {
      {954, 100, true}, {954, 127, true},  {954, 128, false},  {954, 200, false}, {955, 0, false},
      {945, 0, true},   {945, kTop, true}, {946, kTop, false}, {0, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assets::path_within_register_limit(std::string(c.path_bytes, 'p'), c.size), c.fits)
        << c.path_bytes << " bytes at size " << c.size;
  }
}

TEST(SyncAssetRows, PutAssetsIsAllOrNothing) {
  Fixture f;
  // Nothing to write: the store is not even created.
  ASSERT_TRUE(f.db->put_assets("v1", {}));
  EXPECT_FALSE(std::filesystem::exists(f.store()));

  const AssetRow before = registered(1, "a.png", {1, 1});
  ASSERT_TRUE(f.db->put_asset("v1", before));
  // RAISE(ABORT) undoes the failing statement but leaves the transaction around it open, so the
  // row written before it disappears only if put_assets rolls back. A temp trigger belongs to the
  // connection that made it, so this relies on the handle using the same connection for the batch.
  sql(*f.db,
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.sync_assets "
      "WHEN NEW.path = 'refused.png' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // This replaces the stored row of asset 1 and comes before the refused row, so a partial write
  // would show up as moved.png.
  const AssetRow first = registered(1, "moved.png", {2, 1});
  const AssetRow second = registered(2, "refused.png", {1, 1});
  const AssetRow third = registered(3, "c.png", {1, 1});
  // The batch holds pointers, so the three rows must outlive both calls that use it.
  const std::vector<const AssetRow*> batch = {&first, &second, &third};
  auto r = f.db->put_assets("v1", batch);
  ASSERT_FALSE(r);
  auto rows = f.db->asset_rows("v1");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, std::vector<AssetRow>{before});

  // The same batch now goes through on the same connection, which shows that the refused attempt
  // left it fit for further writes.
  sql(*f.db, "DROP TRIGGER refuse");
  ASSERT_TRUE(f.db->put_assets("v1", batch));
  rows = f.db->asset_rows("v1");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<AssetRow>{first, second, third}));
}

TEST(SyncAssetIntents, TheForeignKeyAndItsCascade) {
  Fixture f;
  // No asset row exists yet, so the foreign key refuses the intent; callers have to store the
  // asset first.
  auto orphan = f.db->put_asset_intent("v1", "a.png", asset(1));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "io error: FOREIGN KEY constraint failed");
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM sync_asset_intents"), "0\n");

  for (std::uint8_t id : {1, 2}) ASSERT_TRUE(f.db->put_asset("v1", registered(id, "x", {1, 1})));
  ASSERT_TRUE(f.db->put_asset_intent("v1", "a.png", asset(1)));
  ASSERT_TRUE(f.db->put_asset_intent("v1", "old/a.png", asset(1)));
  ASSERT_TRUE(f.db->put_asset_intent("v1", "b.png", asset(2)));
  // Deleting the asset takes both of its intents along, a.png and old/a.png, with no call that
  // names them. The intent of asset 2 stays.
  sql(*f.db, "DELETE FROM sync_assets WHERE asset = " + lit(asset(1)));
  auto left = f.db->asset_intents("v1");
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_EQ(*left, (std::vector<AssetIntent>{{"b.png", asset(2), false}}));
}

TEST(SyncAssetIntents, RecordTrashAndClear) {
  Fixture f;
  for (std::uint8_t id : {1, 2, 3}) {
    ASSERT_TRUE(f.db->put_asset("v1", registered(id, "x", {1, 1})));
  }
  ASSERT_TRUE(f.db->put_asset_intent("v1", "a.png", asset(1)));
  // Trashing sets a flag and keeps the row, so the path is still occupied when the next intent is
  // recorded at it.
  ASSERT_TRUE(f.db->trash_asset_intent("v1", "a.png"));
  // A new intent at a trashed path names the new asset, untrashed.
  ASSERT_TRUE(f.db->put_asset_intent("v1", "a.png", asset(2)));
  ASSERT_TRUE(f.db->put_asset_intent("v1", "B.png", asset(3)));
  ASSERT_TRUE(f.db->put_asset_intent("v1", "c.png", asset(3)));
  ASSERT_TRUE(f.db->trash_asset_intent("v1", "c.png"));
  // Trashing a path without an intent succeeds and creates none: the list below has no
  // missing.png.
  ASSERT_TRUE(f.db->trash_asset_intent("v1", "missing.png"));
  auto intents = f.db->asset_intents("v1");
  ASSERT_TRUE(intents);
  // Intents come back in byte order of their paths, which puts B.png before a.png although it was
  // recorded later.
  EXPECT_EQ(*intents, (std::vector<AssetIntent>{{"B.png", asset(3), false},
                                                {"a.png", asset(2), false},
                                                {"c.png", asset(3), true}}));

  // Deletion by asset removes both intents of asset 3, the trashed c.png as well as the untrashed
  // B.png.
  ASSERT_TRUE(f.db->delete_asset_intents_of("v1", asset(3)));
  ASSERT_TRUE(f.db->delete_asset_intent("v1", "missing.png"));
  intents = f.db->asset_intents("v1");
  ASSERT_TRUE(intents);
  EXPECT_EQ(*intents, (std::vector<AssetIntent>{{"a.png", asset(2), false}}));
  ASSERT_TRUE(f.db->delete_asset_intent("v1", "a.png"));
  intents = f.db->asset_intents("v1");
  ASSERT_TRUE(intents);
  EXPECT_TRUE(intents->empty());
}

TEST(SyncAssetIntents, StoredValuesAsRead) {
  Fixture f;
  ASSERT_TRUE(f.db->put_asset("v1", registered(1, "x", {1, 1})));
  ASSERT_TRUE(f.db->put_asset_intent("v1", "a.png", asset(1)));
  // A stored 2 still reads as trashed, so the flag is not compared with 1.
  sql(*f.db, "UPDATE sync_asset_intents SET trashed = 2");
  auto intents = f.db->asset_intents("v1");
  ASSERT_TRUE(intents && intents->size() == 1);
  EXPECT_TRUE((*intents)[0].trashed);

  // Foreign keys off for a moment, as a damaged store would have it.
  sql(*f.db,
      "PRAGMA foreign_keys = OFF; INSERT INTO sync_asset_intents (path, asset) VALUES ('b.png', "
      "x'" +
          std::string(30, '1') + "'); PRAGMA foreign_keys = ON");
  // 30 digits make an id of 15 bytes, one too short. The sound intent at a.png does not save the
  // read: the whole list fails.
  auto bad = f.db->asset_intents("v1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "sync error: corrupt asset id in sync.db");
}

// `values` supplies the nine columns after the asset, as SQL literals in the order of the column
// list. Unlike an intent, a session needs no asset row, so the tests insert sessions on their own.
void insert_session(SyncDb& db, std::uint8_t id, std::string_view values) {
  sql(db, fmt::format("INSERT INTO sync_asset_sessions (asset, rev_counter, rev_actor, token, "
                      "nonce, sha256, total_len, plain_hash, sent, covered) VALUES ({}, {})",
                      lit(asset(id)), values));
}

TEST(SyncAssetSessions, ReadDeleteAndCovered) {
  Fixture f;
  auto none = f.db->asset_session("v1", asset(1));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  // The columns from nonce to plain_hash, each blob with its own digit, so that swapped columns
  // would show in the comparison.
  const std::string blobs =
      bytes_of(24, '4') + ", " + bytes_of(32, '5') + ", 700, " + bytes_of(32, '6');
  insert_session(*f.db, 1, "-1, 4, 'tok', " + blobs + ", 350, 2");
  insert_session(*f.db, 2, "3, 4, 'tok2', " + blobs + ", 0, 1");
  insert_session(*f.db, 3, "3, 4, 'tok3', " + blobs + ", 0, 0");
  auto session = f.db->asset_session("v1", asset(1));
  // error() may be called only on a failed result, and this assertion also fails on a successful
  // read that found no session, so the message checks first.
  ASSERT_TRUE(session && *session) << (session ? "" : session.error().message());
  EXPECT_EQ(
      **session,
      (AssetSession{
          {kTop, 4}, "tok", filled<24>(0x44), filled<32>(0x55), 700, filled<32>(0x66), 350, true}));
  // Covered 2 is covered for the session, but only exactly 1 lists it.
  auto covered = f.db->covered_asset_sessions("v1");
  ASSERT_TRUE(covered) << covered.error().message();
  // Asset 3 is stored with covered 0 and is missing as well, which leaves the session of asset 2
  // with its revision.
  EXPECT_EQ(*covered, (std::map<AssetId, AssetRevision>{{asset(2), {3, 4}}}));

  ASSERT_TRUE(f.db->delete_asset_session("v1", asset(1)));
  // The second delete finds nothing and still succeeds, so a caller may repeat it.
  ASSERT_TRUE(f.db->delete_asset_session("v1", asset(1)));
  session = f.db->asset_session("v1", asset(1));
  ASSERT_TRUE(session);
  EXPECT_FALSE(*session);
}

// The second case damages the nonce along with both hashes and gets the nonce's message, so the
// nonce is decoded before them. The third damages plain_hash alone, which shows that this hash is
// checked too.
TEST(SyncAssetSessions, LengthFaults) {
  const struct {
    std::string blobs;  // nonce, sha256, total_len, plain_hash
    std::string error;
  } cases[] = {
      {bytes_of(24) + ", " + bytes_of(31) + ", 1, " + bytes_of(31),
       "sync error: corrupt asset hash in sync.db"},
      {bytes_of(23) + ", " + bytes_of(31) + ", 1, " + bytes_of(31),
       "sync error: corrupt asset nonce in sync.db"},
      {bytes_of(24) + ", " + bytes_of(32) + ", 1, " + bytes_of(33),
       "sync error: corrupt asset hash in sync.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blobs);
    Fixture f;
    insert_session(*f.db, 1, "1, 1, 't', " + c.blobs + ", 0, 1");
    auto session = f.db->asset_session("v1", asset(1));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), c.error);
  }
  // A covered session's asset of the wrong length fails the covered list.
  Fixture f;
  // The nonce and hashes are too short here as well, yet the fault reported is the one of the
  // asset id.
  sql(*f.db,
      "INSERT INTO sync_asset_sessions (asset, rev_counter, rev_actor, token, nonce, sha256, "
      "total_len, plain_hash, covered) VALUES (x'0101', 1, 1, 't', x'00', x'00', 1, x'00', 1)");
  auto covered = f.db->covered_asset_sessions("v1");
  ASSERT_FALSE(covered);
  EXPECT_EQ(covered.error().message(), "sync error: corrupt asset id in sync.db");
  // gather reads the covered sessions from the store itself, so the damaged row fails it even with
  // no rows and no intents passed in.
  auto sets = AssetSets::gather(*f.db, "v1", {}, {}, 4);
  ASSERT_FALSE(sets);
  EXPECT_EQ(sets.error().message(), "sync error: corrupt asset id in sync.db");
}

TEST(SyncAssetCursor, TheTwoCursors) {
  Fixture f;
  auto cursor = f.db->asset_cursor("v1");
  ASSERT_TRUE(cursor) << cursor.error().message();
  // Before the first write both cursors read as none, which is not the same as a cursor at 0.
  EXPECT_FALSE(*cursor);
  auto from = f.db->asset_fetch_from("v1");
  ASSERT_TRUE(from);
  EXPECT_FALSE(*from);

  ASSERT_TRUE(f.db->set_asset_fetch_from("v1", asset(5)));
  cursor = f.db->asset_cursor("v1");
  ASSERT_TRUE(cursor);
  // Writing the fetch position created the row the two cursors share, so the cursor now reads 0
  // where it was none before.
  EXPECT_EQ(*cursor, std::optional<std::int64_t>(0));
  from = f.db->asset_fetch_from("v1");
  ASSERT_TRUE(from);
  EXPECT_EQ(*from, std::optional(asset(5)));

  ASSERT_TRUE(f.db->set_asset_cursor("v1", 12));
  // The cursor takes the value it is given, even a lower one: after 12 it goes back to 7.
  ASSERT_TRUE(f.db->set_asset_cursor("v1", 7));
  cursor = f.db->asset_cursor("v1");
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, std::optional<std::int64_t>(7));
  // Each write leaves the other cursor alone.
  from = f.db->asset_fetch_from("v1");
  ASSERT_TRUE(from);
  EXPECT_EQ(*from, std::optional(asset(5)));

  // Passing nullopt clears the fetch position to NULL and keeps the row, so the cursor stays at 7.
  ASSERT_TRUE(f.db->set_asset_fetch_from("v1", std::nullopt));
  EXPECT_EQ(query(*f.db, "v1", "SELECT through, ifnull(fetch_from, 'NULL') FROM sync_asset_cursor"),
            "7|NULL\n");
  from = f.db->asset_fetch_from("v1");
  ASSERT_TRUE(from);
  EXPECT_FALSE(*from);

  sql(*f.db, "UPDATE sync_asset_cursor SET fetch_from = x'" + std::string(30, '1') + "'");
  from = f.db->asset_fetch_from("v1");
  ASSERT_FALSE(from);
  EXPECT_EQ(from.error().message(), "sync error: corrupt asset id in sync.db");
}

// gather takes rows and intents from its caller and the covered sessions from the store. The data
// give each set something to include, and the owners and current sessions something to leave out.
TEST(SyncAssetSets, GatherBuildsEachSet) {
  Fixture f;
  const std::string blobs = bytes_of(24) + ", " + bytes_of(32) + ", 1, " + bytes_of(32);
  insert_session(*f.db, 2, "3, 9, 't', " + blobs + ", 0, 1");  // current
  insert_session(*f.db, 3, "5, 1, 't', " + blobs + ", 0, 1");  // behind (5, 2)
  insert_session(*f.db, 4, "1, 1, 't', " + blobs + ", 0, 1");  // a row without a register
  insert_session(*f.db, 6, "7, 7, 't', " + blobs + ", 0, 1");  // a tombstone's, still current

  AssetRow unregistered;
  unregistered.asset = asset(4);
  unregistered.path = "c.png";
  // The tombstone's revision is the highest at its path, but it is not live.
  const std::vector<AssetRow> rows = {
      registered(1, "a.png", {3, 4}), registered(2, "a.png", {3, 9}),
      registered(3, "b.png", {5, 2}), unregistered, registered(6, "a.png", {7, 7}, true)};
  const std::vector<AssetIntent> intents = {{"gone.png", asset(8), true},
                                            {"b.png", asset(3), false}};
  auto sets = AssetSets::gather(*f.db, "v1", rows, intents, 42);
  ASSERT_TRUE(sets) << sets.error().message();
  // For a.png the counters of assets 1 and 2 tie at 3, so the actor decides, 9 over 4. c.png shows
  // that a row without a register owns its path when no other row claims it.
  EXPECT_EQ(sets->owners, (std::map<std::string, AssetId>{
                              {"a.png", asset(2)}, {"b.png", asset(3)}, {"c.png", asset(4)}}));
  // Trashed or not, an intent counts, and asset 8 is included although no row for it was passed
  // in.
  EXPECT_EQ(sets->intent_assets, (std::set<AssetId>{asset(3), asset(8)}));
  // A session is current when its revision equals that of its asset's register. Asset 3 has (5, 1)
  // against (5, 2) and asset 4 has no register to match. The tombstone of asset 6 matches at (7,
  // 7), though it owns no path.
  EXPECT_EQ(sets->covered_current, (std::set<AssetId>{asset(2), asset(6)}));
  EXPECT_EQ(sets->device_actor, 42u);

  // The order of the rows does not matter.
  std::vector<AssetRow> reversed(rows.rbegin(), rows.rend());
  auto again = AssetSets::gather(*f.db, "v1", reversed, intents, 42);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->owners, sets->owners);
}

}  // namespace
}  // namespace nolvi::features::sync::db
