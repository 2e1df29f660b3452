#pragma once
// Every purpose label of the sync's wire formats, in one place. These texts
// are part of the formats: every device and every version must use exactly
// these bytes, so they never change once shipped (a test pins them).

#include <string_view>

namespace nolvi::sync_protocol::labels {

// Associated data of sealed payloads. Each ends with a colon and is followed
// by the associated-data format byte and the purpose's fields.
namespace ad {
inline constexpr std::string_view OP_FRAME = "nolvi-op:";                    // 9
inline constexpr std::string_view SNAPSHOT_FRAME = "nolvi-snapshot:";        // 15
inline constexpr std::string_view REGISTER_FRAME = "nolvi-register:";        // 15
inline constexpr std::string_view COMPACTION = "nolvi-compaction:";          // 17
inline constexpr std::string_view DATA_ENCRYPTION_KEY = "nolvi-dek:";        // 10
inline constexpr std::string_view ROOT_KEY = "nolvi-root:";                  // 11
inline constexpr std::string_view RECOVERY_ROOT = "nolvi-recovery-root:";    // 20
inline constexpr std::string_view VAULT_LABEL = "nolvi-label:";              // 12
inline constexpr std::string_view ROOT_LINEAGE = "nolvi-root-lineage:";      // 19
inline constexpr std::string_view VAULT_LINEAGE = "nolvi-vault-lineage:";    // 20
inline constexpr std::string_view HANDOVER = "nolvi-handover:";              // 15
inline constexpr std::string_view RECOVERY_SEED = "nolvi-recovery-seed:";    // 20
inline constexpr std::string_view ATTESTATION = "nolvi-attest:";             // 13
inline constexpr std::string_view HISTORY_BLOB = "nolvi-history-blob:";      // 19
inline constexpr std::string_view HISTORY_RECORD = "nolvi-history-record:";  // 21
inline constexpr std::string_view ASSET_BYTES = "nolvi-asset-bytes:";        // 18
inline constexpr std::string_view ASSET_REGISTER = "nolvi-asset-register:";  // 21

// The byte that follows the label in every associated-data layout.
inline constexpr unsigned char FORMAT = 0x02;
}  // namespace ad

// HKDF-SHA256 expand info prefixes, and the e-mail salt's hash prefix.
namespace kdf {
inline constexpr std::string_view AUTH_HASH = "nolvi/kdf/v1/auth-hash";                // 22
inline constexpr std::string_view WRAPPING_KEY = "nolvi/kdf/v1/wrapping-key";          // 25
inline constexpr std::string_view ATTEST = "nolvi/kdf/v1/attest";                      // 19
inline constexpr std::string_view ACCOUNT_WRITE = "nolvi/kdf/v1/account-write";        // 26
inline constexpr std::string_view RECOVERY_KIT = "nolvi/kdf/v1/recovery-kit";          // 25
inline constexpr std::string_view GENERATION = "nolvi/kdf/v1/generation";              // 23
inline constexpr std::string_view WRITE_CAPABILITY = "nolvi/kdf/v1/write-capability";  // 29
inline constexpr std::string_view HISTORY = "nolvi/kdf/v1/history";                    // 20
inline constexpr std::string_view LINEAGE = "nolvi/kdf/v1/lineage";                    // 20
inline constexpr std::string_view HANDOVER = "nolvi/kdf/v1/handover";                  // 21
inline constexpr std::string_view EMAIL_SALT = "nolvi/kdf/v1/e-mail-salt";             // 24
}  // namespace kdf

// Domain separation of the Merkle forest's hashes.
namespace merkle {
inline constexpr std::string_view LEAF = "nolvi-leaf:";             // 11, window digests
inline constexpr std::string_view NODE = "nolvi-node:";             // 11
inline constexpr std::string_view EMPTY_ROOT = "nolvi-empty-root";  // 16
}  // namespace merkle

// Prefix of the hash that derives a page's history identity.
inline constexpr std::string_view HISTORY_PAGE = "nolvi-history-page:";  // 19

}  // namespace nolvi::sync_protocol::labels
