// A page's birth bytes in page history, the seed they give a page new to
// sync, and the snapshot a relay serves for a page another device brought.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "client/base/log.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/page/page.hpp"
#include "client/kernel/config/utf8_check.hpp"
#include "sync-mappings/project.hpp"
#include "sync-mappings/seed.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::drive::page {
namespace {

namespace hdb = history::db;

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The first own revision of the live page at `path`, decoded; none when
// no live page stands there, it has no own revision, or the row does not
// decode as a revision. The page is found through its path in the same
// statement: a vault's first round asks this of every page it holds, and
// one lookup less a page is most of what the question costs besides the
// revision's own row. The statement is kept with the connection rather
// than prepared for each.
Result<std::optional<hdb::decode::HistoryRevision>> first_own_revision(sqlstore::Connection& conn,
                                                                       std::string_view path) {
  static const std::string text = fmt::format(
      "SELECT {} JOIN history_pages p ON p.id = r.page WHERE p.path = ?1 AND r.kind = 'revision' "
      "AND r.own = 1 ORDER BY r.shown_at_ms ASC, r.actor ASC, r.seq ASC LIMIT 1",
      hdb::kRecordSelect);
  auto cached = hdb::sql::lift(conn.prepare_cached(text));
  if (!cached) return std::unexpected(cached.error());
  sqlstore::Statement& st = **cached;
  if (auto bound = hdb::bind_all(st, {std::string(path)}); !bound)
    return std::unexpected(bound.error());
  auto row = hdb::next_record_row(st);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<hdb::decode::HistoryRevision>();
  return hdb::decode::decode_revision(std::move(**row));
}

// The birth of the page at `path`, read on `conn` inside the caller's
// read transaction.
Result<Birth> birth_in(sqlstore::Connection& conn, std::string_view path) {
  auto revision = first_own_revision(conn, path);
  if (!revision) return std::unexpected(revision.error());
  if (!*revision) return Birth{};

  using history::capture::RevisionKind;
  const auto* kind = std::get_if<RevisionKind>(&(*revision)->revision_kind);
  if (kind && *kind == RevisionKind::Adopted) return Birth{Birth::Kind::Quiet, {}};
  if (!kind || *kind != RevisionKind::Created ||
      (*revision)->content.kind != hdb::decode::ContentRef::Kind::Present) {
    return Birth{};
  }
  auto bytes = hdb::content_bytes(conn, (*revision)->content.hash);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return Birth{};
  return Birth{Birth::Kind::Bytes, std::move(**bytes)};
}

// The seed the page's birth gives, once its birth is read.
Result<void> seed_from_birth(const Birth& birth, db::SyncDb& db,
                             std::optional<replica::PageReplica>& slot, std::string_view vault_id,
                             std::string_view path, std::string_view text) {
  if (birth.kind == Birth::Kind::Quiet) return {};
  if (birth.kind == Birth::Kind::None) {
    log::warn(kLogTarget, kNoBirth, {{"path", path}});
    return {};
  }
  const std::string_view birth_text = as_text(birth.bytes);
  if (kernel::config::utf8_error(birth_text)) {
    log::warn(kLogTarget, kBirthNotUtf8, {{"path", path}});
    return {};
  }
  if (birth_text == text) return {};
  if (!slot) return std::unexpected(CommandError::sync("the page's replica is not loaded"));

  // The engine takes the birth seed first, as a restore from the stored
  // baseline would build it; a failed write leaves an engine the store
  // does not describe, so the slot is given up.
  auto seeded = sync_mappings::seed::seed_page(slot->engine, birth_text, slot->layout);
  if (!seeded) {
    slot.reset();
    return std::unexpected(CommandError::sync(seeded.error().message));
  }
  if (auto stored = db.store_baseline(vault_id, slot->page, *seeded); !stored) {
    slot.reset();
    return stored;
  }
  return {};
}

// The births of `paths`, in their order, read in one read transaction;
// the reads stop after the birth that brings their bytes past `budget`,
// so fewer may come back than were asked for.
Result<std::vector<Birth>> read_births(history::db::HistoryDb& history, std::string_view vault_id,
                                       std::span<const std::string_view> paths,
                                       std::size_t budget) {
  auto held = hdb::sql::hold_existing(history, vault_id, false);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::vector<Birth>(paths.size());
  sqlstore::Connection& conn = (*held)->conn();
  // The reads below in one read transaction: each on its own would take
  // and drop the file's lock and look for a journal, and a vault's first
  // round asks this of every page it holds. Nothing is written: it ends by
  // rolling back.
  auto reading = hdb::sql::lift(sqlstore::Transaction::begin(conn));
  if (!reading) return std::unexpected(reading.error());
  std::vector<Birth> births;
  births.reserve(paths.size());
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < paths.size() && bytes <= budget; ++i) {
    auto birth = birth_in(conn, paths[i]);
    if (!birth) return std::unexpected(birth.error());
    bytes += birth->bytes.size();
    births.push_back(std::move(*birth));
  }
  return births;
}

}  // namespace

Result<Birth> read_birth_bytes(history::db::HistoryDb& history, std::string_view vault_id,
                               std::string_view path) {
  auto births =
      read_births(history, vault_id, std::span(&path, 1), std::numeric_limits<std::size_t>::max());
  if (!births) return std::unexpected(std::move(births.error()));
  return std::move(births->front());
}

bool birth_bytes_match(history::db::HistoryDb* history, std::string_view vault_id,
                       std::string_view path, std::string_view file) {
  if (history == nullptr) return false;
  auto birth = read_birth_bytes(*history, vault_id, path);
  if (!birth) {
    log::warn(kLogTarget, kMatchUnreadable, {{"path", path}, {"error", birth.error().message()}});
    return false;
  }
  return birth->kind == Birth::Kind::Bytes && as_text(birth->bytes) == file;
}

Result<void> seed_from_birth_bytes(history::db::HistoryDb* history, db::SyncDb& db,
                                   std::optional<replica::PageReplica>& slot,
                                   std::string_view vault_id, std::string_view path,
                                   std::string_view text, BirthsAhead* ahead) {
  if (history == nullptr) {
    log::warn(kLogTarget, kNoStore, {{"path", path}});
    return {};
  }
  if (ahead != nullptr) {
    if (auto birth = ahead->take(path))
      return seed_from_birth(*birth, db, slot, vault_id, path, text);
  }
  auto birth = read_birth_bytes(*history, vault_id, path);
  if (!birth) {
    log::warn(kLogTarget, kSeedUnreadable, {{"path", path}, {"error", birth.error().message()}});
    return {};
  }
  return seed_from_birth(*birth, db, slot, vault_id, path, text);
}

// ---- BirthsAhead ----

void BirthsAhead::read(history::db::HistoryDb* history, std::string_view vault_id,
                       std::span<const std::string_view> paths) {
  births_.clear();
  if (history == nullptr || paths.empty()) return;
  auto births =
      read_births(*history, vault_id, paths.first(std::min(paths.size(), kPages)), kBytes);
  // A failed read leaves each page to read its own birth, which says why
  // it could not.
  if (!births) {
    births_.try_emplace(std::string(paths.front()));
    return;
  }
  for (std::size_t i = 0; i < births->size(); ++i) {
    births_.try_emplace(std::string(paths[i]), std::move((*births)[i]));
  }
}

bool BirthsAhead::covers(std::string_view path) const { return births_.contains(path); }

std::optional<Birth> BirthsAhead::take(std::string_view path) {
  auto it = births_.find(path);
  if (it == births_.end()) return std::nullopt;
  // A page that had no birth when the window was read asks again: its
  // first revision may have been recorded since.
  if (it->second.kind == Birth::Kind::None) return std::nullopt;
  Birth birth = std::move(it->second);
  it->second = Birth{};
  return birth;
}

Result<db::Baseline> open_served_snapshot(const replica::PageReplica& resident,
                                          const sync_protocol::Key& generation_key,
                                          const relay_client::FetchedBlob& snapshot) {
  auto plain = sync_protocol::seal::open_frame(generation_key, snapshot.ref.nonce,
                                               sync_protocol::FrameKind::Snapshot, resident.vault,
                                               resident.page, 0, 0, snapshot.bytes);
  if (!plain) return std::unexpected(CommandError::sync(std::string(kUnreadableSnapshot)));
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  if (auto bad = kernel::config::utf8_error(text)) {
    return std::unexpected(CommandError::sync("page snapshot is not utf-8: " + *bad));
  }
  auto engine = sync_engine::Engine::create(resident.actor);
  if (!engine) return std::unexpected(CommandError::sync(engine.error().message));
  auto seeded = sync_mappings::seed::seed_page(*engine, text);
  if (!seeded) return std::unexpected(CommandError::sync(seeded.error().message));
  return std::move(*seeded);
}

Result<std::string_view> page_text_utf8(std::string_view path, std::string_view bytes) {
  if (auto bad = kernel::config::utf8_error(bytes)) {
    return std::unexpected(
        CommandError::sync(fmt::format("page file {} is not utf-8: {}", path, *bad)));
  }
  return bytes;
}

}  // namespace nolvi::features::sync::drive::page
