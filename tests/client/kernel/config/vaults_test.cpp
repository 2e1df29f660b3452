/*
 * Parses short TOML texts and hands the value under a section's key to that section's reader, then
 * checks the records or the error description that come back. One test covers the entry forms that
 * are accepted, the other the shapes that are refused. Neither touches a file.
 */
#include "client/kernel/config/vaults.hpp"

#include <gtest/gtest.h>

namespace nolvi::kernel::config {
namespace {

// For an absent key root.get gives a null node, so S::read is called with null then; the empty
// text further down takes this path.
template <SectionRecord S>
ReadResult<S> read_text(std::string_view text) {
  toml::table root = toml::parse(text);
  return S::read(root.get(S::key));
}

TEST(VaultReaders, EachEntryFormReads) {
  // A table names its fields and may carry extra ones: colour leaves no trace in the record. An
  // array gives id, name and path by position.
  auto listed = read_text<VaultsSection>(
      "vaults = [{ id = \"a\", name = \"A\", path = \"/a\", colour = \"red\" }, [\"b\", \"B\", "
      "\"b\"]]\n");
  ASSERT_TRUE(listed) << listed.error().description;
  EXPECT_EQ(listed->vaults, (std::vector<Vault>{{"a", "A", "/a"}, {"b", "B", "b"}}));

  auto ids = read_text<ClosedVaultIdsSection>("closed_vault_ids = [\"x\", \"y\"]\n");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->ids, (std::vector<std::string>{"x", "y"}));

  auto closed = read_text<ClosedVaultsSection>("closed_vaults = [[\"x\", \"/x\"]]\n\n");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->vaults, (std::vector<ClosedVault>{{"x", "/x"}}));
  auto tables = read_text<ClosedVaultsSection>("[[closed_vaults]]\nid = \"y\"\npath = \"/y\"\n");
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->vaults, (std::vector<ClosedVault>{{"y", "/y"}}));
  EXPECT_TRUE(read_text<ClosedVaultsSection>("")->vaults.empty());
}

TEST(VaultReaders, ShapesThatDontFitNameTheProblem) {
  struct Case {
    const char* text;
    const char* description;
  } cases[] = {
      {"vaults = [[\"a\", \"A\"]]", "invalid length 2, expected struct Vault with 3 elements"},
      {"vaults = [[\"a\", \"A\", 3]]", "invalid type: integer, expected a string"},
      {"vaults = [3]", "invalid type: integer, expected struct Vault"},
      {"vaults = [{ id = \"a\", path = \"/a\" }]", "missing field `name`"},
      {"closed_vault_ids = \"x\"", "invalid type: string, expected a sequence"},
      {"closed_vault_ids = [1]", "invalid type: integer, expected a string"},
      {"[[closed_vaults]]\nid = \"x\"", "missing field `path`"},
  };
  // The key in the text picks the reader. Calling error() needs a failed result, which each of
  // these texts is meant to give.
  for (const auto& c : cases) {
    toml::table root = toml::parse(c.text);
    std::string got;
    if (root.contains("vaults")) {
      got = VaultsSection::read(root.get("vaults")).error().description;
    } else if (root.contains("closed_vault_ids")) {
      got = ClosedVaultIdsSection::read(root.get("closed_vault_ids")).error().description;
    } else {
      got = ClosedVaultsSection::read(root.get("closed_vaults")).error().description;
    }
    EXPECT_EQ(got, c.description) << c.text;
  }
}

}  // namespace
}  // namespace nolvi::kernel::config
