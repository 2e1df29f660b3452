#pragma once

// The machine-wide account store as the rest of the core sees it: its
// connection under a lock, this device's actor id and a vault's stored
// root. The account feature provides the store and registers it under this
// type; page history reads through it and draws its record numbers from
// the store's `history_seq_floor` table under the same lock, keeping the
// block it drew ahead during a sync round beside it (`seq_reserve`).
//
//   auto store = app.states().try_get<kernel::account::AccountStore>();
//   if (store) {
//     auto actor = store->device_actor_id();
//     auto conn = store->lock();         // held for every statement run on it
//     if (conn) (*conn)->prepare("...");
//   }
//
// Until an account store is registered, callers take the paths they keep
// for an absent one (local-only history records, for instance).
//
// It also holds the relay session's local half: the installed session row
// (e-mail, the relay origin it was made on, the refresh token when it is
// kept in account.db), the optional OS keyring that keeps the token
// otherwise, the session-expired flag and the suspension notice.
//
//   auto session = store->installed_session();
//   if (session && session->refresh_token) use(session->refresh_token->view());

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "secret/secret.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::kernel::account {

// The refusals of `AccountStore::lock`.
inline constexpr std::string_view kUnavailable =
    "account DB unavailable this session (degraded launch)";
inline constexpr std::string_view kPoisoned = "account-db lock poisoned";
// A stored vault root of another width.
inline constexpr std::string_view kBadRootWidth = "a stored RootId is not 16 bytes";

// The store's connection while its lock is held; the lock is released when
// the last copy of the hold goes.
class AccountLock {
 public:
  AccountLock(sqlstore::Connection& conn, std::shared_ptr<void> hold)
      : conn_(&conn), hold_(std::move(hold)) {}

  sqlstore::Connection& operator*() const { return *conn_; }
  sqlstore::Connection* operator->() const { return conn_; }

 private:
  sqlstore::Connection* conn_;
  std::shared_ptr<void> hold_;
};

// How a generation's key relates to its root; deriving it is the only way.
enum class KeySource : std::uint8_t { Derived };

// One `vault_roots` row as read for a local vault: the root, its key sealed
// under the account key, the vault's current generation, the lineage epoch
// this device committed, and the root key's optional second wrap under the
// recovery-kit key with the kit rotation it reached the relay under.
struct StoredVaultRoot {
  std::array<std::uint8_t, 16> root{};
  std::vector<std::uint8_t> wrapped_root;
  std::array<std::uint8_t, 16> generation{};
  KeySource key_source = KeySource::Derived;
  std::int64_t epoch = 0;
  std::optional<std::vector<std::uint8_t>> kit_wrap;
  std::optional<std::int64_t> kit_rotation;
  friend bool operator==(const StoredVaultRoot&, const StoredVaultRoot&) = default;
};

// The durable mark of a lineage change begun for a vault: it stays in the
// account store until the change is complete everywhere, so a run cut
// short is seen on the next start.
struct PendingTransition {
  enum class Kind { Rejoin };
  Kind kind = Kind::Rejoin;
  std::array<std::uint8_t, 16> root{};
  std::array<std::uint8_t, 16> vault_id{};
};

// The OS credential store, where a session's refresh token lives when one
// could be used at sign-in. Entries are named by the session hooks below.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // The entry's bytes, none when there is no such entry.
  virtual Result<std::optional<secret::SecretBytes>> get(std::string_view entry) = 0;
  virtual Result<void> set(std::string_view entry, std::string_view text) = 0;
};

// The signed-in session as the account row holds it. The refresh token is
// absent when it lives in the keyring.
struct InstalledSession {
  std::optional<std::string> email;
  std::optional<std::string> origin;
  std::optional<secret::SecretText> refresh_token;
};

// What the relay last said about a suspended account.
struct SuspensionNotice {
  bool raised = false;
  std::optional<std::string> sentence;
  // The notice's lock is broken: the sentence could not be read.
  bool unreadable = false;
};

class AccountStore;

// The account feature's session rules the relay client calls through the
// store: whether the installed session belongs to another relay (and, if
// so, ending it), and the name of a session's keyring entry.
struct SessionHooks {
  // The store and the current relay address; true when it signed out.
  std::function<Result<bool>(AccountStore&, std::string_view relay_address)>
      sign_out_if_other_relay;
  // The session origin and the e-mail.
  std::function<Result<std::string>(std::string_view origin, std::string_view email)>
      session_key_name;
};

class AccountStore {
 public:
  explicit AccountStore(exhaustion::ExhaustionState exhaustion)
      : exhaustion_(std::move(exhaustion)) {}
  virtual ~AccountStore() = default;
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  // The connection under the store's mutex; Io kUnavailable when the store
  // did not open at launch, Io kPoisoned when a holder failed mid-use.
  virtual Result<AccountLock> lock() = 0;
  // This device's actor id, minted and stored on first use.
  virtual Result<std::uint64_t> device_actor_id() = 0;
  // The vault's stored root, or none when the vault has no root here.
  virtual Result<std::optional<StoredVaultRoot>> load_vault_root(std::string_view vault_id) = 0;

  // Writes of the vault roots and lineage marks. Their writers come with a
  // later step: until then each answers that it is not available.
  virtual Result<void> set_vault_root(std::string_view vault_id, const StoredVaultRoot& root);
  virtual Result<void> record_pending_transition(std::string_view vault_id,
                                                 const PendingTransition& transition);
  virtual Result<void> clear_pending_transition(std::string_view vault_id);

  // The data root's disk-full latch that every write of this store feeds.
  const exhaustion::ExhaustionState& exhaustion() const { return exhaustion_; }

  // Record numbers of one actor that page history drew from
  // `history_seq_floor` ahead of need and hands out from memory: the
  // stored floor is `end`, and `next` through `end` are drawn and not yet
  // handed out. Page history owns the fields; all but `scopes` are read
  // and written only while `lock()` is held.
  struct SeqReserve {
    std::atomic<int> scopes{0};  // open spans that may draw ahead; with none, draws are exact
    bool held = false;           // `actor`, `next` and `end` describe a drawn block
    std::uint64_t actor = 0;
    std::int64_t next = 0;
    std::int64_t end = 0;
    std::int64_t handed = 0;  // seqs handed out since the first span opened
  };
  SeqReserve& seq_reserve() { return seq_reserve_; }

  // ---- The relay session ----

  // The account row's e-mail, session origin and refresh token; all absent
  // without the row.
  Result<InstalledSession> installed_session();
  // "UPDATE account SET refresh_token = ?1 WHERE id = 0" under the store's
  // lock; the outcome feeds the data root's disk-full latch.
  Result<void> store_refresh_token(std::string_view token);

  // The keyring, none when no keyring could be used.
  std::shared_ptr<Keyring> keyring() const;
  void set_keyring(std::shared_ptr<Keyring> keyring);

  // The account feature's session rules; until it binds them the store
  // answers "not signed out" and names no keyring entry it could not use.
  void bind_session_hooks(SessionHooks hooks);
  Result<bool> sign_out_if_other_relay(std::string_view relay_address);
  Result<std::string> session_key_name(std::string_view origin, std::string_view email);

  // Raised when the relay refused the session; lowered by a refresh.
  bool session_expired() const { return session_expired_.load(); }
  void set_session_expired(bool expired) { session_expired_.store(expired); }

  // The suspension notice behind its own lock. Recording replaces an
  // earlier sentence; on a broken lock the flag is still raised and the
  // sentence dropped.
  void record_suspension(std::optional<std::string> sentence);
  void clear_suspension_notice();
  SuspensionNotice suspension_notice();

 private:
  exhaustion::ExhaustionState exhaustion_;
  SeqReserve seq_reserve_;
  mutable std::mutex session_mu_;  // the keyring handle and the hooks
  std::shared_ptr<Keyring> keyring_;
  SessionHooks hooks_;
  std::atomic<bool> session_expired_{false};
  std::atomic<bool> suspension_raised_{false};
  base::PoisonMutex<std::optional<std::string>> suspension_sentence_;
};

}  // namespace nolvi::kernel::account
