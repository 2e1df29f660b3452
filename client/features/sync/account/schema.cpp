#include "client/features/sync/account/account.hpp"

// The account store's schema. These texts are frozen once shipped: the
// ledger keeps a checksum of each, and a store whose recorded checksum
// differs is refused as one this program did not build. A schema change is
// a new migration with the next version.
namespace nolvi::features::sync::account {
namespace {

constexpr std::string_view kV1Account =
    R"sql(-- This device's identity and the signed-in account. One row, id 0.
-- The refresh token is kept here only when no system credential store takes
-- it; the file's owner-only mode protects it. The password and the access
-- token are never stored anywhere on disk.
CREATE TABLE account (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  device_actor_id INTEGER NOT NULL,
  refresh_token TEXT,
  device_label TEXT,
  email TEXT,
  kdf_version INTEGER,
  bound_origin TEXT,
  session_origin TEXT,
  change_from_kdf INTEGER,
  change_to_kdf INTEGER,
  account_instance BLOB,
  key_refused TEXT CHECK (key_refused IN ('master-password', 'password-before-change')),
  -- The two KDF versions of an open credential change are set together.
  CHECK ((change_from_kdf IS NULL) = (change_to_kdf IS NULL))
);

-- The durable marker of a master-password change: one row per vault being
-- re-wrapped. The change re-wraps first and flips the relay credential
-- last, so every vault stays openable under exactly one of the passwords.
CREATE TABLE pending_rewrap (
  local_vault_id TEXT NOT NULL PRIMARY KEY,
  vault_id BLOB NOT NULL,
  new_wrapped BLOB NOT NULL,
  put_done INTEGER NOT NULL DEFAULT 0,
  root BLOB,
  new_wrapped_root BLOB,
  key_epoch INTEGER NOT NULL,
  CHECK ((root IS NULL) = (new_wrapped_root IS NULL))
);

-- Each vault's root: its permanent identity and key above its generations.
-- This table is the authority; a vault's sync store caches the same facts.
-- A row without an e-mail is unclaimed (re-seeded from such a cache) and
-- reads as the signed-in account's. The epoch has no default: an omitted
-- epoch read as 0 would lower the anti-rollback fence. A kit rotation
-- stamp implies a kit wrap.
CREATE TABLE vault_roots (
  local_vault_id TEXT NOT NULL PRIMARY KEY,
  root BLOB NOT NULL,
  wrapped_root BLOB NOT NULL,
  generation BLOB NOT NULL,
  key_source TEXT NOT NULL CHECK (key_source = 'derived'),
  epoch INTEGER NOT NULL,
  kit_wrap BLOB,
  kit_rotation INTEGER,
  email TEXT,
  CHECK (kit_rotation IS NULL OR kit_wrap IS NOT NULL)
);

-- The account key epoch this device believes in. No row reads as 0.
CREATE TABLE account_key_epoch (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  key_epoch INTEGER NOT NULL
);

-- A lineage transition made durable before the relay call that performs
-- it. The primary key is the whole concurrency rule: one open transition
-- per vault.
CREATE TABLE pending_transition (
  local_vault_id TEXT NOT NULL PRIMARY KEY,
  kind TEXT NOT NULL,
  payload BLOB NOT NULL,
  relay_committed INTEGER NOT NULL DEFAULT 0
);

-- This device's half of the account's recovery kit. One row, id 0. A
-- password change stages its re-wrap of the seed with the epoch it
-- belongs to; the two are set together.
CREATE TABLE recovery_kit (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  email TEXT NOT NULL,
  wrapped_seed BLOB NOT NULL,
  kit_generation INTEGER NOT NULL DEFAULT 0,
  kit_rotation INTEGER NOT NULL DEFAULT 0,
  kit_pending INTEGER NOT NULL DEFAULT 0,
  seed_published INTEGER NOT NULL DEFAULT 0,
  new_wrapped_seed BLOB,
  key_epoch INTEGER,
  CHECK ((new_wrapped_seed IS NULL) = (key_epoch IS NULL))
);

-- The roots each root succeeds, per account, oldest first.
CREATE TABLE root_lineage (
  email TEXT NOT NULL,
  root BLOB NOT NULL,
  chain BLOB NOT NULL,
  PRIMARY KEY (email, root)
);

-- What this device lost a lineage race to: kept as a set so a later
-- resolution still refuses it after the transition marker is gone.
CREATE TABLE refused_lineage (
  email TEXT NOT NULL,
  root BLOB NOT NULL,
  artifact BLOB NOT NULL,
  PRIMARY KEY (email, root, artifact)
);

-- The floor under this device's attachment-register counter. It records
-- draws the relay never stored, so nothing can rebuild it; writers only
-- raise it.
CREATE TABLE asset_counter_floor (
  actor INTEGER NOT NULL,
  vault BLOB NOT NULL,
  floor INTEGER NOT NULL,
  PRIMARY KEY (actor, vault)
);
)sql";

constexpr std::string_view kV2HistorySeqFloor =
    R"sql(-- The floor under this device's history record numbers, one per actor
-- across every history plane, so that (actor, seq) names one record
-- wherever it lands. Nothing rebuilds it; a fresh history store continues
-- above it.
CREATE TABLE history_seq_floor (
  actor INTEGER NOT NULL PRIMARY KEY,
  floor INTEGER NOT NULL
);
)sql";

}  // namespace

const std::vector<sqlstore::Migration>& migrations() {
  static const std::vector<sqlstore::Migration> list = {
      *sqlstore::Migration::parse("V1__account", std::string(kV1Account)),
      *sqlstore::Migration::parse("V2__history_seq_floor", std::string(kV2HistorySeqFloor)),
  };
  return list;
}

}  // namespace nolvi::features::sync::account
