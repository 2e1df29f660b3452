#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/assets/apply.hpp"
#include "client/features/sync/drive/assets/lane.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "sync-protocol/assets.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::drive::assets::apply {

namespace {

using sync_protocol::Digest;
using sync_protocol::assets::AssetEntry;

// One record that opened, framed and names a path the plane carries.
struct Opened {
  const relay_client::AssetRecord* record = nullptr;
  AssetEntry entry;
  bool tombstone() const { return entry.flag == 1; }
};

std::string_view carry_reason(scan::AssetPathVerdict verdict) {
  using V = scan::AssetPathVerdict;
  switch (verdict) {
    case V::NotEmbeddable: return "not an asset extension the asset plane carries";
    case V::Hidden: return "a hidden path segment";
    case V::OwnTempFile: return "a Nolvi staging name";
    case V::Malformed:
    case V::Counts: break;
  }
  return "not a vault-relative path";
}

db::AssetBlobRef stored_blob(const relay_client::AssetBlobRef& blob) {
  return {blob.seal, static_cast<std::int64_t>(blob.total_len), blob.nonce};
}

std::optional<db::AssetKeptSlot> stored_kept(const std::optional<relay_client::KeptSlot>& kept) {
  if (!kept) return std::nullopt;
  return db::AssetKeptSlot{kept->revision, stored_blob(kept->blob)};
}

// The applying of one page: its outputs, the paths that no conflict copy
// may take, and the fields every event carries.
class PageApply {
 public:
  PageApply(db::SyncDb& db, kernel::fs::FileWriteLock& lock,
            const kernel::exhaustion::ExhaustionState& exhaustion, std::string_view vault_id,
            std::uint64_t actor, const std::filesystem::path& root, std::vector<std::string>& kept,
            std::vector<std::string>& restored, const project::Hooks& hooks)
      : db_(db),
        lock_(lock),
        exhaustion_(exhaustion),
        vault_id_(vault_id),
        actor_(actor),
        root_(root),
        kept_(kept),
        restored_(restored),
        hooks_(hooks) {}

  std::vector<std::string> batch;
  std::size_t written = 0;

  Result<void> apply(const Opened& o) {
    record_ = o.record;
    auto found = db_.asset_row(vault_id_, o.record->asset);
    if (!found) return std::unexpected(std::move(found.error()));
    AssetRow row;
    if (*found) {
      row = std::move(**found);
    } else {
      row.asset = o.record->asset;
      row.path = o.entry.path;
    }
    if (!row.reg) return update(o, std::move(row), false);
    if (row.reg->revision > o.record->revision) {
      superseded(*row.reg);
      return {};
    }
    if (row.reg->revision == o.record->revision) return equal(o, std::move(row));
    return update(o, std::move(row), true);
  }

 private:
  void event(log::Level level, std::string_view message) {
    log::emit(level, kLogTarget, message, {local_id(), asset(), revision()});
  }
  void event(log::Level level, std::string_view message, log::Field a) {
    log::emit(level, kLogTarget, message, {local_id(), asset(), revision(), std::move(a)});
  }
  void event(log::Level level, std::string_view message, log::Field a, log::Field b) {
    log::emit(level, kLogTarget, message,
              {local_id(), asset(), revision(), std::move(a), std::move(b)});
  }
  log::Field local_id() const { return {"local_id", vault_id_}; }
  log::Field asset() const { return {"asset", db::asset_id_debug(record_->asset)}; }
  log::Field revision() const { return {"revision", lane::revision_debug(record_->revision)}; }

  void superseded(const db::AssetRegister& held) {
    event(log::Level::Debug, "register record superseded by the revision already held",
          {"held", lane::revision_debug(held.revision)});
  }

  Result<void> put(const AssetRow& row) {
    if (auto p = db_.put_asset(vault_id_, row); !p) return p;
    ++written;
    return {};
  }

  // The row already holds this revision: only a blob or kept slot can be new.
  Result<void> equal(const Opened& o, AssetRow row) {
    db::AssetRegister& reg = *row.reg;
    const char* differs = o.entry.path != reg.path                               ? "path"
                          : o.entry.digest != reg.hash                           ? "content_hash"
                          : o.entry.size != static_cast<std::uint64_t>(reg.size) ? "size"
                          : o.tombstone() != reg.tombstone                       ? "tombstone"
                                                                                 : nullptr;
    if (differs) {
      event(log::Level::Warn,
            "register record dropped: a different entry at a revision this device already holds "
            "— an equivocating relay, or a device whose `account.db` went back in time",
            {"field", differs});
      return {};
    }
    if (o.record->blob) {
      const db::AssetBlobRef blob = stored_blob(*o.record->blob);
      if (reg.blob == blob) {
        superseded(reg);
        return {};
      }
      bool witnessed = false;
      if (row.local && row.local->hash == reg.hash) {
        witnessed = witness_bytes(vault_id_, lock_, root_, row.path, reg.hash);
      }
      reg.blob = blob;
      reg.kept.reset();
      if (witnessed) {
        row.materialized = o.record->revision;
        row.held_hash.reset();
      }
      if (auto p = put(row); !p) return p;
      if (!witnessed) return {};
      auto session = db_.asset_session(vault_id_, row.asset);
      if (!session) return std::unexpected(std::move(session.error()));
      if (*session && (*session)->revision == o.record->revision) {
        return db_.delete_asset_session(vault_id_, row.asset);
      }
      return {};
    }
    const auto kept = stored_kept(o.record->kept);
    if (reg.kept == kept) {
      superseded(reg);
      return {};
    }
    reg.kept = kept;
    return put(row);
  }

  // A newer entry, or the first one this device sees.
  Result<void> update(const Opened& o, AssetRow row, bool is_update) {
    std::optional<Digest> carried;
    if (is_update && lane::is_holding(row) && o.entry.second_digest &&
        *o.entry.second_digest == row.reg->hash) {
      carried = row.held_hash;
    }
    std::optional<std::string> restored;
    if (is_update && !o.tombstone() && row.reg->tombstone && row.reg->revision.actor == actor_) {
      row.materialized.reset();
      restored = o.entry.path;
    }
    std::optional<std::string> kept;
    Result<void> settled;
    if (o.tombstone()) {
      settled = tombstone(o, row, kept);
    } else if (o.entry.path == row.path) {
      settled = in_place(o, row, carried);
    } else {
      settled = moved(o, row, carried);
    }
    if (!settled) return settled;
    return write(o, row, kept, restored);
  }

  // A tombstone: the file goes to the trash only when it is provably the
  // deleted bytes.
  Result<void> tombstone(const Opened& o, AssetRow& row, std::optional<std::string>& kept) {
    // The predicate of bytes the register never heard of is the one that
    // makes a row owe a register write.
    if (lane::owes_register_write(row) && *row.local->hash != o.entry.digest) {
      event(log::Level::Info,
            "an asset tombstone arrived over unpublished local bytes; the file is kept and the "
            "live entry is written above the tombstone",
            {"path", row.path});
      kept = row.path;
      return {};
    }
    event(log::Level::Info, "applying an asset tombstone; trashing the local file",
          {"path", row.path});
    const std::optional<Digest> witnessed = row.local ? row.local->hash : std::nullopt;
    Result<project::TombstoneVerdict> verdict;
    {
      auto guard = lock_.lock();
      if (!guard) return std::unexpected(std::move(guard.error()));
      verdict = project::check_tombstone(exhaustion_, db_, vault_id_, root_, row.asset, row.path,
                                         witnessed, hooks_);
    }
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    if (*verdict == project::TombstoneVerdict::DeclinedEdited) {
      event(log::Level::Info,
            "the tombstone's trash was declined on bytes it could not name; the file is kept",
            {"path", row.path}, {"resurrects", witnessed.has_value()});
      kept = row.path;
      return {};
    }
    row.local.reset();
    row.materialized.reset();
    row.held_hash.reset();
    row.cause.reset();
    return {};
  }

  // A live entry at the row's own path.
  Result<void> in_place(const Opened& o, AssetRow& row, const std::optional<Digest>& carried) {
    if (!row.local || !row.local->hash) return {};
    if (*row.local->hash == o.entry.digest) {
      if (row.held_hash == row.local->hash &&
          witness_bytes(vault_id_, lock_, root_, row.path, o.entry.digest)) {
        row.materialized = o.record->revision;
        row.held_hash.reset();
      }
      return {};
    }
    auto outcome =
        settle_displaced_bytes(db_, vault_id_, lock_, root_, row.path, o.entry.digest,
                               o.entry.second_digest, carried, std::nullopt, batch, hooks_.clock);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    row.cause.reset();
    if (auto* p = std::get_if<Preserved>(&*outcome)) {
      event(log::Level::Warn,
            "local asset bytes lost a genuine race — the arriving entry's parent is not what this "
            "device holds; preserving them as a conflict copy",
            {"path", row.path}, {"preserved", p->path});
      row.local.reset();
      row.materialized.reset();
      row.held_hash.reset();
      return {};
    }
    event(log::Level::Debug,
          "a sequential asset edit arrived on top of the bytes this device holds",
          {"path", row.path}, {"outcome", debug_form(*outcome)});
    row.held_hash.reset();
    if (std::holds_alternative<Gone>(*outcome)) {
      row.local.reset();
    } else if (auto* w = std::get_if<AlreadyTheWinners>(&*outcome)) {
      row.local = local_of(w->facts);
      row.materialized = o.record->revision;
    } else if (auto* k = std::get_if<Kept>(&*outcome)) {
      row.local = local_of(k->facts);
      row.held_hash = k->facts.hash;
    }
    return {};
  }

  // A live entry at another path: the identity moved.
  Result<void> moved(const Opened& o, AssetRow& row, const std::optional<Digest>& carried) {
    const std::string old_path = row.path;
    if (row.local && row.local->hash == o.entry.digest) {
      // The bytes are already the new ones: only their place changes, and
      // whether a file is there is all that needs asking.
      auto where = resolve_asset_entry(root_, old_path);
      if (!where) return std::unexpected(std::move(where.error()));
      auto guard = lock_.lock();
      if (!guard) return std::unexpected(std::move(guard.error()));
      struct stat st {};
      const bool there = ::lstat(where->c_str(), &st) == 0;
      if (!there && errno != ENOENT) {
        return std::unexpected(
            CommandError::io(IoError::from_errno(errno, fmt::format("stat {}", old_path))));
      }
      if (there && S_ISREG(st.st_mode)) {
        auto m = move_kept_file(db_, vault_id_, root_, old_path, o.entry.path, batch, hooks_.clock);
        if (!m) return m;
        row.path = o.entry.path;
        return {};
      }
    }
    auto outcome =
        settle_displaced_bytes(db_, vault_id_, lock_, root_, old_path, o.entry.digest,
                               o.entry.second_digest, carried, o.entry.path, batch, hooks_.clock);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    row.cause.reset();
    if (auto* k = std::get_if<Kept>(&*outcome)) {
      event(log::Level::Debug,
            "the register moved and edited this identity; the version it replaces moved with it "
            "and is kept until the new bytes are fetched",
            {"from", old_path}, {"to", o.entry.path});
      row.local = local_of(k->facts);
      row.held_hash = k->facts.hash;
      row.path = o.entry.path;
      return {};
    }
    if (std::holds_alternative<Gone>(*outcome)) {
      event(log::Level::Debug, "the register moved this identity; the old path held nothing",
            {"path", old_path});
    } else if (std::holds_alternative<AlreadyTheWinners>(*outcome)) {
      Result<std::string> copy;
      {
        auto guard = lock_.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        copy = preserve_conflict_copy(db_, vault_id_, root_, old_path, batch, hooks_.clock);
      }
      if (!copy) return std::unexpected(std::move(copy.error()));
      event(log::Level::Warn,
            "the register moved this identity and the old path already held the winner's bytes; "
            "preserving them rather than leaving a rename back",
            {"path", old_path}, {"preserved", *copy});
    } else if (auto* p = std::get_if<Preserved>(&*outcome)) {
      event(log::Level::Warn,
            "the register moved this identity and the old path still held superseded bytes off a "
            "different base; preserving them as a conflict copy",
            {"path", old_path}, {"preserved", p->path});
    }
    row.local.reset();
    row.materialized.reset();
    row.held_hash.reset();
    row.path = o.entry.path;
    return {};
  }

  // The record becomes the register half; the local half stays as the
  // settling left it.
  Result<void> write(const Opened& o, AssetRow& row, const std::optional<std::string>& kept,
                     const std::optional<std::string>& restored) {
    row.reg = db::AssetRegister{
        o.record->revision,
        o.entry.path,
        o.entry.digest,
        static_cast<std::int64_t>(o.entry.size),
        o.tombstone(),
        o.record->blob ? std::optional(stored_blob(*o.record->blob)) : std::nullopt,
        stored_kept(o.record->kept)};
    if (auto p = put(row); !p) return p;
    if (o.tombstone()) {
      if (auto d = db_.delete_asset_intents_of(vault_id_, row.asset); !d) return d;
      if (auto d = db_.delete_asset_session(vault_id_, row.asset); !d) return d;
    }
    if (kept) kept_.push_back(*kept);
    if (restored) restored_.push_back(*restored);
    return {};
  }

  static db::AssetLocal local_of(const LocalFacts& facts) {
    return {static_cast<std::int64_t>(facts.size), facts.mtime_ms, facts.hash};
  }

  db::SyncDb& db_;
  kernel::fs::FileWriteLock& lock_;
  const kernel::exhaustion::ExhaustionState& exhaustion_;
  std::string_view vault_id_;
  std::uint64_t actor_;
  const std::filesystem::path& root_;
  std::vector<std::string>& kept_;
  std::vector<std::string>& restored_;
  const project::Hooks& hooks_;
  const relay_client::AssetRecord* record_ = nullptr;
};

// Frames the opened plaintext strictly: the decoder's faults, and beside
// them a tombstone byte other than 0 or 1 and bytes after it.
std::expected<AssetEntry, std::string> frame_entry(sync_protocol::ByteView plain) {
  auto entry = sync_protocol::assets::decode_asset_entry(plain);
  if (!entry) return std::unexpected(entry.error().text());
  if (entry->flag > 1 || sync_protocol::assets::encode_asset_entry(*entry).size() != plain.size()) {
    return std::unexpected(std::string("asset entry frame does not decode"));
  }
  return std::move(*entry);
}

}  // namespace

Result<RegisterApply> apply_asset_registers(
    db::SyncDb& db, kernel::fs::FileWriteLock& lock,
    const kernel::exhaustion::ExhaustionState& exhaustion, std::string_view vault_id,
    const sync_protocol::Id16& vault, const sync_protocol::Key& key, std::uint64_t actor,
    const std::filesystem::path& root, const RegisterPage& page, std::vector<std::string>& kept,
    std::vector<std::string>& restored, const AssetProgressSink& progress,
    const project::Hooks& hooks) {
  RegisterApply report;
  std::vector<Opened> opened;
  std::size_t unopened = 0;
  for (const relay_client::AssetRecord& record : page.records) {
    const std::string shown = db::asset_id_debug(record.asset);
    auto plain = sync_protocol::seal::open_asset(key, record.nonce, false, vault, record.asset,
                                                 record.revision.counter, record.revision.actor,
                                                 sync_protocol::ByteView(record.ciphertext));
    if (!plain) {
      // Passing it would skip it for good; holding the cursor lets a key
      // that catches up open it on a later serving.
      ++unopened;
      continue;
    }
    std::string fault;
    auto entry = frame_entry(sync_protocol::ByteView(*plain));
    if (!entry) {
      fault = fmt::format("register entry for {} does not frame: {}", shown, entry.error());
    } else if (auto verdict = scan::classify_asset_path(entry->path);
               verdict != scan::AssetPathVerdict::Counts) {
      fault = fmt::format("register entry for {} names a path the asset plane may not carry ({})",
                          shown, carry_reason(verdict));
    } else if (!db::assets::path_within_register_limit(entry->path, entry->size)) {
      fault = fmt::format("register entry for {} names a path the asset plane may not carry ({})",
                          shown, carry_reason(scan::AssetPathVerdict::Malformed));
    }
    if (!fault.empty()) {
      log::warn(kLogTarget,
                "register record dropped: this device cannot apply it; the cursor passes it rather "
                "than wedging the plane on it",
                {{"local_id", vault_id},
                 {"asset", shown},
                 {"revision", lane::revision_debug(record.revision)},
                 {"error", CommandError::sync(fault).message()}});
      continue;
    }
    opened.push_back(Opened{&record, std::move(*entry)});
  }
  if (unopened > 0) {
    log::warn(kLogTarget,
              "register record did not open under the vault's key; the cursor holds so the relay "
              "serves it again",
              {{"local_id", vault_id}, {"count", unopened}});
    report.cursor_held = true;
  }

  PageApply run(db, lock, exhaustion, vault_id, actor, root, kept, restored, hooks);
  run.batch.reserve(opened.size());
  for (const Opened& o : opened) run.batch.push_back(o.entry.path);

  Result<void> outcome;
  for (const Opened& o : opened) {
    outcome = run.apply(o);
    if (!outcome) break;
  }
  if (outcome && page.through && !report.cursor_held) {
    outcome = db.advance_asset_cursor(vault_id, static_cast<std::int64_t>(*page.through));
  }
  report.rows_written = run.written;
  // The rows moved: whoever shows the plane reads them again.
  if (run.written > 0 && progress) progress(AssetProgress{});
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return report;
}

Result<void> raise_notices(state::SyncState& state, std::string_view vault_id,
                           const std::vector<std::string>& kept,
                           const std::vector<std::string>& restored) {
  for (const auto& [paths, kind] : {std::pair{&kept, state::kAssetKeptAfterPeerDelete},
                                    std::pair{&restored, state::kAssetRestoredAfterPeerEdit}}) {
    for (const std::string& path : *paths) {
      if (auto r = state::note_revived_page(state, vault_id, path, kind); !r) return r;
    }
  }
  return {};
}

}  // namespace nolvi::features::sync::drive::assets::apply
