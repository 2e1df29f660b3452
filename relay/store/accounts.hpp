#pragma once

// The rows and answers of the account operations: registration and
// verification, sessions and their tokens, password resets, devices and
// their attestations, the key-epoch lease and fence, the kit seed and the
// password flip.
//
//   auto r = store.register_account(Registration{...});
//   if (r && r->outcome == RegisterOutcome::Pending) { ... mail the code ... }

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "relay/store/common.hpp"

namespace nolvi::relay {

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

// The outcome of a rebind, with the open lease that refused it.
struct RebindResult {
  GuardOutcome outcome = GuardOutcome::Done;
  Lease lease;
};

}  // namespace nolvi::relay
