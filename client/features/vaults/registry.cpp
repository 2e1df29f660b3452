/*
 * Registering and closing a vault are edits of the TOML configuration document that mirror each
 * other: listing an id drops its closed records, and closing it moves its path from `vaults` to
 * `closed_vaults`. A new folder is resolved, checked and given an id before the document is
 * edited. The edits take a Document and call one another in sequence, while register_vault and
 * commit_vault_entry reach it through config::commit_document. The table sections are fetched
 * through one shape check, so a value written another way is refused instead of overwritten.
 */
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "client/base/path_text.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/paths.hpp"

namespace nolvi::features::vaults {
namespace {

namespace stdfs = std::filesystem;
namespace config = kernel::config;

CommandError config_error(std::string_view text) { return CommandError::config(std::string(text)); }

constexpr std::string_view kVaultsShape = "`vaults` is not an array of tables";
constexpr std::string_view kClosedIdsShape = "`closed_vault_ids` is not an array";
constexpr std::string_view kClosedVaultsShape = "`closed_vaults` is not an array of tables";

bool has_string_id(const toml::table& table, std::string_view id) {
  // get_as gives null for a missing or non-string value, so a table without a string id matches no
  // id.
  const auto* value = table.get_as<std::string>("id");
  return value != nullptr && value->get() == id;
}

// An array of tables written as `[[key]]` sections; an inline array, a
// table or any other value under `key` is refused with `shape`.
Result<std::optional<config::ArrayOfTables>> sections_at(config::Document& doc,
                                                         std::string_view key,
                                                         std::string_view shape) {
  auto root = doc.root();
  auto kind = root.kind(key);
  // Absent is a success with no value. It has to return before array_of_tables is asked, because
  // that call on a missing key puts an empty array in, as sections_made relies on.
  if (!kind) return std::nullopt;
  if (*kind != toml::node_type::array || root.written_inline(key)) {
    return std::unexpected(config_error(shape));
  }
  auto tables = root.array_of_tables(key);
  if (!tables) return std::unexpected(config_error(shape));
  return std::optional<config::ArrayOfTables>(std::move(*tables));
}

// As `sections_at`, with an empty array of tables put in when absent.
Result<config::ArrayOfTables> sections_made(config::Document& doc, std::string_view key,
                                            std::string_view shape) {
  auto existing = sections_at(doc, key, shape);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::move(**existing);
  auto created = doc.root().array_of_tables(key);
  if (!created) return std::unexpected(config_error(shape));
  return std::move(*created);
}

// Removes every `[[closed_vaults]]` table of the id.
Result<void> drop_closed_vault_tables(config::Document& doc, std::string_view id) {
  auto tables = closed_vaults_tables(doc);
  if (!tables) return std::unexpected(std::move(tables.error()));
  if (!*tables) return {};
  // Walking down from the end, an erase shifts only tables already looked at; walking up, it would
  // skip the one after it.
  for (std::size_t i = (*tables)->size(); i-- > 0;) {
    if (is_other_closed_vault(id, (*tables)->at(i).value())) continue;
    if (!(*tables)->erase(i)) return std::unexpected(config_error(kClosedVaultsShape));
  }
  return {};
}

// Ids of the current form are a folder's fingerprint; any other id is of
// the older form, which `closed_vault_ids` records as well.
bool is_current_id(std::string_view id) {
  // Only the form is tested: 16 lowercase hex digits pass, while "Notes" or a 16-digit id with a
  // capital letter does not.
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

Result<void> refuse_data_root(std::string_view root, std::string_view folder,
                              const stdfs::path& data_root) {
  // Nolvi's own stores (account.db, every vault's cache, history and sync
  // databases, the capture inbox) must never be watched, indexed or synced
  // as pages of a vault.
  auto stores = canonicalize_lenient(data_root);
  if (!stores) return {};
  const stdfs::path own(root);
  // Both directions count: with the stores in "/home/u/data", the first test catches
  // "/home/u/data/x" and the second "/home/u".
  if (kernel::fs::path_starts_with(own, *stores) || kernel::fs::path_starts_with(*stores, own)) {
    return std::unexpected(CommandError::vault(fmt::format(
        "this folder holds or lies inside Nolvi's data folder, so it can't be a vault: {}",
        folder)));
  }
  return {};
}

Result<NewVault> resolve_new_vault(std::string_view folder, const std::optional<std::string>& name,
                                   const stdfs::path& data_root) {
  std::error_code ec;
  // Unlike canonicalize_lenient, this fails for a folder that doesn't exist, which a vault being
  // registered must.
  stdfs::path resolved = stdfs::canonical(stdfs::path(folder), ec);
  if (ec) return std::unexpected(CommandError::invalid_path(fmt::format("not found: {}", folder)));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(CommandError::vault(fmt::format("not a directory: {}", folder)));
  }
  auto root = canonical_root(resolved);
  if (!root) return std::unexpected(std::move(root.error()));
  if (auto outside = refuse_data_root(*root, folder, data_root); !outside) {
    return std::unexpected(std::move(outside.error()));
  }

  std::string vault_name;
  if (name) {
    vault_name = *name;
  } else if (resolved.has_filename()) {
    vault_name = resolved.filename().native();
  } else {
    vault_name = *root;
  }
  // Id and path come from the same text, so hashing the stored path gives the id again.
  return NewVault{Vault{root_fingerprint(*root), std::move(vault_name), *root}, *root};
}

Result<Vault> register_vault(config::AppState& state, std::string_view folder,
                             const std::optional<std::string>& name) {
  auto fresh = resolve_new_vault(folder, name, kernel::paths::data_dir());
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  auto listed = config::vaults(state);
  if (!listed) return std::unexpected(std::move(listed.error()));
  // This look saves a write for a known folder; insert_vault_entry looks again inside the edit.
  bool present = std::any_of(listed->begin(), listed->end(),
                             [&](const Vault& v) { return v.id == fresh->vault.id; });
  if (present) return std::move(fresh->vault);
  Vault entry{fresh->vault.id, fresh->vault.name, fresh->canonical_root};
  if (auto ok = commit_vault_entry(state, entry); !ok)
    return std::unexpected(std::move(ok.error()));
  return std::move(fresh->vault);
}

Result<void> commit_vault_entry(config::AppState& state, const Vault& vault) {
  return config::commit_document(state, [&](config::Document& doc) {
    return insert_vault_entry(doc, vault.id, vault.name, vault.path);
  });
}

Result<void> insert_vault_entry(config::Document& doc, std::string_view id, std::string_view name,
                                std::string_view path) {
  // Done before the listing check, so an id that is already listed loses its closed records too.
  // Later steps can still fail and nothing is undone here, so the document passed in must be a
  // copy the caller can drop.
  if (auto ok = forget_closed_vault(doc, id); !ok) return ok;
  auto tables = sections_made(doc, "vaults", kVaultsShape);
  if (!tables) return std::unexpected(std::move(tables.error()));
  // Checked again here, under the configuration lock, so two registrations
  // of one folder racing each other still leave one entry.
  for (std::size_t i = 0; i < tables->size(); ++i) {
    if (has_string_id(tables->at(i).value(), id)) return {};
  }
  auto entry = tables->push_back();
  if (!entry) return std::unexpected(config_error(kVaultsShape));
  for (auto [key, value] : {std::pair{"id", id}, {"name", name}, {"path", path}}) {
    if (!entry->set(key, value)) {
      return std::unexpected(config_error(fmt::format("`vaults.{}` can't be written", key)));
    }
  }
  return {};
}

Result<void> forget_closed_vault(config::Document& doc, std::string_view id) {
  if (auto ok = remove_closed_vault_id(doc, id); !ok) return ok;
  return drop_closed_vault_tables(doc, id);
}

Result<std::optional<std::string>> keep_unless_id(config::Document& doc, std::string_view id) {
  auto existing = sections_at(doc, "vaults", kVaultsShape);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (!*existing) return std::nullopt;
  config::ArrayOfTables& tables = **existing;
  std::optional<std::string> kept_path;
  bool first = true;
  // The index moves on only past a table that stays. Closing "a" in the list a, b, a: the table at
  // 0 goes, b moves to 0 and is passed, then the last a at 1 goes, leaving size 1.
  for (std::size_t i = 0; i < tables.size();) {
    toml::table table = tables.at(i).value();
    if (!has_string_id(table, id)) {
      ++i;
      continue;
    }
    if (first) {
      first = false;
      // The first matching table alone decides: if its path is missing or not a string, a later
      // duplicate's path is not used.
      if (const auto* path = table.get_as<std::string>("path")) kept_path = path->get();
    }
    if (!tables.erase(i)) return std::unexpected(config_error(kVaultsShape));
  }
  return kept_path;
}

Result<void> close_vault_entry(config::Document& doc, std::string_view id) {
  auto kept = keep_unless_id(doc, id);
  if (!kept) return std::unexpected(std::move(kept.error()));
  // No path means the id was not listed or its first entry had no string path. There is nothing to
  // record then, but tables already removed stay removed.
  if (!*kept) return {};

  // The closed record comes after the other sections: made, cleared of the
  // id, given the newest path.
  auto closed = sections_made(doc, "closed_vaults", kClosedVaultsShape);
  if (!closed) return std::unexpected(std::move(closed.error()));
  // Dropping first keeps one closed table per id however often the vault is closed.
  if (auto dropped = drop_closed_vault_tables(doc, id); !dropped) return dropped;
  auto entry = closed->push_back();
  if (!entry || !entry->set("id", id) || !entry->set("path", std::string_view(**kept))) {
    return std::unexpected(config_error("`closed_vaults` can't be written"));
  }

  if (is_current_id(id)) return {};
  auto root = doc.root();
  if (auto ids = root.get("closed_vault_ids")) {
    // The reverse of the table sections: this list of ids has to be written inline.
    if (!ids->is_array() || !root.written_inline("closed_vault_ids")) {
      return std::unexpected(config_error(kClosedIdsShape));
    }
    for (const toml::node& element : *ids->as_array()) {
      const auto* text = element.as_string();
      // Already recorded, so the id isn't added twice; elements that aren't strings are passed
      // over.
      if (text != nullptr && text->get() == id) return {};
    }
  }
  // Reached with the key absent as well as with a list that lacks the id.
  if (!root.push("closed_vault_ids", toml::value<std::string>(std::string(id)))) {
    return std::unexpected(config_error(kClosedIdsShape));
  }
  return {};
}

Result<std::optional<config::ArrayOfTables>> closed_vaults_tables(config::Document& doc) {
  return sections_at(doc, "closed_vaults", kClosedVaultsShape);
}

bool is_other_closed_vault(std::string_view id, const toml::table& table) {
  // A table whose id is missing or not a string counts as another vault's, so
  // drop_closed_vault_tables keeps it.
  return !has_string_id(table, id);
}

}  // namespace nolvi::features::vaults
