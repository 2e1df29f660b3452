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

}  // namespace

std::vector<sqlstore::Migration> migrations() {
  return {*sqlstore::Migration::parse("V1__relay_meta", kV1),
          *sqlstore::Migration::parse("V2__accounts", kV2)};
}

}  // namespace nolvi::relay::sqlite_schema
