/*
 * Saves the editor's text to its page with the recovery slot as a safety net, and turns the
 * outcome into JSON. commit_snapshot writes the slot, resolves the target and saves the page under
 * one lock, then clears the slot if the page was written. After the lock is released it sorts the
 * result into committed, stale or failed.
 */
#include "client/base/log.hpp"
#include "client/features/recovery/recovery.hpp"

namespace nolvi::features::recovery::commit {

using history::capture::Provenance;
using history::capture::RevisionKind;

nlohmann::ordered_json to_json(const CommitOutcome& outcome) {
  nlohmann::ordered_json j;
  const char* durability = outcome.durable ? "slot" : "none";
  switch (outcome.kind) {
    case CommitOutcome::Kind::Committed:
      j["kind"] = "committed";
      j["hash"] = outcome.hash;
      break;
    case CommitOutcome::Kind::Stale:
      j["kind"] = "stale";
      j["durability"] = durability;
      // A page with no known disk hash gives {"kind": "stale", "durability": "none", "disk_hash":
      // "missing"} when the slot was not written either.
      j["disk_hash"] = outcome.disk_hash.value_or("missing");
      break;
    case CommitOutcome::Kind::Failed: {
      j["kind"] = "failed";
      j["durability"] = durability;
      // Needs an error to be set; commit_snapshot sets it together with Kind::Failed.
      const CommandErrorSpec spec = outcome.error->spec();
      j["message_spec"] = spec.serialize_json(spec.is_failure());
      break;
    }
  }
  return j;
}

Result<CommitOutcome> commit_snapshot(files::PageWrites& writes, const SlotStore& store,
                                      std::string_view vault_id, std::string_view rel_path,
                                      std::string_view contents, std::string_view expected_hash,
                                      EditorCause cause) {
  if (auto known = slots::require_store_vault(*writes.state, store, vault_id); !known) {
    return std::unexpected(std::move(known.error()));
  }
  const RevisionKind kind =
      cause == EditorCause::ModeChange ? RevisionKind::ModeChange : RevisionKind::Save;
  // Declared outside the locked block because the steps after the release still need all three.
  files::save::SaveTarget target;
  Result<files::save::WriteOutcome> saved = files::save::WriteOutcome{};
  Result<std::uint64_t> slot = 0;
  {
    // The slot, the look at the disk, the page write and the slot's clear
    // in one hold: the text is durable before the page is touched.
    auto held = writes.lock->lock();
    if (!held) return std::unexpected(std::move(held.error()));
    // A failure here does not stop the save: it only shows up later as durable = false.
    slot = slots::write_page_slot(*writes.app, writes.exhaustion, store, vault_id, rel_path,
                                  contents, expected_hash);
    auto resolved =
        files::save::resolve_save_target(*writes.state, vault_id, rel_path, expected_hash);
    // Leaves with the slot still in place, so the text just written there is kept.
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    target = std::move(*resolved);
    saved = files::save::save_and_capture(writes, vault_id, rel_path, contents, target, kind,
                                          Provenance::observed(), files::WriteMode::Replace);
    // The hash alternative means the page was written. On a refusal or an error the slot stays, as
    // it may hold the only copy of the text.
    if (saved && std::holds_alternative<std::uint64_t>(*saved)) {
      // A slot write that failed may have left an older slot: it must not
      // outlive the save either.
      auto cleared = slot ? slots::clear_if_unchanged(store, vault_id, rel_path, *slot)
                          : slots::remove_slot(store, vault_id, rel_path);
      // Only logged: the page is already written, so the outcome stays committed.
      if (!cleared) {
        log::warn(
            kLogTarget, kNotCleared,
            {{"vault_id", vault_id}, {"rel_path", rel_path}, {"error", cleared.error().message()}});
      }
    }
  }
  CommitOutcome out;
  // Tells whether the slot write worked, even if the slot has been cleared since.
  out.durable = slot.has_value();
  if (!saved) {
    out.kind = CommitOutcome::Kind::Failed;
    out.error = std::move(saved.error());
    return out;
  }
  if (const auto* refused = std::get_if<files::save::SaveRefusal>(&*saved)) {
    out.kind = CommitOutcome::Kind::Stale;
    // Other refusals have no disk text to hash, so disk_hash stays empty and becomes "missing" in
    // the JSON.
    if (refused->kind == files::save::SaveRefusal::Kind::Moved) {
      out.disk_hash = files::hash_text(refused->found);
    }
    return out;
  }
  files::settle_after_write(writes, vault_id, target.vault_root, rel_path, contents);
  out.kind = CommitOutcome::Kind::Committed;
  out.hash = files::hash_text(std::get<std::uint64_t>(*saved));
  return out;
}

}  // namespace nolvi::features::recovery::commit
