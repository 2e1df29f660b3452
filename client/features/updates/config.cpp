/*
 * Reads and writes the [updates] table: the two switches and the version whose notes were last
 * seen. Reads go through a section type whose read function turns the table into values, while
 * writes edit the document inside commit_document. The switches are strict and the seen version is
 * lenient, so a broken seen_version counts as absent instead of failing the read.
 */
#include <fmt/format.h>

#include "client/features/updates/updates.hpp"

namespace nolvi::features::updates::config {

namespace kconfig = kernel::config;
using platform::shell::Json;

namespace {

// `seen_version` as written: none when absent, a value of another type, or
// a text outside the version form.
std::optional<UpdateVersion> seen_in(const toml::table* section) {
  if (section == nullptr) return std::nullopt;
  const auto* text = section->get_as<std::string>("seen_version");
  if (text == nullptr) return std::nullopt;
  return UpdateVersion::parse(text->get());
}

// A second view of the same table, kept apart from UpdatesSection so that a switch of the wrong
// type does not stop the seen version from being read.
struct SeenSection {
  static constexpr std::string_view key = "updates";
  std::optional<UpdateVersion> seen_version;
  static kconfig::ReadResult<SeenSection> read(const toml::node* node) {
    auto section = kconfig::section_table(node);
    if (!section) return std::unexpected(section.error());
    return SeenSection{seen_in(*section)};
  }
};

// Sets `seen_version` unless the table already holds that version or a
// newer one.
Result<void> set_seen(kconfig::TableRef& table, const UpdateVersion& version) {
  std::optional<UpdateVersion> stored;
  if (auto node = table.get("seen_version")) {
    if (const auto* text = node->as_string()) stored = UpdateVersion::parse(text->get());
  }
  // With 2.1.0 stored, a request for 2.0.3 or 2.1.0 leaves the table alone and still succeeds. A
  // stored value that can't be parsed leaves `stored` empty and is overwritten.
  if (stored && *stored >= version) return {};
  if (!table.set("seen_version", version.text())) {
    return std::unexpected(CommandError::config("[updates].seen_version can't be written"));
  }
  return {};
}

}  // namespace

// Uses the same member names as the `config` argument, so a reply can be sent back as it is.
Json to_json(const UpdatesConfig& c) {
  Json out = Json::object();
  out["show_whats_new"] = c.show_whats_new;
  out["check"] = c.check;
  return out;
}

kconfig::ReadResult<UpdatesSection> UpdatesSection::read(const toml::node* node) {
  auto section = kconfig::section_table(node);
  if (!section) return std::unexpected(section.error());
  UpdatesSection out;
  // No [updates] table at all is no error: both switches keep their default of true.
  if (*section == nullptr) return out;
  for (auto [key, flag] : {std::pair{"show_whats_new", &out.updates.show_whats_new},
                           std::pair{"check", &out.updates.check}}) {
    auto value = kconfig::optional_bool(**section, key);
    if (!value) return std::unexpected(value.error());
    *flag = value->value_or(true);
  }
  return out;
}

Result<UpdatesConfig> read_updates_section(kconfig::AppState& state) {
  auto section = kconfig::read_section<UpdatesSection>(state);
  if (!section) return std::unexpected(std::move(section.error()));
  return section->updates;
}

Result<std::optional<UpdateVersion>> read_seen_version(kconfig::AppState& state) {
  auto section = kconfig::read_section<SeenSection>(state);
  if (!section) return std::unexpected(std::move(section.error()));
  return section->seen_version;
}

Result<UpdatesConfig> write_updates_section(kconfig::AppState& state, const UpdatesConfig& config,
                                            std::optional<UpdateVersion> seen) {
  UpdatesConfig before;
  auto written = kconfig::commit_document(state, [&](kconfig::Document& doc) -> Result<void> {
    auto table = kconfig::standard_table(doc, UpdatesSection::key);
    if (!table) return std::unexpected(std::move(table.error()));
    // The switches as they stand in the file being edited, so that the
    // caller learns what this write changed.
    auto old = kconfig::read_section_text<UpdatesSection>(doc.render());
    if (!old) return std::unexpected(std::move(old.error()));
    // Has to be taken before the loop below sets the new values. With check true in the file and
    // false wanted, the caller gets true back and can see the change; read afterwards, old and new
    // would always agree.
    before = old->updates;
    for (auto [key, flag] :
         {std::pair{"show_whats_new", config.show_whats_new}, std::pair{"check", config.check}}) {
      if (!table->set(key, flag)) {
        return std::unexpected(
            CommandError::config(fmt::format("[updates].{} can't be written", key)));
      }
    }
    // Part of the same commit as the switches, so an error here fails the whole edit.
    if (seen) return set_seen(*table, *seen);
    return {};
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return before;
}

Result<void> mark_version_seen(kconfig::AppState& state, const UpdateVersion& version) {
  auto stored = read_seen_version(state);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // This first look spares a commit when there is nothing to record. set_seen compares again
  // inside the commit, against the document being edited.
  if (*stored && **stored >= version) return {};
  return kconfig::commit_document(state, [&](kconfig::Document& doc) -> Result<void> {
    auto table = kconfig::standard_table(doc, UpdatesSection::key);
    if (!table) return std::unexpected(std::move(table.error()));
    return set_seen(*table, version);
  });
}

}  // namespace nolvi::features::updates::config
