/*
 * Reads the activity section of the config into an ActivityConfig and writes its strip flag back
 * through a document commit.
 */
#include "client/features/activity/activity.hpp"
#include "client/kernel/config/own_table.hpp"

namespace nolvi::features::activity {

namespace kconfig = kernel::config;

kconfig::ReadResult<ActivityConfig> ActivityConfig::read(const toml::node* node) {
  auto table = kconfig::section_table(node);
  if (!table) return std::unexpected(table.error());
  ActivityConfig out;
  // A null table is no error: the caller gets the defaults of ActivityConfig.
  if (*table == nullptr) return out;
  auto strip = kconfig::optional_bool(**table, "strip");
  if (!strip) return std::unexpected(strip.error());
  // The outer layer of the result is an error, the inner one an absent key; an absent key leaves
  // the default in place.
  if (*strip) out.strip = **strip;
  return out;
}

Result<ActivityConfig> read_config(kconfig::AppState& state) {
  return kconfig::read_section<ActivityConfig>(state);
}

Result<void> write_strip(kconfig::AppState& state, bool strip) {
  return kconfig::commit_document(state, [&](kconfig::Document& doc) -> Result<void> {
    auto table = kconfig::own_table(doc, ActivityConfig::key);
    if (!table) return std::unexpected(std::move(table.error()));
    // Only this one key is set, so the table's other keys are not touched here.
    if (!table->set("strip", strip)) {
      return std::unexpected(CommandError::config("`activity` is not a table"));
    }
    return {};
  });
}

}  // namespace nolvi::features::activity
