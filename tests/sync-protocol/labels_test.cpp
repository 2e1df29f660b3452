/*
 * Pins the label strings of the protocol in one table and runs three checks over it. Each label
 * must match its literal and length and consist of visible ASCII, no two may be equal, and the
 * associated-data labels must end with a colon. The last check relies on row order, so those
 * labels have to stay at the top of the table.
 */
#include "sync-protocol/labels.hpp"

#include <gtest/gtest.h>

#include <set>

namespace nolvi::sync_protocol::labels {
namespace {

// `value` comes from the header, while `pinned` and `length` are written out by hand, so an edit
// to the header alone cannot pass.
struct Label {
  std::string_view value;
  std::string_view pinned;
  std::size_t length;
};

// Every label, with the exact bytes it must keep forever and the length the
// formats give it.
const Label ALL[] = {
    {ad::OP_FRAME, "nolvi-op:", 9},
    {ad::SNAPSHOT_FRAME, "nolvi-snapshot:", 15},
    {ad::REGISTER_FRAME, "nolvi-register:", 15},
    {ad::COMPACTION, "nolvi-compaction:", 17},
    {ad::DATA_ENCRYPTION_KEY, "nolvi-dek:", 10},
    {ad::ROOT_KEY, "nolvi-root:", 11},
    {ad::RECOVERY_ROOT, "nolvi-recovery-root:", 20},
    {ad::VAULT_LABEL, "nolvi-label:", 12},
    {ad::ROOT_LINEAGE, "nolvi-root-lineage:", 19},
    {ad::VAULT_LINEAGE, "nolvi-vault-lineage:", 20},
    {ad::HANDOVER, "nolvi-handover:", 15},
    {ad::RECOVERY_SEED, "nolvi-recovery-seed:", 20},
    {ad::ATTESTATION, "nolvi-attest:", 13},
    {ad::HISTORY_BLOB, "nolvi-history-blob:", 19},
    {ad::HISTORY_RECORD, "nolvi-history-record:", 21},
    {ad::ASSET_BYTES, "nolvi-asset-bytes:", 18},
    {ad::ASSET_REGISTER, "nolvi-asset-register:", 21},
    {kdf::AUTH_HASH, "nolvi/kdf/v1/auth-hash", 22},
    {kdf::WRAPPING_KEY, "nolvi/kdf/v1/wrapping-key", 25},
    {kdf::ATTEST, "nolvi/kdf/v1/attest", 19},
    {kdf::ACCOUNT_WRITE, "nolvi/kdf/v1/account-write", 26},
    {kdf::RECOVERY_KIT, "nolvi/kdf/v1/recovery-kit", 25},
    {kdf::GENERATION, "nolvi/kdf/v1/generation", 23},
    {kdf::WRITE_CAPABILITY, "nolvi/kdf/v1/write-capability", 29},
    {kdf::HISTORY, "nolvi/kdf/v1/history", 20},
    {kdf::LINEAGE, "nolvi/kdf/v1/lineage", 20},
    {kdf::HANDOVER, "nolvi/kdf/v1/handover", 21},
    {kdf::EMAIL_SALT, "nolvi/kdf/v1/e-mail-salt", 24},
    {merkle::LEAF, "nolvi-leaf:", 11},
    {merkle::NODE, "nolvi-node:", 11},
    {merkle::EMPTY_ROOT, "nolvi-empty-root", 16},
    {HISTORY_PAGE, "nolvi-history-page:", 19},
};

TEST(Labels, BytesAndLengthsArePinned) {
  for (const Label& l : ALL) {
    EXPECT_EQ(l.value, l.pinned);
    EXPECT_EQ(l.value.size(), l.length) << l.pinned;
    // The range excludes the space and the delete character. A byte from 0x80 up fails whether
    // char is signed (negative, below 0x20) or unsigned (above 0x7F).
    for (char c : l.value) EXPECT_TRUE(c > 0x20 && c < 0x7F) << l.pinned;
  }
}

TEST(Labels, AreDistinct) {
  std::set<std::string_view> seen;
  // insert() reports false in `second` when an equal text is already in the set, so the message
  // names the later of two equal rows.
  for (const Label& l : ALL) EXPECT_TRUE(seen.insert(l.value).second) << l.pinned;
}

TEST(Labels, AssociatedDataLabelsEndWithAColon) {
  // A new associated-data row must join this group and raise the count, or its colon goes
  // unchecked. The colon closes the label: "nolvi-root:" is no prefix of "nolvi-root-lineage:"
  // because they differ at the eleventh character.
  constexpr std::size_t AD_LABELS = 17;  // the first rows of the table
  for (std::size_t i = 0; i < AD_LABELS; ++i) EXPECT_EQ(ALL[i].value.back(), ':') << ALL[i].pinned;
  EXPECT_EQ(ad::FORMAT, 0x02);
}

}  // namespace
}  // namespace nolvi::sync_protocol::labels
