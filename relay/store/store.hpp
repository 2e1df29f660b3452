#pragma once

// The relay's storage, as the request handlers see it: typed operations and
// nothing else. No handler writes SQL; each operation is one transaction,
// and a request uses one operation for what it changes. The operations are
// written once, over the statement interface of relay/store/sql/, and a
// backend (SQLite through sqlstore/) gives its connections, transactions
// and schema; tests/relay/store_conformance runs the same typed suite
// against each.
//
//   auto store = relay::open_store("relay.db", clock);   // or "postgresql://..."
//   if (!store) { ... store.error().damaged ... }
//   (*store)->set_meta("k", "v");
//
// The SQLite file is opened with write-ahead logging (readers never wait
// for the writer), 0600 in a 0700 folder. A damaged file (a failed
// quick_check, a migration that differs from the one shipped, a ledger a
// newer relay wrote) is never rebuilt: the operator restores a backup.

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/clock/bucket.hpp"
#include "relay/clock/clock.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/merkle.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::relay {

// A failure of a store operation, with a sentence for the log.
struct StoreFailure {
  std::string text;
  // The disk (or the store's file system) is full: nothing a retry soon
  // cures, unlike a busy store.
  bool disk_full = false;
  // The database gave the transaction up (a serialization failure or a
  // deadlock with another): running it again may succeed.
  bool conflict = false;
};

template <class T>
using StoreResult = std::expected<T, StoreFailure>;

using Digest32 = std::array<std::uint8_t, 32>;

// A spent refresh token is kept this long, so that its reuse is noticed.
inline constexpr std::int64_t kSpentTokenKeep = 7 * 24 * 3600;
// A reset taken back forbids another undo for this long, and a reset row
// is kept this long after its last event.
inline constexpr std::int64_t kResetKeep = 7 * 24 * 3600;
using Instance = std::array<std::uint8_t, 16>;

// One account. Secrets are never here in the clear: the password only as
// its Argon2id string, tokens and codes only as SHA-256 digests elsewhere.
struct AccountRow {
  std::int64_t id = 0;
  std::string email;  // normalised
  std::string password_hash;
  std::optional<std::vector<std::uint8_t>> verifier;
  Instance instance{};
  bool verified = false;
  bool suspended = false;
  std::optional<std::string> sentence;
  bool has_kit = false;
  std::int64_t created_at = 0;
  // Until then a password reset may still be undone, and what destroys
  // data or moves the account is refused.
  std::optional<std::int64_t> reset_window_until;
  // The account key epoch C; it moves only with a password flip.
  std::int64_t key_epoch = 0;
  // The credential the last password flip replaced: a device still holding
  // it is told the password changed elsewhere rather than that it is wrong.
  std::optional<std::string> superseded_password_hash;
  // The last flip, for answering its identical repeat as it was answered:
  // the session that made it and the digest of its request.
  std::optional<std::int64_t> flip_session;
  std::optional<std::vector<std::uint8_t>> flip_digest;
};

// A one-time code waiting in auth_codes.
struct CodeSpec {
  Digest32 hash{};
  std::int64_t expires_at = 0;
  int tries = 0;
};

// A registration as the handler prepared it.
struct Registration {
  std::string email;
  std::string password_hash;
  Instance instance{};
  CodeSpec code;
  // The invitation's digest; nothing when none was given.
  std::optional<Digest32> invitation;
  bool invitation_required = false;
  std::int64_t now = 0;
};

enum class RegisterOutcome {
  // A new account, or an unverified one given a new password and code.
  Pending,
  // The address is verified already: nothing changed.
  AlreadyVerified,
  // The invitation is required and missing, unknown or spent.
  InvitationRefused,
};

struct RegisterResult {
  RegisterOutcome outcome = RegisterOutcome::Pending;
  std::int64_t account_id = 0;
};

// A fresh token pair, as digests, with its expiries.
struct TokenPair {
  Digest32 access{};
  Digest32 refresh{};
  std::int64_t access_expires_at = 0;
  std::int64_t refresh_expires_at = 0;
};

enum class RefreshOutcome {
  Rotated,
  // Unknown, expired, or its session ended.
  Refused,
  // Spent before: its whole session is revoked now.
  Replayed,
  Suspended,
};

struct RefreshResult {
  RefreshOutcome outcome = RefreshOutcome::Refused;
  AccountRow account;
  std::int64_t session_id = 0;
};

// A password reset as the request handler prepared it: the mailed reset
// code and cancel code (digests) with their expiries.
struct ResetStart {
  std::int64_t account_id = 0;
  CodeSpec code;
  Digest32 cancel{};
  std::int64_t cancel_expires_at = 0;
  std::int64_t now = 0;
};

// What completing a reset with a code sets: the new credential, its
// verifier, the first session's tokens, and the window's end.
struct ResetCompletion {
  std::int64_t account_id = 0;
  Digest32 code{};
  std::string password_hash;
  std::vector<std::uint8_t> verifier;
  TokenPair tokens;
  std::int64_t window_until = 0;
  std::int64_t now = 0;
};

struct CompletedReset {
  AccountRow account;
  std::int64_t session_id = 0;
};

// The completed reset an undo would take back, with the credential it
// replaced (to check the previous password against).
struct UndoableReset {
  std::int64_t reset_id = 0;
  std::string previous_password_hash;
};

enum class CancelOutcome {
  // A completed reset taken back: the previous credential restored.
  Restored,
  // A reset not completed yet: its code is dead.
  Withdrawn,
  // Unknown, expired, spent, or not allowed (see undoable_reset).
  Refused,
};

// The answer of an operation that the account's state may forbid.
enum class GuardOutcome {
  Done,
  // The password is no longer the one the request proved.
  Changed,
  // A reset window is open.
  ResetWindow,
  // A password change holds the key-epoch lease.
  KeyEpochChanging,
};

// What `gc` removed, or would remove.
struct GcCounts {
  std::int64_t tokens = 0;
  std::int64_t codes = 0;
  std::int64_t sessions = 0;
  std::int64_t resets = 0;
  std::int64_t uploads = 0;   // part-upload sessions ended
  std::int64_t accounts = 0;  // left unverified for kUnverifiedKeep
};
// An account whose address was never verified is removed this long after
// its registration.
inline constexpr std::int64_t kUnverifiedKeep = 7 * 24 * 3600;

// The session a live access token belongs to.
struct BearerRow {
  std::int64_t session_id = 0;
  AccountRow account;
  // The device the session registered as, once it did.
  std::optional<std::uint64_t> actor;
};

// A lease on the next key epoch: taken by a session that begins a password
// change, open until the flip or until its holder has made no fenced write
// for kLeaseIdle seconds. A lease of no session (test hook) is held by none.
inline constexpr std::int64_t kLeaseIdle = 30 * 60;
struct Lease {
  std::int64_t key_epoch = 0;  // L = C + 1
  std::int64_t began_at = 0;
  std::optional<std::int64_t> holder;
};

struct KeyEpochState {
  std::int64_t key_epoch = 0;
  // Only while it is open.
  std::optional<Lease> lease;
};

// Why the key-epoch fence refused a write; the fence passes when the
// caller holds the open lease and declares its epoch, or when no lease is
// open and it declares C.
struct FenceRefusal {
  enum class Kind {
    // A lease is open and the write is not its holder's at its epoch:
    // {"key_epoch":L,"began_at":T}.
    Changing,
    // Declared below C: {"current_key_epoch":C}.
    Stale,
    // Declared above C with no lease open (or a flip without one):
    // {"key_epoch":C}.
    NoChange,
  };
  Kind kind = Kind::NoChange;
  std::int64_t key_epoch = 0;
  std::int64_t began_at = 0;
};

// The account-write capability's digest a write presents: SHA-256 of the
// capability, compared with the account's verifier. An account without a
// verifier takes the first digest presented.
using Capability = Digest32;

// The default number of devices an account may register.
inline constexpr std::int64_t kDeviceLimit = 10;

struct DeviceRegistration {
  std::int64_t account_id = 0;
  std::int64_t session_id = 0;
  std::uint64_t actor = 0;
  std::string label;
  // Nothing: not checked (the test hook).
  std::optional<Capability> capability;
  // Used when the account has no limit of its own.
  std::int64_t default_limit = kDeviceLimit;
  std::int64_t now = 0;
};

enum class DeviceOutcome {
  Registered,
  // Known already; the session is bound to it all the same.
  Known,
  LimitReached,
  CapabilityRefused,
};

struct Attestation {
  std::int64_t account_id = 0;
  std::uint64_t actor = 0;
  Capability capability{};
  std::vector<std::uint8_t> bytes;
  std::int64_t now = 0;
};

struct AttestResult {
  enum class Kind { Stored, UnknownDevice, CapabilityRefused };
  Kind kind = Kind::Stored;
  std::uint64_t put_seq = 0;
};

struct DeviceRow {
  std::uint64_t actor = 0;
  std::string label;
  std::int64_t created_s = 0;
  std::int64_t last_seen_s = 0;
  std::optional<std::vector<std::uint8_t>> attest;
};

struct DeviceList {
  std::vector<DeviceRow> devices;  // in the order they registered
  std::uint64_t read_seq = 0;      // the account's latest put_seq
};

enum class RetireOutcome { Retired, Unknown, CapabilityRefused };

struct BeginResult {
  // Begun (or this session's open lease again), else another's is open.
  bool begun = false;
  Lease lease;
};

// The account's recovery-kit seed as the relay holds it.
struct KitSeed {
  std::vector<std::uint8_t> blob;
  std::int64_t kit_generation = 0;
};

// Why a kit-seed write was refused: {"kind":…,"current_kit_generation":K}.
struct KitRefusal {
  enum class Kind { Generation, SeedConflict };
  Kind kind = Kind::Generation;
  std::int64_t current = 0;
};

// A fenced write's common part: who writes, at which declared key epoch.
struct FencedWrite {
  std::int64_t account_id = 0;
  std::int64_t session_id = 0;
  std::uint64_t declared_epoch = 0;
  std::int64_t now = 0;
};

struct KitWrite {
  FencedWrite fence;
  Capability capability{};
  KitSeed seed;
};

// The answer of a fenced write: done, or which refusal.
struct KitWriteResult {
  enum class Kind { Stored, CapabilityRefused, Fenced, Kit };
  Kind kind = Kind::Stored;
  FenceRefusal fence;
  KitRefusal kit;
};

struct PasswordFlip {
  FencedWrite fence;
  // The credential the handler checked the old auth hash against: the flip
  // happens only while it is still the account's.
  std::string expected_password_hash;
  std::string password_hash;
  std::vector<std::uint8_t> verifier;
  // Written with the flip; it must be the next generation of the seed held.
  std::optional<KitSeed> seed;
  // The request's digest, kept to recognise an identical repeat.
  Digest32 digest{};
};

struct FlipResult {
  enum class Kind { Flipped, Changed, Fenced, Kit };
  Kind kind = Kind::Flipped;
  FenceRefusal fence;
  KitRefusal kit;
  std::int64_t key_epoch = 0;  // C after the flip
};

// ---- Roots and relay vaults ----

using Id16 = std::array<std::uint8_t, 16>;
using Bytes = std::vector<std::uint8_t>;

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

// ---- History blobs ----

// A history blob's sealed text is at most this long.
inline constexpr std::int64_t kHistoryBlobCap = 4'194'320;

// A history blob as it is stored: its seal's nonce and ciphertext.
struct HistoryBlob {
  Id16 blob{};
  Bytes nonce;  // 24 bytes
  Bytes ciphertext;
};

// A write to a vault's history blobs: through the vault guard, refused in
// a reset window, and counted against the account's allowance (its own,
// else `default_allowance`).
struct HistoryBlobWrite {
  VaultAccess access;
  HistoryBlob blob;
  std::int64_t default_allowance = kAllowanceBytes;
  std::int64_t now = 0;
};

struct HistoryBlobResult {
  enum class Kind {
    Done,
    // The vault guard refused: `verdict`.
    Guard,
    ResetWindow,
    // Held already with other bytes.
    Differs,
    // The allowance would be passed.
    Quota,
    // A delete: a history record of the vault names the blob.
    Named,
  };
  Kind kind = Kind::Done;
  VaultVerdict verdict;
};

// A history record of a vault as far as it names a history blob.
struct HistoryRecordRef {
  Id16 vault{};
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  std::optional<Id16> blob;
};

// A slice of a held blob, at most `limit` bytes from `offset`.
struct HistorySlice {
  VaultVerdict verdict;
  // Nothing when the vault holds no such blob.
  std::optional<Bytes> nonce;
  std::int64_t total = 0;
  Bytes bytes;
};

// ---- Part-upload sessions ----
//
// A large blob is staged in parts under a session opened for (plane,
// vault, key) with the whole's length, digest and nonce, and known by its
// token's digest. Parts come in any order and again (the same bytes over a
// held range are taken, other bytes refused); the commit stores the whole
// when every byte is held and the digest matches.

// A session ends this long after its last part.
inline constexpr std::int64_t kUploadLife = 24 * 3600;
inline constexpr std::int64_t kUploadSessions = 16;
inline constexpr std::int64_t kStagedBytes = 512LL * 1024 * 1024;

// ---- The asset register and asset bytes ----
//
// One entry per (vault, asset): its revision, its sealed entry (opaque
// here), whether bytes follow, the bytes committed to it and, beside an
// entry still waiting for its bytes, the kept slot of the last revision
// whose bytes landed. Every change gives the entry the vault's next asset
// number. Committed bytes are stored once under a fresh seal; bytes that
// neither an entry nor a kept slot names go in the same transaction.

// An asset's sealed bytes are at most this long: 25 MiB and the tag.
inline constexpr std::int64_t kAssetBytesCap = 26'214'416;

struct AssetRevision {
  std::uint64_t counter = 0;
  std::uint64_t actor = 0;
  bool operator==(const AssetRevision&) const = default;
};

struct AssetBlobRef {
  Id16 seal{};
  std::int64_t total_len = 0;
  Bytes nonce;  // 24 bytes
  bool operator==(const AssetBlobRef&) const = default;
};

struct KeptSlot {
  AssetRevision revision;
  AssetBlobRef blob;
  bool operator==(const KeptSlot&) const = default;
};

struct AssetEntry {
  Id16 asset{};
  AssetRevision revision;
  Bytes nonce;
  Bytes ciphertext;
  bool bytes_follow = false;
  std::optional<AssetBlobRef> blob;
  std::optional<KeptSlot> kept;
  std::int64_t number = 0;  // in the vault's asset change sequence
};

// An entry written at a revision: a new revision whose bytes follow keeps
// the bytes the entry had (or its kept slot) as the kept slot; one whose
// bytes do not follow (a tombstone) keeps nothing. The same revision again
// keeps what it has.
struct AssetEntryWrite {
  Id16 vault{};
  Id16 asset{};
  AssetRevision revision;
  Bytes nonce;
  Bytes ciphertext;
  bool bytes_follow = false;
};

// The commit of an asset's part-upload session, its bytes to be stored
// under `seal`.
struct AssetCommit {
  VaultAccess access;
  Id16 asset{};
  Digest32 token{};
  Id16 seal{};
  std::int64_t default_allowance = kAllowanceBytes;
  std::int64_t now = 0;
};

enum class AssetCommitOutcome { Committed, MissingParts, HashMismatch, Superseded };

struct AssetCommitResult {
  enum class Kind { Done, Guard, Quota };
  Kind kind = Kind::Done;
  VaultVerdict verdict;
  AssetCommitOutcome outcome = AssetCommitOutcome::Committed;
};

// A read of asset bytes by the revision and seal that name them.
struct AssetPartRead {
  VaultAccess access;
  Id16 asset{};
  AssetRevision revision;
  Id16 seal{};
  std::int64_t offset = 0;
  std::int64_t limit = 0;
};

struct AssetPart {
  VaultVerdict verdict;
  // The entry's bytes or its kept slot's are named: `total` and the bytes
  // from the offset (none when the offset is at or past the total).
  // Otherwise `current` is the entry's bytes, if it has any.
  bool named = false;
  std::int64_t total = 0;
  Bytes bytes;
  std::optional<AssetBlobRef> current;
};

struct UploadOpen {
  VaultAccess access;
  std::string plane;  // "history" or "asset"
  Id16 key{};
  std::int64_t total_len = 0;
  Digest32 sha256{};
  Bytes nonce;
  Digest32 token{};  // the token's digest
  std::int64_t default_allowance = kAllowanceBytes;
  std::int64_t max_sessions = kUploadSessions;
  std::int64_t max_staged = kStagedBytes;
  std::int64_t now = 0;
  // The asset revision the bytes are for.
  AssetRevision revision;
  // A page blob's cut (planes "snapshot" and "compaction").
  std::optional<sync_protocol::VersionVector> cut;
};

struct UploadPart {
  VaultAccess access;
  std::string plane;
  Id16 key{};
  Digest32 token{};
  std::int64_t offset = 0;
  Bytes bytes;
  std::int64_t now = 0;
};

struct UploadResult {
  enum class Kind {
    Done,
    Guard,
    ResetWindow,
    // Open: the blob is held with another digest; another open would pass
    // the sessions or the staged bytes of the account; the allowance.
    Differs,
    StagedCap,
    Quota,
    // Part: no such session (unknown, expired or committed); the part
    // runs past the whole; other bytes over a held range.
    Gone,
    OutOfRange,
    PartConflict,
  };
  Kind kind = Kind::Done;
  VaultVerdict verdict;
};

enum class CommitOutcome { Committed, MissingParts, HashMismatch, Refused, Replayed };

struct CommitResult {
  UploadResult::Kind kind = UploadResult::Kind::Done;  // Done, Guard or ResetWindow
  VaultVerdict verdict;
  CommitOutcome outcome = CommitOutcome::Committed;
};

// ---- Page frames and the batch exchange ----
//
// A vault's pages hold sealed frames per (actor, seq), each with its kind,
// nonce, ciphertext and leaf digest (SHA-256 of its envelope bytes). Every
// accepted frame, and every page purge, takes the vault's next change
// number; a poll asks for what changed after a number. The page of 16 zero
// bytes is the registry stream: it takes "Register" frames only, and every
// other page takes every other kind.

using sync_protocol::Envelope;
using sync_protocol::FrameKind;
using sync_protocol::VersionVector;

inline constexpr Id16 kRegistryPage{};
// A frame's ciphertext is at most this long.
inline constexpr std::size_t kFrameCiphertextCap = 131'072;

struct Coordinate {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const Coordinate&, const Coordinate&) = default;
};

// A descent into a page's Merkle forest: per actor, how far the device's
// tree reaches (`want`) and where it would have the relay's digests begin
// (`from`).
struct DescentAsk {
  VersionVector want;
  VersionVector from;
};

// The relay's answer to a descent: per actor of `want`, where its digests
// begin (`bases`) and the digest of each 64-leaf block from there to the
// smaller of `want` and the relay's extent, the last block shorter; an
// actor the relay lacks has no digest.
struct DescentAnswer {
  std::map<std::uint64_t, std::vector<sync_protocol::Digest>> leaves;
  VersionVector bases;
  std::size_t digests() const {
    std::size_t n = 0;
    for (const auto& [actor, list] : leaves) n += list.size();
    return n;
  }
  friend bool operator==(const DescentAnswer&, const DescentAnswer&) = default;
};

// The leaves of one actor a descent covers: seqs base + 1 to end (none
// when end <= base). The base is the device's `from` when that is a
// multiple of 64 at or above the relay's base, else the relay's base; the
// end is the smaller of `want` and the relay's extent.
struct DescentSpan {
  std::uint64_t base = 0;
  std::uint64_t end = 0;
  friend bool operator==(const DescentSpan&, const DescentSpan&) = default;
};
inline DescentSpan descent_span(std::uint64_t relay_base, std::uint64_t relay_extent,
                                std::uint64_t want, std::uint64_t from) {
  const bool aligned = from % sync_protocol::MERKLE_WINDOW == 0 && from >= relay_base;
  return DescentSpan{aligned ? from : relay_base, std::min(want, relay_extent)};
}

// A digest's most text in the answer: 32 numbers of up to three digits,
// their commas and brackets, and the comma after it.
inline constexpr std::int64_t kDigestText = 32 * 3 + 31 + 2 + 1;
// ---- Page blobs: each page's snapshot and compaction slot ----
//
// A slot holds one sealed blob: a seal (16 random bytes drawn for every
// blob stored), its nonce, an optional cut and its bytes. One rule stores
// a blob however it came (inline in a batch, in a container, by a part
// session's commit): a snapshot is stored unless the slot's cut strictly
// covers its cut; a compaction needs a cut the page's version vector
// covers (else refused), is superseded when the slot's cut strictly covers
// it or it does not cover the prune floor (the frames under the floor live
// only in the slot's blob), and otherwise (an equal cut too) replaces the
// slot, raises the page's
// prune floor to the cut rounded down to a whole 64-leaf window per actor
// (never falling), deletes the frames at or below the floor and the
// windows under it, and takes a change number. A blob the allowance has no
// room for is refused; a replaced blob goes at once.

// A page blob is at most this long.
inline constexpr std::int64_t kPageBlobCap = 64LL * 1024 * 1024;

enum class SlotKind { Snapshot = 0, Compaction = 1 };

using Nonce24 = std::array<std::uint8_t, 24>;

// The relay's reference to a stored blob.
struct SlotRef {
  SlotKind kind = SlotKind::Snapshot;
  Id16 seal{};
  std::int64_t total_len = 0;
  std::optional<VersionVector> cut;
  Nonce24 nonce{};
  friend bool operator==(const SlotRef&, const SlotRef&) = default;
};

// A blob to store, with the seal it takes if it is stored.
struct SlotBlob {
  std::optional<VersionVector> cut;
  Nonce24 nonce{};
  Bytes ciphertext;
  Id16 seal{};
};

enum class SlotOutcome { Stored, Superseded, Refused };

enum class PartCommitOutcome {
  Committed,
  Superseded,
  MissingParts,
  HashMismatch,
  Refused,
  Replayed
};

// A part session's commit asked in a batch: the token's digest, and the
// seal the blob takes.
struct SlotCommit {
  Digest32 token{};
  Id16 seal{};
};

// One page of a batch as the exchange reads it.
struct PageAsk {
  Id16 page{};
  std::optional<VersionVector> report;
  std::optional<VersionVector> have;
  // Downloads resume after this coordinate.
  std::optional<Coordinate> from;
  std::vector<Envelope> upload;
  std::optional<DescentAsk> descent;
  bool want_snapshot = false;
  bool want_compaction = false;
  std::optional<SlotBlob> snapshot;
  std::optional<SlotBlob> compaction;
  std::optional<SlotCommit> commit;
};

// A sweep walks the vault's pages in ascending id (the registry stream,
// all zeros, first), answering each page's version vector and summary
// without frames, this many an answer.
inline constexpr std::size_t kSweepLimit = 256;

enum class SyncMode { Poll, Push, Targeted, SweepStart, SweepContinue };

// How much one answer carries: frames and ciphertext bytes per page and per
// answer, and the answer's text (each frame weighed by `weigh`, its
// encoded length). The first asked page is held to its own budgets only,
// and serves at least one frame when it has any.
struct AnswerBudget {
  std::int64_t page_frames = 2'048;
  std::int64_t page_bytes = 4 * 1024 * 1024;
  std::int64_t answer_frames = 8'192;
  std::int64_t answer_bytes = 8 * 1024 * 1024;
  std::int64_t answer_text = 15 * 1024 * 1024;
};

// ---- The lanes of the batch exchange ----
//
// A batch may carry an asset lane and a history lane beside its pages,
// whatever its mode; a withheld push applies neither. Each vault numbers
// its asset register changes (the entry's number, as the register keeps
// it) and its history records (vaults.history_seq) in sequences of their
// own, and a lane's poll serves what was numbered after its cursor.

// An asset lane write: the sealed register entry at a revision. Above the
// entry's revision it is stored (and numbered); the same revision with the
// same nonce and ciphertext is stored again without change, with other
// bytes refused; a lower one is stale. An entry over kAssetEntryCap, or
// one the allowance has no room for, is refused.
inline constexpr std::size_t kAssetLaneWrites = 512;
inline constexpr std::size_t kAssetEntryCap = 65'536;

struct AssetWrite {
  Id16 asset{};
  AssetRevision revision;
  Bytes nonce;  // 24 bytes
  Bytes ciphertext;
  bool bytes_follow = false;
};

enum class AssetWriteOutcome { Stored, Stale, Refused };

// The asset lane asked: `after` polls the register's changes numbered
// after it; otherwise `walk` (a sweep's mode, or a capture or from given)
// walks every entry in asset id order after `from`, `capture` being the
// number the walk began at (the current number on its first step).
struct AssetLaneAsk {
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> capture;
  std::optional<Id16> from;
  bool walk = false;
  std::vector<AssetWrite> writes;
};

struct AssetLaneAnswer {
  std::vector<AssetEntry> records;
  // A poll: the number of the last record served, or the current number
  // when none is left.
  std::optional<std::uint64_t> through;
  std::optional<std::uint64_t> capture;
  // A walk: the last entry served while entries remain.
  std::optional<Id16> next;
  std::vector<std::pair<Id16, AssetWriteOutcome>> writes;  // in request order
};

// A history record: immutable once stored at its (actor, seq). Its
// ciphertext is at most kHistoryRecordCap; a vault holds at most
// LaneBudget::history_cap of them.
inline constexpr std::size_t kHistoryRecordCap = 262'144;
inline constexpr std::int64_t kHistoryRecordsCap = 1'000'000;

struct HistoryRecord {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  std::optional<Id16> blob;
  Bytes nonce;  // 24 bytes
  Bytes ciphertext;
  friend bool operator==(const HistoryRecord&, const HistoryRecord&) = default;
};

enum class HistoryWriteOutcome { Stored, Refused, MissingBlob, Quota, Capped, Deferred };

struct HistoryWriteResult {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  HistoryWriteOutcome outcome = HistoryWriteOutcome::Stored;
  std::optional<std::string> sentence;
};

enum class HistoryDeleteOutcome { Applied, Deferred };

// The history lane asked: writes (a record naming a blob needs the blob
// stored), deletes (absent records count as deleted; inside a reset
// window both wait), and a read: `keys_only` walks the keys in (actor,
// seq) order after `from`, else `after` polls the records numbered after
// it.
struct HistoryLaneAsk {
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> capture;
  std::optional<Coordinate> from;
  bool keys_only = false;
  std::vector<HistoryRecord> writes;
  std::vector<Coordinate> deletes;
};

struct HistoryLaneAnswer {
  std::vector<HistoryRecord> records;
  std::optional<std::uint64_t> through;
  std::optional<std::uint64_t> capture;
  std::optional<Coordinate> next;
  std::vector<HistoryWriteResult> writes;  // in request order
  // Only when the request carried deletes.
  std::optional<HistoryDeleteOutcome> deletes;
  std::vector<Coordinate> keys;
  // The poll stopped short of the records it could have served.
  bool cut = false;
};

// What the lanes' answers carry at most, and the vault's history cap. The
// first record of an answer is served whatever its size.
struct LaneBudget {
  std::int64_t asset_records = 512;
  std::int64_t asset_bytes = 4 * 1024 * 1024;
  std::int64_t history_records = 256;
  std::int64_t history_bytes = 4 * 1024 * 1024;
  std::int64_t history_keys = 4'096;
  std::int64_t history_cap = kHistoryRecordsCap;
};

struct SyncBatch {
  VaultAccess access;
  // The session's registered device: its reports are kept, and its own
  // registry frames never hold back its push.
  std::optional<std::uint64_t> device;
  SyncMode mode = SyncMode::Poll;
  std::uint64_t after = 0;        // Poll
  std::uint64_t registry_at = 0;  // Push
  // SweepContinue: the change number the sweep began at, and the last
  // page walked (the walk goes on after it, whether or not it still
  // exists).
  std::uint64_t capture = 0;
  Id16 walked{};
  std::vector<PageAsk> pages;
  AnswerBudget budget;
  // A frame's weight in the answer's text; nothing: four bytes a
  // ciphertext byte and 512 more.
  std::function<std::int64_t(const Envelope&)> weigh;
  std::int64_t default_allowance = kAllowanceBytes;
  std::int64_t now = 0;
  std::optional<AssetLaneAsk> assets;
  std::optional<HistoryLaneAsk> history;
  LaneBudget lanes;
};

enum class UploadRefusal { Equivocation, Gap, Quota, Mismatch, Other };

struct PageOutcome {
  Id16 page{};
  VersionVector server_vv;
  // Per actor: where its log begins, where it ends and its Merkle root.
  std::vector<sync_protocol::RootRecord> summary;
  bool report_acked = false;
  // Whether the page carried uploads, and the first refusal among them.
  bool uploaded = false;
  std::optional<UploadRefusal> refused;
  std::vector<Envelope> download;
  // The last frame served while more remain.
  std::optional<Coordinate> cursor;
  // Per actor, the smallest last report of the account's devices (zeros
  // left out).
  VersionVector advisory;
  // The answer to the page's descent, when it asked for one.
  std::optional<DescentAnswer> descent;
  // Frames were due but none fitted the answer, or its descent did not.
  bool truncated = false;
  // Uploads at or below the prune floor: the page's compaction names them.
  bool straggler = false;
  bool has_snapshot = false;
  // The slots' references: the snapshot's when asked, the compaction's
  // when asked, for a straggler, or when the device's base lies below the
  // floor.
  std::optional<SlotRef> snapshot_ref;
  std::optional<SlotRef> compaction_ref;
  VersionVector prune_floor;
  std::optional<SlotOutcome> snapshot_upload;
  std::optional<SlotOutcome> compaction;
  std::optional<PartCommitOutcome> part_commit;
};

struct ChangedPage {
  Id16 page{};
  VersionVector server_vv;
};

// A poll lists at most this many changed pages.
inline constexpr std::size_t kChangedLimit = 4'096;

struct SyncResult {
  enum class Kind {
    Ok,
    // The vault guard refused: `verdict`.
    Guard,
    // A poll's `after` is past the vault's change number.
    CursorOverAdvanced,
    // A push armed below another actor's registry frames: nothing applied;
    // the registry's outcome carries them, `registry_seq` the last served.
    Withheld,
  };
  Kind kind = Kind::Ok;
  VaultVerdict verdict;
  // Asked pages in order; a poll's registry outcome (frames numbered
  // after `after`) follows them when it has any.
  std::vector<PageOutcome> pages;
  std::vector<ChangedPage> changed;
  std::optional<std::uint64_t> through;
  std::optional<std::uint64_t> registry_seq;
  // A sweep's change number at its start, and the last page it walked
  // while pages remain.
  std::optional<std::uint64_t> capture;
  std::optional<Id16> next;
  // A poll's pages changed after `after` that hold frames and no snapshot,
  // in page order, and the first one left out.
  std::vector<Id16> snapshot_gaps;
  std::optional<Id16> gaps_next;
  // The lanes' answers, for an Ok answer to a batch that asked them.
  std::optional<AssetLaneAnswer> assets;
  std::optional<HistoryLaneAnswer> history;
};

// A poll lists at most this many snapshot gaps.
inline constexpr std::size_t kSnapshotGapLimit = 256;

// A blob container's entries, stored in order by the rule.
struct SlotEntry {
  Id16 page{};
  SlotKind kind = SlotKind::Snapshot;
  SlotBlob blob;
};

struct SlotWrite {
  VaultAccess access;
  std::vector<SlotEntry> entries;
  std::int64_t default_allowance = kAllowanceBytes;
  std::int64_t now = 0;
};

struct SlotWriteResult {
  enum class Kind { Done, Guard };
  Kind kind = Kind::Done;
  VaultVerdict verdict;
  std::vector<SlotOutcome> outcomes;  // one an entry, in order
};

// A blob read names a blob by its page, kind and seal.
struct SlotName {
  Id16 page{};
  SlotKind kind = SlotKind::Snapshot;
  Id16 seal{};
};

// Blob reads: a blob the slot holds under the named seal travels whole
// when it is at most `inline_cap` bytes and the answer's blobs stay within
// `budget`; a larger one answers its reference. Once a blob does not fit,
// it and every later read are deferred, the first read never.
inline constexpr std::int64_t kBlobReadInline = 262'144;
inline constexpr std::int64_t kBlobReadBudget = 4 * 1024 * 1024;
inline constexpr std::size_t kBlobReadRefs = 512;

struct SlotRead {
  enum class Tag { Blob = 0, Other = 1, Large = 2, Deferred = 3 };
  Tag tag = Tag::Deferred;
  Id16 page{};
  SlotKind kind = SlotKind::Snapshot;
  // Blob: the blob's reference and bytes; Other: the slot's reference, if
  // it holds one; Large: the blob's reference.
  std::optional<SlotRef> ref;
  Bytes ciphertext;
};

struct SlotReads {
  VaultVerdict verdict;
  std::vector<SlotRead> reads;
};

// A part of a page blob: `named` while the slot holds the seal, with the
// total and the bytes from the offset (none at or past the total); else
// the slot's current reference, if any.
struct SlotPart {
  VaultVerdict verdict;
  bool named = false;
  std::int64_t total = 0;
  Bytes bytes;
  std::optional<SlotRef> current;
};

struct PurgeResult {
  enum class Kind { Done, Guard };
  Kind kind = Kind::Done;
  VaultVerdict verdict;
};

// The outcome of a rebind, with the open lease that refused it.
struct RebindResult {
  GuardOutcome outcome = GuardOutcome::Done;
  Lease lease;
};

class Store {
 public:
  virtual ~Store() = default;

  // The relay's own settings and marks, one text per key.
  virtual StoreResult<std::optional<std::string>> meta(std::string_view key) = 0;
  virtual StoreResult<void> set_meta(std::string_view key, std::string_view value) = 0;

  // ---- Accounts ----
  virtual StoreResult<std::optional<AccountRow>> account_by_email(std::string_view email) = 0;
  virtual StoreResult<std::vector<AccountRow>> accounts() = 0;
  // Spends the invitation (when required), creates the account or renews
  // an unverified one's password, and files its verification code.
  virtual StoreResult<RegisterResult> register_account(const Registration& r) = 0;
  // A verified account, made at once (the test hook); an existing one keeps
  // its row and is marked verified. Its id.
  virtual StoreResult<std::int64_t> create_verified(std::string_view email,
                                                    std::string_view password_hash,
                                                    const Instance& instance, std::int64_t now) = 0;
  // Replaces the account's verification codes with this one.
  virtual StoreResult<void> replace_code(std::int64_t account_id, const CodeSpec& code) = 0;
  // Checks a code against the account's live one: a match verifies the
  // address and removes the code; a miss uses up one try.
  virtual StoreResult<bool> verify_address(std::int64_t account_id, const Digest32& code,
                                           std::int64_t now) = 0;
  // Operator actions; false when no account has the e-mail.
  virtual StoreResult<bool> set_verified(std::string_view email) = 0;
  virtual StoreResult<bool> set_suspended(std::string_view email, bool suspended,
                                          std::optional<std::string_view> sentence) = 0;
  virtual StoreResult<void> add_invitation(const Digest32& code, std::int64_t now) = 0;

  // ---- Sessions ----
  // A new session with its first pair; stores the verifier when given.
  virtual StoreResult<std::int64_t> open_session(
      std::int64_t account_id, const std::optional<std::vector<std::uint8_t>>& verifier,
      const TokenPair& tokens, std::int64_t now) = 0;
  // Spends the refresh token and files the next pair in its session.
  virtual StoreResult<RefreshResult> rotate(const Digest32& refresh, const TokenPair& next,
                                            std::int64_t now) = 0;
  // The session of a live access token; nothing when it is unknown,
  // expired or its session has ended.
  virtual StoreResult<std::optional<BearerRow>> bearer(const Digest32& access,
                                                       std::int64_t now) = 0;
  virtual StoreResult<void> end_session(std::int64_t session_id) = 0;

  // ---- Password reset ----
  // Files a reset in place of the account's reset not completed yet.
  virtual StoreResult<void> begin_reset(const ResetStart& r) = 0;
  // Checks the code against the account's live reset: a match sets the new
  // credential and verifier, keeps the previous ones for the undo, opens
  // the window, revokes every session and opens the new one; a miss uses
  // up one try. Nothing when the code is refused.
  virtual StoreResult<std::optional<CompletedReset>> complete_reset(const ResetCompletion& c) = 0;
  // The account's latest completed reset when it may still be taken back:
  // not taken back already, its previous credential still kept, and no
  // other reset of the account taken back in the last seven days.
  virtual StoreResult<std::optional<UndoableReset>> undoable_reset(std::int64_t account_id,
                                                                   std::int64_t now) = 0;
  // Takes the reset back: the previous credential and verifier restored,
  // every session revoked, the window closed. False when it may no longer
  // be taken back.
  virtual StoreResult<bool> undo_reset(std::int64_t reset_id, std::int64_t now) = 0;
  // The same by the mailed cancel code; a reset not completed yet is only
  // withdrawn.
  virtual StoreResult<CancelOutcome> cancel_reset(const Digest32& cancel, std::int64_t now) = 0;

  // ---- Changes that a reset window forbids ----
  // Replaces the credential when it still is `expected` and no window is
  // open; the verifier stays.
  // Refused too while a key-epoch lease is open.
  virtual StoreResult<RebindResult> rebind(std::int64_t account_id, std::string_view expected,
                                           std::string_view password_hash, std::int64_t now) = 0;
  // Removes the account and every row of it, in one transaction, when its
  // credential still is `expected` and no window is open; without
  // `expected` (the operator) unconditionally. Changed also when no such
  // account exists.
  virtual StoreResult<GuardOutcome> delete_account(std::int64_t account_id,
                                                   std::optional<std::string_view> expected,
                                                   std::int64_t now) = 0;

  // ---- Devices ----
  // Registers the actor on the account (within its device limit) and binds
  // the session to it.
  virtual StoreResult<DeviceOutcome> register_device(const DeviceRegistration& r) = 0;
  // Stores the device's attestation under the account's next put_seq.
  virtual StoreResult<AttestResult> put_attestation(const Attestation& a) = 0;
  virtual StoreResult<DeviceList> devices(std::int64_t account_id) = 0;
  // Removes the device and revokes every session bound to it.
  virtual StoreResult<RetireOutcome> retire_device(std::int64_t account_id, std::uint64_t actor,
                                                   const Capability& capability) = 0;
  // The operator's limit for one account; false when no account has the
  // e-mail.
  virtual StoreResult<bool> set_device_limit(std::string_view email, std::int64_t limit) = 0;

  // ---- Key epoch, kit seed and the password flip ----
  virtual StoreResult<KeyEpochState> key_epoch(std::int64_t account_id, std::int64_t now) = 0;
  // Opens the lease on C + 1 for the session unless another's is open; the
  // holder asking again gets its own lease back unchanged.
  virtual StoreResult<BeginResult> begin_key_epoch(std::int64_t account_id, std::int64_t session_id,
                                                   std::int64_t now) = 0;
  virtual StoreResult<std::optional<KitSeed>> kit_seed(std::int64_t account_id) = 0;
  // The fenced kit-seed write: nothing held → stored; the next generation
  // → replaced; the same generation and blob → nothing to do.
  virtual StoreResult<KitWriteResult> put_kit_seed(const KitWrite& w) = 0;
  // In one transaction, under the caller's lease: the credential and
  // verifier replaced (the old credential kept as superseded), C moved to
  // the lease's epoch, the lease closed and the seed replaced.
  virtual StoreResult<FlipResult> change_password(const PasswordFlip& f) = 0;
  // Test hooks: C set and any lease dropped; a lease of no session opened.
  virtual StoreResult<bool> set_key_epoch(std::string_view email, std::int64_t key_epoch) = 0;
  virtual StoreResult<bool> open_unheld_lease(std::string_view email, std::int64_t now) = 0;

  // ---- Roots and relay vaults ----
  // The account's root; nothing when it is unknown or another account's.
  virtual StoreResult<std::optional<RootRow>> root(std::int64_t account_id, const Id16& root) = 0;
  // A new root, or an existing one's blob and kit wrap replaced (its
  // lineage untouched), behind the account-write, key-epoch and kit fences.
  virtual StoreResult<RootWriteResult> put_root(const RootWrite& w) = 0;
  // Binds the vault (made by its first binding) to the root, behind the
  // account-write and key-epoch fences.
  virtual StoreResult<BindResult> bind_vault(const Binding& b) = 0;
  // The allowance is the account's own, else `default_allowance`.
  virtual StoreResult<VaultList> vaults(std::int64_t account_id,
                                        std::int64_t default_allowance) = 0;
  virtual StoreResult<LabelRead> vault_label(const VaultAccess& a) = 0;
  virtual StoreResult<VaultVerdict> put_vault_label(const VaultAccess& a, const Bytes& label) = 0;
  // Marks the vault superseded by the successor, with the certificate.
  virtual StoreResult<SupersedeOutcome> supersede_vault(const Supersession& s) = 0;
  // Retires a root not succeeded by another: its successor becomes the
  // parent, with the certificate, and its epoch moves on by one. Refused
  // while a reset window is open.
  virtual StoreResult<LineageResult> retire_root(const RootRetire& r) = 0;
  // The compare-and-set of a hand-over: when the epoch is the stored one +
  // 1 and the root is not retired, stores the epoch, the record and the
  // parent, makes the generation current and binds the generation's vault
  // (made when absent) to the root under the write verifier. Refused while
  // a reset window is open.
  virtual StoreResult<LineageResult> hand_over_root(const HandOver& h) = 0;
  // Stores a history blob under the vault; the same blob again is done.
  virtual StoreResult<HistoryBlobResult> put_history_blob(const HistoryBlobWrite& w) = 0;
  virtual StoreResult<HistorySlice> history_slice(const VaultAccess& a, const Id16& blob,
                                                  std::int64_t offset, std::int64_t limit) = 0;
  // Removes the blob; done also when the vault holds none, refused while a
  // history record of the vault names it.
  virtual StoreResult<HistoryBlobResult> delete_history_blob(const VaultAccess& a, const Id16& blob,
                                                             std::int64_t now) = 0;
  // Files that a history record of the vault names a blob (the same actor
  // and seq again replaces it), without the record's bytes or number: the
  // batch exchange's history lane may still store the record there. False
  // when no such vault exists.
  virtual StoreResult<bool> put_history_record(const HistoryRecordRef& r) = 0;
  // A part-upload session for a history blob (a blob held already with the
  // same digest opens one whose commit answers Replayed) or for asset bytes.
  virtual StoreResult<UploadResult> open_upload(const UploadOpen& o) = 0;
  virtual StoreResult<UploadResult> put_upload_part(const UploadPart& p) = 0;
  // Stores the whole as the session's history blob.
  virtual StoreResult<CommitResult> commit_upload(const VaultAccess& a, std::string_view plane,
                                                  const Id16& key, const Digest32& token,
                                                  std::int64_t now) = 0;
  // Writes the asset's register entry (see AssetEntryWrite); false when no
  // such vault exists.
  virtual StoreResult<bool> put_asset_entry(const AssetEntryWrite& w) = 0;
  virtual StoreResult<std::optional<AssetEntry>> asset_entry(const Id16& vault,
                                                             const Id16& asset) = 0;
  // Committed when every byte is held, the digest matches and the entry
  // still waits for bytes at the session's revision: the entry gains the
  // bytes, drops its kept slot and takes the next asset number. A committed
  // session again answers Committed.
  virtual StoreResult<AssetCommitResult> commit_asset_upload(const AssetCommit& c) = 0;
  virtual StoreResult<AssetPart> asset_part(const AssetPartRead& r) = 0;
  // The batch exchange in one transaction: the guard, the poll's cursor
  // or the push's registry arming, each page's uploads (in order; the first
  // refusal stops the page), its report, its downloads and its descent, and
  // a poll's registry frames, changed pages and change number. A sweep
  // answers the next kSweepLimit pages that hold frames instead. Then, in
  // an Ok answer, the asset lane (its writes, then its poll or walk) and
  // the history lane (writes, deletes, then its poll or key walk).
  virtual StoreResult<SyncResult> sync_batch(const SyncBatch& b) = 0;
  // Stores a container's blobs by the slot rule, each in order.
  virtual StoreResult<SlotWriteResult> put_slots(const SlotWrite& w) = 0;
  virtual StoreResult<SlotReads> read_slots(const VaultAccess& a,
                                            const std::vector<SlotName>& names) = 0;
  virtual StoreResult<SlotPart> slot_part(const VaultAccess& a, const SlotName& name,
                                          std::int64_t offset, std::int64_t limit) = 0;
  // Test hook: fills the slot by the rule without the version-vector check
  // (nothing: empties it); false when no such vault exists.
  virtual StoreResult<bool> force_slot(const Id16& vault, const Id16& page, SlotKind kind,
                                       const std::optional<SlotBlob>& blob, std::int64_t now) = 0;
  // Removes a page's frames, reports and slots (their bytes given back)
  // under one change number.
  virtual StoreResult<PurgeResult> purge_page(const VaultAccess& a, const Id16& page,
                                              std::int64_t now) = 0;
  // The operator's allowance for one account; false when no account has
  // the e-mail.
  virtual StoreResult<bool> set_allowance(std::string_view email, std::int64_t bytes) = 0;

  // ---- What the nodes of one database share ----
  // Takes a token of the rate bucket of that name and key (a new one is
  // full, one over the rate's count is cut down to it): nothing when
  // taken, else the seconds to wait. Buckets left alone until full are
  // dropped now and then.
  virtual StoreResult<std::optional<int>> take_token(std::string_view name, std::string_view key,
                                                     const Rate& rate, Clock::time_point now) = 0;
  // Files a change made through the test hooks (the clock moved, a limit
  // lowered), so that every node applies it too; its number, above every
  // number given before it was filed.
  virtual StoreResult<std::int64_t> add_test_change(std::string_view change) = 0;
  // The test-hook changes numbered after `after`, in their order.
  virtual StoreResult<std::vector<std::pair<std::int64_t, std::string>>> test_changes(
      std::int64_t after) = 0;

  // ---- Housekeeping ----
  // Removes expired codes, tokens (spent ones after kSpentTokenKeep),
  // sessions without a live token and resets over kResetKeep old; with
  // `dry_run` only counts them.
  virtual StoreResult<GcCounts> collect_garbage(std::int64_t now, bool dry_run) = 0;
};

struct OpenFailure {
  // True when the file is damaged (or from a newer relay) and was left as
  // it is; false for trouble that may pass (a lock, a full disk, a refused
  // permission).
  bool damaged = false;
  std::string text;
  // The line a command prints: "nolvi-relay: relay store is damaged: ...;
  // restore it from a backup", or "nolvi-relay: can't open the relay
  // store: ...".
  std::string sentence() const;
  // 2 for a damaged store, else 1.
  int exit_code() const { return damaged ? 2 : 1; }
};

struct StoreOpening {
  // An empty file at the path is taken as a new store (else it is refused
  // as damaged); a missing file is always made.
  bool create = false;
  // Read connections beside the writer: reads run on them, in WAL, without
  // waiting for a write in progress. 0: every operation on the writer. For
  // PostgreSQL, the pool's size (every operation has its own connection).
  std::size_t readers = 16;
  // SQLite's whole integrity check beside the quick one (serve's start; the
  // operator's commands beside a running relay take the quick one alone).
  bool integrity_check = false;
};

// Opens the store with its read connections.
std::expected<std::unique_ptr<Store>, OpenFailure> open_sqlite_store(
    const std::filesystem::path& path, const Clock& clock, const StoreOpening& opening = {});

// Whether `db` names a PostgreSQL database ("postgresql://..." or
// "postgres://...") rather than a SQLite file.
bool is_database_url(std::string_view db);

// Opens the store in a PostgreSQL database, with a pool of `readers`
// connections (at least one), migrating its schema under an advisory lock
// so that nodes starting together migrate it once. An empty database is
// made a store; a ledger this relay did not write is refused as damage.
std::expected<std::unique_ptr<Store>, OpenFailure> open_postgres_store(
    const std::string& url, const Clock& clock, const StoreOpening& opening = {});

// The store `db` names: a PostgreSQL database by its URL, else a SQLite file.
std::expected<std::unique_ptr<Store>, OpenFailure> open_store(const std::string& db,
                                                              const Clock& clock,
                                                              const StoreOpening& opening = {});

}  // namespace nolvi::relay
