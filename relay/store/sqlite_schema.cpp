#include "relay/store/sqlite_schema.hpp"

namespace nolvi::relay::sqlite_schema {
namespace {

constexpr const char* kV1 = R"sql(CREATE TABLE relay_meta (
  key TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// Accounts and sign-in. Passwords only as Argon2id strings; codes,
// invitations and tokens only as SHA-256 digests.
constexpr const char* kV2 = R"sql(CREATE TABLE accounts (
  id INTEGER NOT NULL PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  account_verifier BLOB,
  account_instance BLOB NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0,
  suspended INTEGER NOT NULL DEFAULT 0,
  suspension_sentence TEXT,
  kit_seed BLOB,
  created_at BIGINT NOT NULL
);
CREATE TABLE auth_codes (
  id INTEGER NOT NULL PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  code_hash BLOB NOT NULL,
  expires_at BIGINT NOT NULL,
  tries_left INTEGER NOT NULL
);
CREATE INDEX auth_codes_account ON auth_codes (account_id);
CREATE TABLE sessions (
  id INTEGER NOT NULL PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  created_at BIGINT NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX sessions_account ON sessions (account_id);
CREATE TABLE tokens (
  token_hash BLOB NOT NULL PRIMARY KEY,
  session_id INTEGER NOT NULL REFERENCES sessions (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('access', 'refresh')),
  expires_at BIGINT NOT NULL,
  spent INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX tokens_session ON tokens (session_id);
CREATE TABLE invitations (
  code_hash BLOB NOT NULL PRIMARY KEY,
  created_at BIGINT NOT NULL,
  spent_by INTEGER REFERENCES accounts (id) ON DELETE SET NULL
);
)sql";

// Password resets and their undo. A reset row holds the mailed reset code
// and cancel code (digests), and once completed the credential it replaced
// until the undo period ends; accounts.reset_window_until is the end of the
// window in which what destroys data or moves the account is refused.
// tokens.spent_at dates a spent token, which is kept a while for reuse
// detection.
constexpr const char* kV3 = R"sql(ALTER TABLE accounts ADD COLUMN reset_window_until BIGINT;
ALTER TABLE tokens ADD COLUMN spent_at BIGINT;
CREATE TABLE resets (
  id INTEGER NOT NULL PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  code_hash BLOB NOT NULL,
  code_expires_at BIGINT NOT NULL,
  tries_left INTEGER NOT NULL,
  cancel_hash BLOB NOT NULL UNIQUE,
  cancel_expires_at BIGINT NOT NULL,
  created_at BIGINT NOT NULL,
  completed_at BIGINT,
  previous_password_hash TEXT,
  previous_verifier BLOB,
  previous_until BIGINT,
  ended_at BIGINT,
  undone INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX resets_account ON resets (account_id);
)sql";

// Devices, the key epoch and the kit seed. An account's key epoch moves
// only with a password flip, under a lease (lease_*) that one session holds
// while it re-wraps keys; lease_touched_at is its holder's last fenced
// write. kit_generation stamps kit_seed. attest_seq counts the account's
// attestations; a session that registered a device names its actor. The
// flip_* columns recognise an identical repeat of the last flip.
constexpr const char* kV4 =
    R"sql(ALTER TABLE accounts ADD COLUMN key_epoch BIGINT NOT NULL DEFAULT 0;
ALTER TABLE accounts ADD COLUMN lease_epoch BIGINT;
ALTER TABLE accounts ADD COLUMN lease_began_at BIGINT;
ALTER TABLE accounts ADD COLUMN lease_holder BIGINT;
ALTER TABLE accounts ADD COLUMN lease_touched_at BIGINT;
ALTER TABLE accounts ADD COLUMN kit_generation BIGINT;
ALTER TABLE accounts ADD COLUMN device_limit BIGINT;
ALTER TABLE accounts ADD COLUMN attest_seq BIGINT NOT NULL DEFAULT 0;
ALTER TABLE accounts ADD COLUMN superseded_password_hash TEXT;
ALTER TABLE accounts ADD COLUMN flip_session BIGINT;
ALTER TABLE accounts ADD COLUMN flip_digest BLOB;
UPDATE accounts SET kit_generation = 0 WHERE kit_seed IS NOT NULL;
ALTER TABLE sessions ADD COLUMN actor BIGINT;
CREATE INDEX sessions_actor ON sessions (account_id, actor);
CREATE TABLE devices (
  id INTEGER NOT NULL PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  actor BIGINT NOT NULL,
  label TEXT NOT NULL,
  created_s BIGINT NOT NULL,
  last_seen_s BIGINT NOT NULL,
  attest BLOB,
  UNIQUE (account_id, actor)
);
)sql";

// Roots and relay vaults. A root (its 16-byte id unique across accounts)
// holds its sealed key, its kit wrap and its lineage; a relay vault is made
// by its first binding and holds its bound root, the digest of its
// vault-write capability, its supersession, its stored bytes and its
// sealed label.
constexpr const char* kV5 = R"sql(CREATE TABLE roots (
  id INTEGER NOT NULL PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  root BLOB NOT NULL UNIQUE,
  blob BLOB NOT NULL,
  kit_wrap BLOB NOT NULL,
  epoch BIGINT NOT NULL DEFAULT 0,
  generation BLOB,
  stored_generation BLOB,
  derived INTEGER NOT NULL DEFAULT 0,
  parent BLOB,
  record BLOB,
  retired INTEGER NOT NULL DEFAULT 0,
  successor BLOB,
  successor_certificate BLOB,
  predecessor BLOB,
  predecessor_certificate BLOB,
  created_at BIGINT NOT NULL
);
CREATE INDEX roots_account ON roots (account_id);
CREATE TABLE vaults (
  id INTEGER NOT NULL PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  vault BLOB NOT NULL UNIQUE,
  root BLOB,
  derived INTEGER NOT NULL DEFAULT 0,
  write_verifier BLOB NOT NULL,
  superseded_by BLOB,
  superseded_by_certificate BLOB,
  bytes BIGINT NOT NULL DEFAULT 0,
  label BLOB,
  created_at BIGINT NOT NULL
);
CREATE INDEX vaults_account ON vaults (account_id);
ALTER TABLE accounts ADD COLUMN allowance_bytes BIGINT;
)sql";

// The vaults bound to a root, found without reading the account's every
// vault.
constexpr const char* kV6 = R"sql(CREATE INDEX vaults_root ON vaults (root);
)sql";

// History blobs of a relay vault (nonce and ciphertext under a 16-byte
// id), and the part-upload sessions that stage a large one: a session is
// known by its token's digest, opened for (plane, vault, key) with the
// whole's length, digest and nonce, and holds its parts by offset until it
// is committed or expires.
constexpr const char* kV7 = R"sql(CREATE TABLE history_blobs (
  id INTEGER NOT NULL PRIMARY KEY,
  vault_id INTEGER NOT NULL REFERENCES vaults (id) ON DELETE CASCADE,
  blob BLOB NOT NULL,
  nonce BLOB NOT NULL,
  ciphertext BLOB NOT NULL,
  created_at BIGINT NOT NULL,
  UNIQUE (vault_id, blob)
);
CREATE TABLE upload_sessions (
  id INTEGER NOT NULL PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  token_hash BLOB NOT NULL UNIQUE,
  plane TEXT NOT NULL,
  vault_id INTEGER NOT NULL REFERENCES vaults (id) ON DELETE CASCADE,
  key BLOB NOT NULL,
  total_len BIGINT NOT NULL,
  sha256 BLOB NOT NULL,
  nonce BLOB NOT NULL,
  staged BIGINT NOT NULL DEFAULT 0,
  committed INTEGER NOT NULL DEFAULT 0,
  touched_at BIGINT NOT NULL
);
CREATE INDEX upload_sessions_account ON upload_sessions (account_id);
CREATE TABLE upload_parts (
  session_id INTEGER NOT NULL REFERENCES upload_sessions (id) ON DELETE CASCADE,
  part_offset BIGINT NOT NULL,
  bytes BLOB NOT NULL,
  PRIMARY KEY (session_id, part_offset)
);
)sql";

// The history records of a relay vault, as far as they name a history
// blob: a record (an actor's seq) that names a blob keeps it from being
// deleted.
constexpr const char* kV8 = R"sql(CREATE TABLE history_records (
  id INTEGER NOT NULL PRIMARY KEY,
  vault_id INTEGER NOT NULL REFERENCES vaults (id) ON DELETE CASCADE,
  actor BIGINT NOT NULL,
  seq BIGINT NOT NULL,
  blob BLOB,
  UNIQUE (vault_id, actor, seq)
);
CREATE INDEX history_records_blob ON history_records (vault_id, blob);
)sql";

// The pages of a relay vault and their frames. A frame is kept under
// (vault, page, actor, seq) with its kind (0 op, 1 snapshot, 2 register,
// 3 compaction), nonce, ciphertext, leaf digest and the change number it
// took; vaults.change_seq is the vault's latest change number. Per page:
// each actor's highest seq (page_heads), the digest of each 64-leaf window
// of an actor's leaves (page_windows, window w holding seqs 64w+1 to
// 64w+64), the page's latest change number (page_changes) and each
// device's last report (page_reports, one row an actor).
constexpr const char* kV9 =
    R"sql(ALTER TABLE vaults ADD COLUMN change_seq BIGINT NOT NULL DEFAULT 0;
CREATE TABLE page_frames (
  id INTEGER NOT NULL PRIMARY KEY,
  vault_id INTEGER NOT NULL REFERENCES vaults (id) ON DELETE CASCADE,
  page BLOB NOT NULL,
  actor BIGINT NOT NULL,
  seq BIGINT NOT NULL,
  kind INTEGER NOT NULL,
  nonce BLOB NOT NULL,
  ciphertext BLOB NOT NULL,
  leaf BLOB NOT NULL,
  change_no BIGINT NOT NULL,
  UNIQUE (vault_id, page, actor, seq)
);
CREATE INDEX page_frames_change ON page_frames (vault_id, page, change_no);
CREATE TABLE page_heads (
  vault_id INTEGER NOT NULL REFERENCES vaults (id) ON DELETE CASCADE,
  page BLOB NOT NULL,
  actor BIGINT NOT NULL,
  seq BIGINT NOT NULL,
  PRIMARY KEY (vault_id, page, actor)
);
CREATE TABLE page_windows (
  vault_id INTEGER NOT NULL REFERENCES vaults (id) ON DELETE CASCADE,
  page BLOB NOT NULL,
  actor BIGINT NOT NULL,
  window_no BIGINT NOT NULL,
  digest BLOB NOT NULL,
  PRIMARY KEY (vault_id, page, actor, window_no)
);
CREATE TABLE page_changes (
  vault_id INTEGER NOT NULL REFERENCES vaults (id) ON DELETE CASCADE,
  page BLOB NOT NULL,
  change_no BIGINT NOT NULL,
  PRIMARY KEY (vault_id, page)
);
CREATE INDEX page_changes_change ON page_changes (vault_id, change_no);
CREATE TABLE page_reports (
  vault_id INTEGER NOT NULL REFERENCES vaults (id) ON DELETE CASCADE,
  page BLOB NOT NULL,
  device BIGINT NOT NULL,
  actor BIGINT NOT NULL,
  seq BIGINT NOT NULL,
  PRIMARY KEY (vault_id, page, device, actor)
);
)sql";

// The asset register and asset bytes. One register entry per (vault,
// asset) with its revision, sealed entry, whether bytes follow, the bytes
// committed to it (blob_*) and its kept slot (kept_*), numbered in the
// vault's asset change sequence. Committed bytes are kept in chunks under
// their seal, so that a part is read without the whole. An asset upload
// session remembers the revision its bytes are for.
constexpr const char* kV10 = R"sql(CREATE TABLE asset_register (
  id INTEGER NOT NULL PRIMARY KEY,
  vault_id INTEGER NOT NULL REFERENCES vaults (id) ON DELETE CASCADE,
  asset BLOB NOT NULL,
  rev_counter BIGINT NOT NULL,
  rev_actor BIGINT NOT NULL,
  nonce BLOB NOT NULL,
  ciphertext BLOB NOT NULL,
  bytes_follow INTEGER NOT NULL,
  blob_seal BLOB,
  blob_total_len BIGINT,
  blob_nonce BLOB,
  kept_counter BIGINT,
  kept_actor BIGINT,
  kept_seal BLOB,
  kept_total_len BIGINT,
  kept_nonce BLOB,
  seq BIGINT NOT NULL,
  UNIQUE (vault_id, asset)
);
CREATE INDEX asset_register_seq ON asset_register (vault_id, seq);
CREATE TABLE asset_blobs (
  vault_id INTEGER NOT NULL REFERENCES vaults (id) ON DELETE CASCADE,
  seal BLOB NOT NULL,
  chunk_offset BIGINT NOT NULL,
  bytes BLOB NOT NULL,
  PRIMARY KEY (vault_id, seal, chunk_offset)
);
ALTER TABLE upload_sessions ADD COLUMN rev_counter BIGINT;
ALTER TABLE upload_sessions ADD COLUMN rev_actor BIGINT;
)sql";

// Each page's snapshot (kind 0) and compaction (kind 1) slot: the blob's
// seal, nonce, cut (a version vector as a count and actor/counter varint
// pairs; NULL for none) and length, its bytes kept in chunks under the
// seal (page_blob_chunks) so that a part is read without the whole. A
// page's prune floor is kept per actor (page_floors). A part session for a
// page blob remembers the blob's cut.
constexpr const char* kV11 = R"sql(CREATE TABLE page_slots (
  vault_id INTEGER NOT NULL REFERENCES vaults (id) ON DELETE CASCADE,
  page BLOB NOT NULL,
  kind INTEGER NOT NULL,
  seal BLOB NOT NULL,
  nonce BLOB NOT NULL,
  cut BLOB,
  total_len BIGINT NOT NULL,
  PRIMARY KEY (vault_id, page, kind)
);
CREATE TABLE page_blob_chunks (
  vault_id INTEGER NOT NULL REFERENCES vaults (id) ON DELETE CASCADE,
  seal BLOB NOT NULL,
  chunk_offset BIGINT NOT NULL,
  bytes BLOB NOT NULL,
  PRIMARY KEY (vault_id, seal, chunk_offset)
);
CREATE TABLE page_floors (
  vault_id INTEGER NOT NULL REFERENCES vaults (id) ON DELETE CASCADE,
  page BLOB NOT NULL,
  actor BIGINT NOT NULL,
  seq BIGINT NOT NULL,
  PRIMARY KEY (vault_id, page, actor)
);
ALTER TABLE upload_sessions ADD COLUMN cut BLOB;
)sql";

// The lanes of the batch exchange. A history record now holds its sealed
// bytes (nonce, ciphertext) and the number it took in the vault's history
// sequence (vaults.history_seq, the latest); a record filed only to name
// a blob has neither. The asset register keeps numbering its changes by
// its own seq column. A register entry's sealed bytes count towards the
// vault's stored bytes from now on, those held already included.
constexpr const char* kV12 =
    R"sql(ALTER TABLE vaults ADD COLUMN history_seq BIGINT NOT NULL DEFAULT 0;
ALTER TABLE history_records ADD COLUMN nonce BLOB;
ALTER TABLE history_records ADD COLUMN ciphertext BLOB;
ALTER TABLE history_records ADD COLUMN number BIGINT;
CREATE INDEX history_records_number ON history_records (vault_id, number);
UPDATE vaults SET bytes = bytes + (SELECT COALESCE(SUM(length(nonce) + length(ciphertext)), 0)
  FROM asset_register r WHERE r.vault_id = vaults.id);
)sql";

// What the nodes of one database share beside the data: the rate buckets
// keyed by an e-mail (tokens in millionths, the last touch in nanoseconds
// of the relay's clock), and the changes made through the test hooks, in
// the order every node applies them.
constexpr const char* kV13 = R"sql(CREATE TABLE rate_buckets (
  name TEXT NOT NULL,
  bucket_key TEXT NOT NULL,
  tokens BIGINT NOT NULL,
  at_ns BIGINT NOT NULL,
  PRIMARY KEY (name, bucket_key)
);
CREATE TABLE test_changes (
  seq BIGINT NOT NULL PRIMARY KEY,
  body TEXT NOT NULL
);
)sql";

// Frames are looked up by change number only among the registry's (a push
// held back by registry frames its device has not seen, a poll's registry
// number): the index of every page's frames by change number, which each
// frame's insert kept and nothing else read, gives way to one of Register
// frames alone, the registry page's only kind (an upload of another kind
// there, or of that kind elsewhere, is refused). The index names the kind,
// which no statement binds: an index conditioned on a bound column (the
// page) makes SQLite prepare every statement binding it again at each run.
constexpr const char* kV14 = R"sql(DROP INDEX page_frames_change;
CREATE INDEX page_frames_register_change ON page_frames (vault_id, change_no) WHERE kind = 2;
)sql";

}  // namespace

std::vector<sqlstore::Migration> migrations() {
  return {*sqlstore::Migration::parse("V1__relay_meta", kV1),
          *sqlstore::Migration::parse("V2__accounts", kV2),
          *sqlstore::Migration::parse("V3__resets", kV3),
          *sqlstore::Migration::parse("V4__devices_key_epoch", kV4),
          *sqlstore::Migration::parse("V5__roots_vaults", kV5),
          *sqlstore::Migration::parse("V6__vaults_root_index", kV6),
          *sqlstore::Migration::parse("V7__history_blobs", kV7),
          *sqlstore::Migration::parse("V8__history_records", kV8),
          *sqlstore::Migration::parse("V9__page_frames", kV9),
          *sqlstore::Migration::parse("V10__asset_register", kV10),
          *sqlstore::Migration::parse("V11__page_slots", kV11),
          *sqlstore::Migration::parse("V12__sync_lanes", kV12),
          *sqlstore::Migration::parse("V13__node_share", kV13),
          *sqlstore::Migration::parse("V14__register_change_index", kV14)};
}

}  // namespace nolvi::relay::sqlite_schema
