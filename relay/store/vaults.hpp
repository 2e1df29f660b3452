#pragma once

// The rows and answers of the root and relay-vault operations: roots with
// their sealed keys and lineage, vault bindings and labels, the vault
// guard every vault-scoped route passes, and the lineage writes
// (supersession, retire and hand-over).
//
//   auto verdict = store.put_vault_label(VaultAccess{...}, label);

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "relay/store/accounts.hpp"
#include "relay/store/common.hpp"

namespace nolvi::relay {

// An account may hold this many roots and this many relay vaults; its
// storage allowance is this many bytes unless the operator set another.
inline constexpr std::int64_t kRootLimit = 1'000;
inline constexpr std::int64_t kVaultLimit = 100;
inline constexpr std::int64_t kAllowanceBytes = 10LL * 1024 * 1024 * 1024;

// One root as the relay keeps it: its sealed key, its kit wrap, its
// lineage and the generation (relay vault) it currently names.
struct RootRow {
  Id16 root{};
  Bytes blob;
  std::optional<Id16> generation;
  std::optional<Id16> stored_generation;
  std::int64_t epoch = 0;
  bool derived = false;  // key_source "derived"
  std::optional<Id16> parent;
  std::optional<Bytes> record;
  bool retired = false;
  std::optional<Id16> successor;
  std::optional<Bytes> successor_certificate;
  std::optional<Id16> predecessor;
  std::optional<Bytes> predecessor_certificate;
  Bytes kit_wrap;
};

struct RootWrite {
  FencedWrite fence;
  Capability capability{};
  std::uint64_t declared_kit_generation = 0;
  Id16 root{};
  Bytes blob;
  Bytes kit_wrap;
  // The generation a new root is founded on, from "founding".
  std::optional<Id16> founding;
  // A succession: the root this one succeeds, the certificate of it and
  // the digest of the vault-write capability of the vault it carries on.
  struct Link {
    Id16 predecessor{};
    std::optional<Bytes> certificate;
    Digest32 vault_write{};
  };
  std::optional<Link> link;
};

// A lineage certificate is at most this long.
inline constexpr std::size_t kCertificateLimit = 4'096;

// Why the kit fence refused a key write.
struct KitFenceRefusal {
  enum class Kind { Generation, WrapRequired, SeedRequired };
  Kind kind = Kind::Generation;
  std::int64_t current = 0;
};

struct RootWriteResult {
  enum class Kind {
    Stored,
    CapabilityRefused,
    Fenced,
    Kit,
    Foreign,
    LimitReached,
    // A succession's refusals: no vault of the account under the
    // vault-write capability; the vault bound to another root (`other`);
    // the predecessor unknown; the certificate missing, too long, or not
    // the one the succession was made with; the predecessor succeeded by
    // another root (`other`).
    VaultWriteRefused,
    BoundRootConflict,
    UnknownPredecessor,
    CertificateRequired,
    CertificateMalformed,
    CertificateDiffers,
    PredecessorConflict,
  };
  Kind kind = Kind::Stored;
  FenceRefusal fence;
  KitFenceRefusal kit;
  Id16 other{};
};

struct Binding {
  FencedWrite fence;
  Capability capability{};
  Id16 vault{};
  Id16 root{};
  // SHA-256 of the vault-write capability.
  Digest32 vault_write{};
};

struct BindResult {
  enum class Kind {
    Bound,
    CapabilityRefused,
    Fenced,
    Foreign,
    UnknownRoot,
    LimitReached,
    // Bound to this root under another vault-write capability.
    VaultWriteRefused,
    // Bound to `bound`, which holds data / does not.
    HasCurrent,
    BoundElsewhere,
  };
  Kind kind = Kind::Bound;
  FenceRefusal fence;
  Id16 bound{};
};

struct VaultRow {
  Id16 vault{};
  std::int64_t created_at = 0;
  std::int64_t bytes = 0;
  std::optional<Id16> root;
  bool derived = false;
  std::optional<Id16> superseded_by;
  std::optional<Bytes> superseded_by_certificate;
};

struct VaultList {
  std::vector<VaultRow> vaults;  // in the order they were made
  std::int64_t allowance_bytes = kAllowanceBytes;
};

// A vault-scoped request as the guard sees it.
struct VaultAccess {
  std::int64_t account_id = 0;
  Id16 vault{};
  // The "nolvi-vault-root" it presents; nothing for "unbound".
  std::optional<Id16> root;
  // A write's vault-write capability digest; nothing for a read.
  std::optional<Digest32> vault_write;
};

// The guard of vault-scoped routes, in its order.
struct VaultVerdict {
  enum class Kind { Pass, Unknown, Foreign, Superseded, RootMismatch, VaultWriteRefused };
  Kind kind = Kind::Pass;
  // RootMismatch: the bound root, its epoch and its successor.
  std::optional<Id16> current;
  std::int64_t epoch = 0;
  std::optional<Id16> successor;
};

struct LabelRead {
  VaultVerdict verdict;
  std::optional<Bytes> label;
};

// ---- Lineage: supersession, retire and hand-over ----
//
// Each is an account write in one transaction that reads the state it
// tests. A repeat of an applied request is recognised from the state it
// left and gets the first answer again, so that a client that lost the
// answer never reads its own success as a lost race.

struct Supersession {
  std::int64_t account_id = 0;
  Capability capability{};
  Id16 vault{};
  Id16 successor{};
  Bytes certificate;
};

enum class SupersedeOutcome {
  Superseded,
  CapabilityRefused,
  // The vault unknown; another account's.
  Unknown,
  Foreign,
  // The successor vault is not one of the account's.
  UnknownSuccessor,
  CertificateRequired,
  CertificateMalformed,
  // Superseded before, by another successor or under another certificate.
  CertificateDiffers,
};

struct RootRetire {
  std::int64_t account_id = 0;
  Capability capability{};
  Id16 root{};
  Id16 parent{};
  Bytes certificate;
  std::int64_t now = 0;
};

struct HandOver {
  std::int64_t account_id = 0;
  Capability capability{};
  Id16 root{};
  Id16 parent{};
  Id16 generation{};
  // The epoch the hand-over moves the root to: the stored one + 1.
  std::uint64_t epoch = 0;
  Bytes record;
  Digest32 write_verifier{};
  std::int64_t now = 0;
};

// The answer of a retire or a hand-over: accepted with the root's epoch
// and the root now current, or the compare-and-set lost with the root's
// state (its epoch, successor, the root current and the key source).
struct LineageResult {
  enum class Kind {
    Accepted,
    Conflict,
    CapabilityRefused,
    ResetWindow,
    // The root unknown; another account's; the parent another account's.
    UnknownRoot,
    Foreign,
    ForeignParent,
    CertificateRequired,
    CertificateMalformed,
    CertificateDiffers,
    // A hand-over's generation is another account's vault; making it would
    // pass the account's number of vaults.
    ForeignGeneration,
    LimitReached,
  };
  Kind kind = Kind::Accepted;
  std::int64_t epoch = 0;
  std::optional<Id16> current;
  std::optional<Id16> successor;
  bool derived = false;
};

}  // namespace nolvi::relay
