#pragma once

#include <span>

#include "client/features/derived/agenda.hpp"
#include "client/features/derived/anchor.hpp"
#include "client/features/derived/context.hpp"
#include "client/features/derived/embed.hpp"
#include "client/features/derived/graph.hpp"
#include "client/features/derived/guard.hpp"
#include "client/features/derived/indexer.hpp"
#include "client/features/derived/links.hpp"
#include "client/features/derived/reconcile.hpp"
#include "client/features/derived/tag_notes.hpp"
#include "client/features/derived/tasks.hpp"
#include "client/platform/shell/invocation.hpp"

// Derived indexes: the page indexer, the one writer of the index rows of a
// vault's cache store (`pages`, `blocks`, `links`, `blocks_fts`), and the
// passes that keep those rows equal to the notes on disk when the program
// can't know what changed: the full rebuild of a fresh store, the
// whole-vault reconcile by content hash, and the reconcile of given paths.
//
//   derived::index_page(conn, "notes/Plan.md", text);      // caller's transaction
//   auto report = derived::reconcile(conn, vault_root);     // its own transaction
//
// The index is trusted only once it has been reconciled with the vault's
// files in this run: `IndexState` remembers which vaults are, and every
// command that reads the index goes through its guard first, which also
// records in page history what changed while the program wasn't looking.
//
//   auto root = derived::reconciled_vault_root(app, state, cache, index, id);
//   auto hits = cache.with_conn_recovering(id, *root, [&](auto& c) { return query(c); });
//
// The cache handle reaches these writers through `index_writer()`, which
// start-up hands it. Every store failure is the cache store's Io error, so
// the handle's recovering call can find corruption in it. Vault files are
// opened below the vault root without following links.
//
// Each view has its own header beside this one; this door includes them
// all, with the commands the channel calls.
namespace nolvi::features::derived {

// search, list_pages, suggest_pages, list_tags, suggest_tags, rescan_vault,
// vault_tasks, vault_agenda, resolve_link, follow_link, references,
// follow_block_ref, unresolved_links, tag_notes, resolve_embed,
// mint_block_anchor, link_target, graph_snapshot.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::derived
