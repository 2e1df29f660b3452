/*
 * Reads and writes the choice of what opens at launch, kept under open_at_launch in the
 * configuration's session section. read_launch gets the stored word through SessionSection::read
 * and then weighs it against the enabled modules, while write_launch stores the preference without
 * asking about modules.
 */
#include "client/features/session/session.hpp"
#include "client/kernel/config/own_table.hpp"

namespace nolvi::features::session {

namespace kconfig = kernel::config;

// A missing section or key gives the default, but a value that is no string or an unknown word is
// an error, the latter with its position in the source.
kconfig::ReadResult<SessionSection> SessionSection::read(const toml::node* node) {
  auto table = kconfig::section_table(node);
  if (!table) return std::unexpected(table.error());
  SessionSection out;
  if (*table == nullptr) return out;
  const toml::node* value = (*table)->get("open_at_launch");
  if (value == nullptr) return out;
  const auto* word = value->as_string();
  if (word == nullptr) return std::unexpected(kconfig::invalid_type(*value, "a string"));
  const std::string& text = word->get();
  // The first name stands for the default, so the section goes back unchanged.
  if (text == kLaunchNames[0]) return out;
  if (text == kLaunchNames[1]) {
    out.open_at_launch = LaunchPreference::Journal;
    return out;
  }
  return std::unexpected(kconfig::ReadError{
      platform::shell::args::unknown_variant(text, kLaunchNames), value->source().begin});
}

Result<LaunchChoice> read_launch(kconfig::AppState& state) {
  auto section = kconfig::read_section<SessionSection>(state);
  if (!section) return std::unexpected(std::move(section.error()));
  // The resolved choice starts at its default and becomes Journal only if that is preferred and
  // its module is on. With the module off, the preference still says Journal, so the choice counts
  // again once the module is back.
  LaunchChoice out;
  out.preference = section->open_at_launch;
  // The module flags take the configuration lock themselves, after the
  // section's read has released it.
  if (out.preference == LaunchPreference::Journal && modules::enabled_modules(state).journal) {
    out.resolved = LaunchPreference::Journal;
  }
  return out;
}

Result<void> write_launch(kconfig::AppState& state, LaunchPreference preference) {
  return kconfig::commit_document(state, [&](kconfig::Document& doc) -> Result<void> {
    auto table = kconfig::own_table(doc, SessionSection::key);
    if (!table) return std::unexpected(std::move(table.error()));
    // The word is written for the default choice too, so the key is never removed here.
    if (!table->set("open_at_launch", kLaunchNames[static_cast<std::size_t>(preference)])) {
      return std::unexpected(CommandError::config("`session` is not a table"));
    }
    return {};
  });
}

}  // namespace nolvi::features::session
