/*
 * Builds relay store files as they stood after an earlier number of migrations, fills them with
 * raw SQL, then opens them with `open_sqlite_store` and checks old rows and newer features through
 * `Store` calls. The old file is written first, in a temporary folder of the test's own, so no
 * state passes between tests. The SQL may name only tables and columns that the chosen migrations
 * have made. Row ids are taken to start at 1, and the ids, tokens and verifiers filled in C++ must
 * equal the byte patterns in the inserted rows.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "relay/store/sql/frame_statements.hpp"
#include "relay/store/sqlite_schema.hpp"
#include "relay/store/store.hpp"
#include "relay/testing/testing.hpp"
#include "sqlstore/store.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::relay {

// Writes a store at `path` with the first `migrations` migrations alone,
// and runs `sql` in it.
bool write_old_store(const std::filesystem::path& path, std::size_t migrations, const char* sql) {
  sqlstore::StoreSpec spec;
  spec.file_name = "relay.db";
  spec.migrations = sqlite_schema::migrations();
  // Migrations are cut by position, so the counts in the tests mark points in this list: one
  // slipped in before such a point would change the schema that a count stands for. `resize` can
  // also grow a list, so a count must not exceed its length.
  spec.migrations.resize(migrations);
  spec.journal_mode = "WAL";
  auto conn = sqlstore::open_or_create(path, spec, sqlstore::Env{});
  if (!conn) {
    ADD_FAILURE() << conn.error().text();
    return false;
  }
  // A failed statement gives false without its text. `conn` is local to this function, so it is
  // gone before the test opens the same path.
  return conn->exec(sql).has_value();
}

// A store written before resets existed opens with its accounts and
// sessions, and takes resets at once.
TEST(SqliteStoreUpgrade, AStoreWithoutResetsKeepsItsAccounts) {
  testing::TempFolder dir;
  const auto path = dir.path() / "relay.db";
  // The first token is spent and has expiry 100. The second is unspent with expiry 9999999999, and
  // is there to show that the collections below leave it alone.
  ASSERT_TRUE(write_old_store(
      path, 2,
      "INSERT INTO accounts (email, password_hash, account_instance, "
      "created_at, verified) VALUES ('a@x', 'old', x'01', 5, 1);"
      "INSERT INTO sessions (account_id, created_at) VALUES (1, 5);"
      "INSERT INTO tokens (token_hash, session_id, kind, expires_at, spent) "
      "VALUES (x'02', 1, 'refresh', 100, 1), (x'03', 1, 'refresh', 9999999999, 0)"));
  Clock clock;
  auto store = open_sqlite_store(path, clock);
  ASSERT_TRUE(store.has_value()) << store.error().text;
  Store& s = **store;
  auto a = *s.account_by_email("a@x");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->password_hash, "old");
  EXPECT_FALSE(a->reset_window_until);
  ResetStart start{a->id, CodeSpec{Digest32{7}, 1000, 5}, Digest32{8}, 2000, 10};
  ASSERT_TRUE(s.begin_reset(start).has_value());
  // A token spent before its spending was dated is kept for its lifetime
  // plus the week.
  EXPECT_EQ(s.collect_garbage(100 + kSpentTokenKeep - 1, true)->tokens, 0);
  // The limit is inclusive: one step earlier nothing goes, and here the spent token does. A count
  // of 1 also means that the unspent token stayed. The earlier time has to be tried first, as this
  // call removes the row.
  EXPECT_EQ(s.collect_garbage(100 + kSpentTokenKeep, true)->tokens, 1);
}

// A store written before devices and key epochs: its accounts start at key
// epoch 0 with no lease, a kit seed it held reads at generation 0, and its
// sessions are bound to no device.
TEST(SqliteStoreUpgrade, AStoreWithoutKeyEpochsStartsAtZero) {
  testing::TempFolder dir;
  const auto path = dir.path() / "relay.db";
  ASSERT_TRUE(
      write_old_store(path, 3,
                      "INSERT INTO accounts (email, password_hash, account_instance, created_at, "
                      "verified, kit_seed) VALUES ('a@x', 'old', x'01', 5, 1, x'0102');"
                      "INSERT INTO sessions (account_id, created_at) VALUES (1, 5);"
                      "INSERT INTO tokens (token_hash, session_id, kind, expires_at) VALUES "
                      "(x'0303030303030303030303030303030303030303030303030303030303030303', 1, "
                      "'access', 9999999999)"));
  Clock clock;
  auto store = open_sqlite_store(path, clock);
  ASSERT_TRUE(store.has_value()) << store.error().text;
  Store& s = **store;
  auto state = s.key_epoch(1, 10);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->key_epoch, 0);
  EXPECT_FALSE(state->lease);
  auto seed = *s.kit_seed(1);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->blob, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(seed->kit_generation, 0);
  // Thirty-two bytes of 3, equal to the token_hash inserted above, so the lookup reaches the old
  // session. Its empty `actor` shows that the upgrade made up no device for it.
  Digest32 access{};
  access.fill(3);
  auto bearer = *s.bearer(access, 10);
  ASSERT_TRUE(bearer);
  EXPECT_FALSE(bearer->actor);
  EXPECT_TRUE(s.devices(1)->devices.empty());
}

// A store written before hand-overs: its roots and bound vaults carry on,
// and a root is handed over at once.
TEST(SqliteStoreUpgrade, AStoreWithoutHandOversKeepsItsVaults) {
  testing::TempFolder dir;
  const auto path = dir.path() / "relay.db";
  ASSERT_TRUE(write_old_store(
      path, 5,
      "INSERT INTO accounts (email, password_hash, account_instance, created_at, verified, "
      "account_verifier) VALUES ('a@x', 'old', x'01', 5, 1, "
      "x'0909090909090909090909090909090909090909090909090909090909090909');"
      "INSERT INTO roots (account_id, root, blob, kit_wrap, generation, derived, created_at) "
      "VALUES (1, x'01010101010101010101010101010101', x'07', x'', "
      "x'32323232323232323232323232323232', 1, 5);"
      "INSERT INTO vaults (account_id, vault, root, derived, write_verifier, created_at) VALUES "
      "(1, x'32323232323232323232323232323232', x'01010101010101010101010101010101', 1, "
      "x'0101010101010101010101010101010101010101010101010101010101010101', 5)"));
  Clock clock;
  auto store = open_sqlite_store(path, clock);
  ASSERT_TRUE(store.has_value()) << store.error().text;
  Store& s = **store;
  // The fills repeat the patterns in the SQL: 01 for the root and the write verifier, 32 for the
  // old vault, 09 for the account verifier. The vault needs 0x32, not decimal 32, because the
  // blobs are written in hex. Only `next` is new.
  Id16 root{}, old{}, next{};
  root.fill(1);
  old.fill(0x32);
  next.fill(0x33);
  Digest32 cap{}, write{};
  cap.fill(9);
  write.fill(1);
  // Run before the hand-over, this proves that the old vault is still bound to its root and
  // accepts its write verifier. Afterwards the same root no longer matches this vault.
  EXPECT_EQ(s.put_vault_label(VaultAccess{1, old, root, write}, Bytes{1})->kind,
            VaultVerdict::Kind::Pass);
  auto r = s.hand_over_root(HandOver{1, cap, root, root, next, 1, Bytes{2}, write, 6});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, LineageResult::Kind::Accepted);
  EXPECT_EQ(s.vault_label(VaultAccess{1, old, root, std::nullopt})->verdict.kind,
            VaultVerdict::Kind::RootMismatch);
  // Two vaults, because the hand-over adds `next` and keeps the old one beside it.
  EXPECT_EQ(s.vaults(1, 0)->vaults.size(), 2u);
}

// A store written before the asset register: a history upload session it
// held goes on to its commit, and the vault takes asset entries at once.
TEST(SqliteStoreUpgrade, AStoreWithoutTheAssetRegisterKeepsItsUploads) {
  testing::TempFolder dir;
  const auto path = dir.path() / "relay.db";
  const Bytes whole{1, 2};
  const std::string digest =
      sync_protocol::hex_lower(sync_protocol::sha256(sync_protocol::ByteView(whole)));
  // The formatted string is a temporary, so the pointer from `c_str()` holds only until the full
  // expression ends. That is long enough here because `write_old_store` runs the SQL before it
  // returns.
  ASSERT_TRUE(write_old_store(
      path, 8,
      fmt::format(
          "INSERT INTO accounts (email, password_hash, account_instance, created_at, verified) "
          "VALUES ('a@x', 'old', x'01', 5, 1);"
          "INSERT INTO vaults (account_id, vault, root, derived, write_verifier, created_at) "
          "VALUES (1, x'32323232323232323232323232323232', x'01010101010101010101010101010101', "
          "1, x'0101010101010101010101010101010101010101010101010101010101010101', 5);"
          "INSERT INTO upload_sessions (account_id, token_hash, plane, vault_id, key, total_len, "
          "sha256, nonce, staged, touched_at) VALUES (1, "
          "x'0404040404040404040404040404040404040404040404040404040404040404', 'history', 1, "
          "x'07070707070707070707070707070707', 2, x'{}', zeroblob(24), 2, 5);"
          "INSERT INTO upload_parts (session_id, part_offset, bytes) VALUES (1, 0, x'01')",
          digest)
          .c_str()));
  Clock clock;
  auto store = open_sqlite_store(path, clock);
  ASSERT_TRUE(store.has_value()) << store.error().text;
  Store& s = **store;
  Id16 root{}, vault{}, key{};
  root.fill(1);
  vault.fill(0x32);
  key.fill(7);
  Digest32 write{}, token{};
  write.fill(1);
  token.fill(4);
  const VaultAccess access{1, vault, root, write};
  // The old rows already hold byte 1 at offset 0, so this part brings only byte 2 at offset 1 and
  // fills the declared length of 2. Token, key and vault repeat the old session's.
  EXPECT_EQ(s.put_upload_part(UploadPart{access, "history", key, token, 1, Bytes{2}, 6})->kind,
            UploadResult::Kind::Done);
  EXPECT_EQ(s.commit_upload(access, "history", key, token, 6)->outcome, CommitOutcome::Committed);
  EXPECT_EQ(s.history_slice(access, key, 0, 10)->bytes, whole);
  EXPECT_TRUE(*s.put_asset_entry(AssetEntryWrite{vault, key, {1, 1}, Bytes(24, 0), {}, true}));
}

// A store written before page frames: its vaults start at change number 0
// with the bytes they held, and take frames at once.
TEST(SqliteStoreUpgrade, AStoreWithoutPageFramesStartsItsVaultsAtZero) {
  testing::TempFolder dir;
  const auto path = dir.path() / "relay.db";
  ASSERT_TRUE(write_old_store(
      path, 7,
      "INSERT INTO accounts (email, password_hash, account_instance, created_at, verified) "
      "VALUES ('a@x', 'old', x'01', 5, 1);"
      "INSERT INTO roots (account_id, root, blob, kit_wrap, generation, derived, created_at) "
      "VALUES (1, x'01010101010101010101010101010101', x'07', x'', "
      "x'32323232323232323232323232323232', 1, 5);"
      "INSERT INTO vaults (account_id, vault, root, derived, write_verifier, bytes, created_at) "
      "VALUES (1, x'32323232323232323232323232323232', x'01010101010101010101010101010101', 1, "
      "x'0101010101010101010101010101010101010101010101010101010101010101', 100, 5)"));
  Clock clock;
  auto store = open_sqlite_store(path, clock);
  ASSERT_TRUE(store.has_value()) << store.error().text;
  Store& s = **store;
  SyncBatch b;
  b.access.account_id = 1;
  b.access.vault.fill(0x32);
  // `root` and `vault_write` are optional, so each gets a zero value first; calling `fill` through
  // an empty one would be undefined behaviour.
  b.access.root = Id16{};
  b.access.root->fill(1);
  b.access.vault_write = Digest32{};
  b.access.vault_write->fill(1);
  auto polled = s.sync_batch(b);
  ASSERT_TRUE(polled) << polled.error().text;
  EXPECT_EQ(polled->through, 0u);
  Envelope e;
  e.vault = b.access.vault;
  e.page.fill(7);
  e.actor = 3;
  e.seq = 1;
  e.ciphertext = Bytes(10, 1);
  b.mode = SyncMode::Push;
  b.pages = {PageAsk{e.page, std::nullopt, std::nullopt, std::nullopt, {e}, std::nullopt}};
  auto pushed = s.sync_batch(b);
  ASSERT_TRUE(pushed) << pushed.error().text;
  EXPECT_FALSE(pushed->pages.at(0).refused);
  // The old count is kept and the frame adds its 24-byte nonce and 10-byte ciphertext: 100 + 24 +
  // 10 = 134.
  EXPECT_EQ(s.vaults(1, kAllowanceBytes)->vaults.at(0).bytes, 100 + 24 + 10);
}

// A store written before page slots: its pages hold frames and no blobs,
// are listed as snapshot gaps, take a compaction that prunes their old
// frames, and its open part sessions commit as before.
TEST(SqliteStoreUpgrade, AStoreWithoutPageSlotsTakesBlobs) {
  testing::TempFolder dir;
  const auto path = dir.path() / "relay.db";
  // The recursive query counts q from 1 to 70, giving actor 3 one frame for each sequence number,
  // with the change number equal to it. A frame weighs 24 + 10 = 34 bytes, so the vault row says
  // 70 * 34 = 2380. The two must agree for the total after pruning to come out right.
  ASSERT_TRUE(write_old_store(
      path, 10,
      "INSERT INTO accounts (email, password_hash, account_instance, created_at, verified) "
      "VALUES ('a@x', 'old', x'01', 5, 1);"
      "INSERT INTO roots (account_id, root, blob, kit_wrap, generation, derived, created_at) "
      "VALUES (1, x'01010101010101010101010101010101', x'07', x'', "
      "x'32323232323232323232323232323232', 1, 5);"
      "INSERT INTO vaults (account_id, vault, root, derived, write_verifier, bytes, change_seq, "
      "created_at) VALUES (1, x'32323232323232323232323232323232', "
      "x'01010101010101010101010101010101', 1, "
      "x'0101010101010101010101010101010101010101010101010101010101010101', 70 * 34, 70, 5);"
      "WITH RECURSIVE n(q) AS (SELECT 1 UNION ALL SELECT q + 1 FROM n WHERE q < 70) "
      "INSERT INTO page_frames (vault_id, page, actor, seq, kind, nonce, ciphertext, leaf, "
      "change_no) SELECT 1, x'07070707070707070707070707070707', 3, q, 0, zeroblob(24), "
      "zeroblob(10), zeroblob(32), q FROM n;"
      "INSERT INTO page_heads VALUES (1, x'07070707070707070707070707070707', 3, 70);"
      "INSERT INTO page_changes VALUES (1, x'07070707070707070707070707070707', 70);"
      "INSERT INTO upload_sessions (account_id, token_hash, plane, vault_id, key, total_len, "
      "sha256, nonce, staged, touched_at) VALUES (1, "
      "x'0404040404040404040404040404040404040404040404040404040404040404', 'history', 1, "
      "x'07070707070707070707070707070707', 1, "
      "x'dbc1b4c900ffe48d575b5da5c638040125f65db0fe3e24494b76ea986457d986', zeroblob(24), 1, 5);"));
  Clock clock;
  auto store = open_sqlite_store(path, clock);
  ASSERT_TRUE(store.has_value()) << store.error().text;
  Store& s = **store;
  SyncBatch b;
  b.access = VaultAccess{1, Id16{}, Id16{}, Digest32{}};
  b.access.vault.fill(0x32);
  b.access.root->fill(1);
  b.access.vault_write->fill(1);
  Id16 page{};
  page.fill(7);
  auto polled = s.sync_batch(b);
  ASSERT_TRUE(polled) << polled.error().text;
  EXPECT_EQ(polled->snapshot_gaps, std::vector<Id16>{page});
  PageAsk ask{page, std::nullopt, std::nullopt, std::nullopt, {}};
  // The compaction covers actor 3 up to 70, the head in the old rows. The floor that comes back is
  // 64, so the newest frames stay beside the blob.
  ask.compaction = SlotBlob{VersionVector{{{3, 70}}}, {}, Bytes(6, 1), Id16{}};
  b.mode = SyncMode::Push;
  b.pages = {ask};
  auto pushed = s.sync_batch(b);
  ASSERT_TRUE(pushed) << pushed.error().text;
  EXPECT_EQ(pushed->pages.at(0).compaction, SlotOutcome::Stored);
  EXPECT_EQ(pushed->pages.at(0).prune_floor, (VersionVector{{{3, 64}}}));
  // Pruning drops frames 1 to 64 and leaves 65 to 70, six frames of 34 bytes. With the blob's own
  // 24 + 6 that makes 204 + 30 = 234, down from 2380, so the pruned frames have left the count as
  // well as the table.
  EXPECT_EQ(s.vaults(1, kAllowanceBytes)->vaults.at(0).bytes, 6 * 34 + 24 + 6);
  Digest32 token{};
  token.fill(4);
  // `page` doubles as the upload key, since the old session's key is also sixteen bytes of 7. That
  // session declares a length of 1, so one part at offset 0 completes it.
  EXPECT_EQ(s.put_upload_part(UploadPart{b.access, "history", page, token, 0, Bytes{2}, 6})->kind,
            UploadResult::Kind::Done);
  EXPECT_EQ(s.commit_upload(b.access, "history", page, token, 6)->outcome,
            CommitOutcome::Committed);
}

// A store written before the lanes: its register entries join the vault's
// stored bytes and are served from their numbers, and a history record
// filed only to name a blob is no record to poll, list or repeat.
TEST(SqliteStoreUpgrade, AStoreWithoutTheLanesCountsItsEntries) {
  testing::TempFolder dir;
  const auto path = dir.path() / "relay.db";
  ASSERT_TRUE(write_old_store(
      path, 11,
      "INSERT INTO accounts (email, password_hash, account_instance, created_at, verified) "
      "VALUES ('a@x', 'old', x'01', 5, 1);"
      "INSERT INTO roots (account_id, root, blob, kit_wrap, generation, derived, created_at) "
      "VALUES (1, x'01010101010101010101010101010101', x'07', x'', "
      "x'32323232323232323232323232323232', 1, 5);"
      "INSERT INTO vaults (account_id, vault, root, derived, write_verifier, bytes, created_at) "
      "VALUES (1, x'32323232323232323232323232323232', x'01010101010101010101010101010101', 1, "
      "x'0101010101010101010101010101010101010101010101010101010101010101', 100, 5);"
      "INSERT INTO asset_register (vault_id, asset, rev_counter, rev_actor, nonce, ciphertext, "
      "bytes_follow, seq) VALUES (1, x'0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a', 1, 3, zeroblob(24), "
      "zeroblob(6), 1, 4);"
      "INSERT INTO history_records (vault_id, actor, seq, blob) VALUES (1, 3, 1, "
      "x'0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b')"));
  Clock clock;
  auto store = open_sqlite_store(path, clock);
  ASSERT_TRUE(store.has_value()) << store.error().text;
  Store& s = **store;
  // The old row says 100 although an asset entry of 24 + 6 bytes lies beside it. Reading 130
  // before anything is written shows that opening the store added the entry to the count.
  EXPECT_EQ(s.vaults(1, kAllowanceBytes)->vaults.at(0).bytes, 100 + 24 + 6);
  SyncBatch b;
  b.access = VaultAccess{1, Id16{}, Id16{}, Digest32{}};
  b.access.vault.fill(0x32);
  b.access.root->fill(1);
  b.access.vault_write->fill(1);
  b.assets = AssetLaneAsk{};
  b.assets->after = 0;
  b.history = HistoryLaneAsk{};
  b.history->after = 0;
  // The asset entry keeps its old number, so `through` is 4. The history row with only a blob id
  // must stay out of the list and must not raise that lane's number either.
  auto polled = s.sync_batch(b);
  ASSERT_TRUE(polled) << polled.error().text;
  ASSERT_EQ(polled->assets->records.size(), 1U);
  EXPECT_EQ(polled->assets->through, 4U);
  EXPECT_TRUE(polled->history->records.empty());
  EXPECT_EQ(polled->history->through, 0U);
  b.mode = SyncMode::Push;
  // Rewrites the old asset, whose id bytes are 0a in the SQL, with revision counter 2 over the
  // stored 1. Its ciphertext is 2 bytes instead of 6, so the final total can tell replacing from
  // adding.
  b.assets->writes = {
      AssetWrite{Id16{10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
                 {2, 3},
                 Bytes(24, 0),
                 Bytes(2, 0),
                 true}};
  b.history->after.reset();
  // Uses the same actor 3 and seq 1 as the old row. Stored is the right answer only if that row
  // does not count as a record already filed there.
  b.history->writes = {HistoryRecord{3, 1, std::nullopt, Bytes(24, 0), Bytes(4, 0)}};
  auto pushed = s.sync_batch(b);
  ASSERT_TRUE(pushed) << pushed.error().text;
  EXPECT_EQ(pushed->assets->writes.at(0).second, AssetWriteOutcome::Stored);
  EXPECT_EQ(pushed->assets->records.at(0).number, 5);
  EXPECT_EQ(pushed->history->writes.at(0).outcome, HistoryWriteOutcome::Stored)
      << "the coordinate held no record";
  // The rewritten entry weighs 26 and the history record 28, so 100 + 26 + 28 = 154. The old
  // entry's 30 bytes have left the sum.
  EXPECT_EQ(s.vaults(1, kAllowanceBytes)->vaults.at(0).bytes, 100 + 24 + 2 + 24 + 4);
}

// A store written while every frame had an index entry by change number:
// the index gives way to one of Register frames alone, and the registry's
// frames are found by their numbers as before (a push held back below
// them, a poll's registry number), with a page frame numbered among them;
// the registry's statements read that index, and no statement that binds
// a page is prepared again at each run for it.
TEST(SqliteStoreUpgrade, AStoreWithTheChangeIndexOfEveryFrameKeepsItsRegistry) {
  testing::TempFolder dir;
  const auto path = dir.path() / "relay.db";
  // The recursive query pairs q with c so that change 3 stays free: (1,1), (2,2), (3,4), (4,5).
  // The registry is the page of sixteen zero bytes, with kind 2; the page of 7s has kind 0 and
  // takes change 3. The vault's `change_seq` is 5, the highest number in use.
  ASSERT_TRUE(write_old_store(
      path, 13,
      "INSERT INTO accounts (email, password_hash, account_instance, created_at, verified) "
      "VALUES ('a@x', 'old', x'01', 5, 1);"
      "INSERT INTO roots (account_id, root, blob, kit_wrap, generation, derived, created_at) "
      "VALUES (1, x'01010101010101010101010101010101', x'07', x'', "
      "x'32323232323232323232323232323232', 1, 5);"
      "INSERT INTO vaults (account_id, vault, root, derived, write_verifier, bytes, change_seq, "
      "created_at) VALUES (1, x'32323232323232323232323232323232', "
      "x'01010101010101010101010101010101', 1, "
      "x'0101010101010101010101010101010101010101010101010101010101010101', 0, 5, 5);"
      // Actor 3's registry frames at change numbers 1, 2, 4 and 5; a page
      // frame at 3.
      "WITH RECURSIVE n(q, c) AS (SELECT 1, 1 UNION ALL SELECT q + 1, CASE WHEN q + 1 >= 3 "
      "THEN q + 2 ELSE q + 1 END FROM n WHERE q < 4) "
      "INSERT INTO page_frames (vault_id, page, actor, seq, kind, nonce, ciphertext, leaf, "
      "change_no) SELECT 1, zeroblob(16), 3, q, 2, zeroblob(24), zeroblob(10), zeroblob(32), c "
      "FROM n;"
      "INSERT INTO page_frames (vault_id, page, actor, seq, kind, nonce, ciphertext, leaf, "
      "change_no) VALUES (1, x'07070707070707070707070707070707', 3, 1, 0, zeroblob(24), "
      "zeroblob(10), zeroblob(32), 3);"
      "INSERT INTO page_heads VALUES (1, zeroblob(16), 3, 4), "
      "(1, x'07070707070707070707070707070707', 3, 1);"
      "INSERT INTO page_changes VALUES (1, zeroblob(16), 5), "
      "(1, x'07070707070707070707070707070707', 3);"));
  Clock clock;
  auto store = open_sqlite_store(path, clock);
  ASSERT_TRUE(store.has_value()) << store.error().text;
  Store& s = **store;
  SyncBatch b;
  b.access = VaultAccess{1, Id16{}, Id16{}, Digest32{}};
  b.access.vault.fill(0x32);
  b.access.root->fill(1);
  b.access.vault_write->fill(1);
  // Registry frames 3 and 4 hold changes 4 and 5, so sequence and change numbers cannot be
  // confused here. The page of 7s also changed after 2, but its one frame has seq 1, so the
  // expected list proves that the registry comes first in `pages`.
  b.after = 2;
  auto polled = s.sync_batch(b);
  ASSERT_TRUE(polled) << polled.error().text;
  EXPECT_EQ(polled->registry_seq, 5u);
  ASSERT_FALSE(polled->pages.empty());
  std::vector<std::uint64_t> seqs;
  for (const auto& e : polled->pages.at(0).download) seqs.push_back(e.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{3, 4})) << "the registry frames after change 2";
  // Device 9's push, armed at change 2, is held back by the two above it.
  b.mode = SyncMode::Push;
  b.device = 9;
  // The newest registry change is 5, so a batch that knows the registry only up to 2 is behind. It
  // is answered with the registry frames it lacks.
  b.registry_at = 2;
  Envelope e;
  e.vault = b.access.vault;
  e.page.fill(8);
  e.actor = 9;
  e.seq = 1;
  e.ciphertext = Bytes(10, 1);
  b.pages = {PageAsk{e.page, std::nullopt, std::nullopt, std::nullopt, {e}, std::nullopt}};
  auto held = s.sync_batch(b);
  ASSERT_TRUE(held) << held.error().text;
  ASSERT_EQ(held->kind, SyncResult::Kind::Withheld);
  EXPECT_EQ(held->registry_seq, 5u);
  seqs.clear();
  for (const auto& f : held->pages.at(0).download) seqs.push_back(f.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{3, 4}));
  // Nothing else in the batch changes, so its going through now shows that this number alone held
  // it back.
  b.registry_at = 5;
  auto pushed = s.sync_batch(b);
  ASSERT_TRUE(pushed) << pushed.error().text;
  EXPECT_EQ(pushed->kind, SyncResult::Kind::Ok);
  EXPECT_FALSE(pushed->pages.at(0).refused);
  // The registry's number is its own frames' newest, not the page frame's.
  b.mode = SyncMode::Poll;
  b.pages.clear();
  b.after = 0;
  EXPECT_EQ(s.sync_batch(b)->registry_seq, 5u);
  // No other page's frame keeps an entry by change number.
  store->reset();
  // The `reset` above ends the store held inside the result, so `s` must not be used from here on.
  // The upgraded file is now examined through SQLite itself, read-only so that the checks cannot
  // alter it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> indexes;
  // Indexes that SQLite makes by itself for UNIQUE or PRIMARY KEY have a null `sql`, so the LIKE
  // passes over them and only those from a CREATE INDEX are listed.
  sqlite3_exec(
      db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql LIKE '%change_no%'",
      [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->emplace_back(values[0]);
        return 0;
      },
      &indexes, nullptr);
  EXPECT_EQ(indexes,
            (std::vector<std::string>{"page_changes_change", "page_frames_register_change"}));
  // The plans of the registry's two statements, as the store words them.
  const auto plan = [db](const char* sql) {
    std::string out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + sql).c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Column 3 holds the readable detail of a plan step. Its text is good only until the next
      // step, so it is copied at once.
      out += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
      out += "; ";
    }
    sqlite3_finalize(st);
    return out;
  };
  for (const char* sql : {sql::frame_statements::kWithheldRegistryFrames,
                          sql::frame_statements::kNewestRegistryChange}) {
    const std::string p = plan(sql);
    EXPECT_NE(p.find("page_frames_register_change"), std::string::npos) << p;
    // A TEMP B-TREE step would mean that SQLite sorts rows itself; its absence shows that the
    // index already yields them in the order the statement wants.
    EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << p;
  }
  // A statement that binds the page (the serve statement) runs for two
  // pages without being prepared again.
  sqlite3_stmt* serve = nullptr;
  // SQLite may prepare a statement again when a new binding could change its plan, as when a
  // partial index applies only to some values. One statement therefore serves all the runs below,
  // so that its counter would show this.
  ASSERT_EQ(sqlite3_prepare_v2(db, sql::frame_statements::kServeActorFrames, -1, &serve, nullptr),
            SQLITE_OK);
  int rows = 0;
  // Alternating between the registry page and an ordinary one changes the binding at each run,
  // which is what could set off a new preparation.
  for (int page : {0, 7, 0, 7}) {
    const std::vector<std::uint8_t> id(16, static_cast<std::uint8_t>(page));
    sqlite3_bind_int64(serve, 1, 1);
    sqlite3_bind_blob(serve, 2, id.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_int64(serve, 3, 3);
    sqlite3_bind_int64(serve, 4, 0);
    sqlite3_bind_int64(serve, 5, 0);
    sqlite3_bind_int64(serve, 6, 100);
    while (sqlite3_step(serve) == SQLITE_ROW) ++rows;
    // A statement must be reset before it takes new bindings; without this the next round's bind
    // calls would fail.
    sqlite3_reset(serve);
  }
  // The registry page gives its 4 frames and the page of 7s its 1, and each page is visited twice,
  // hence 10.
  EXPECT_EQ(rows, 2 * (4 + 1));
  EXPECT_EQ(sqlite3_stmt_status(serve, SQLITE_STMTSTATUS_REPREPARE, 0), 0);
  // Finalized before the close, because `sqlite3_close` refuses a connection that still has an
  // open statement.
  sqlite3_finalize(serve);
  sqlite3_close(db);
}

}  // namespace nolvi::relay
