#pragma once

// The question the sync round asks when a path its registry holds a
// tombstone for carries a file again: is this the document that was here
// before? It reads the identity marks of the page live at the path and of
// the page last retired from it, and never fails: without evidence the
// answer is Ambiguous.
//
//   switch (pages::path_reuse_question(db, vault_id, "notes/a.md", bytes)) {
//     case ReuseAnswer::Same: ...       // the old page comes back
//     case ReuseAnswer::Different: ...  // a new document
//     case ReuseAnswer::Ambiguous: ...  // other evidence, or the user, decides
//   }

#include <cstdint>
#include <span>
#include <string_view>

#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"

namespace nolvi::features::history::db::pages {

inline constexpr std::string_view kMarkUnreadable =
    "the identity mark could not be read; the path-reuse question degrades to ambiguous";

capture::ReuseAnswer path_reuse_question(HistoryDb& db, std::string_view vault_id,
                                         std::string_view path,
                                         std::span<const std::uint8_t> bytes);

// The same question on an open connection; a store failure is returned.
Result<capture::ReuseAnswer> reuse_answer(sqlstore::Connection& conn, std::string_view path,
                                          std::span<const std::uint8_t> bytes);

}  // namespace nolvi::features::history::db::pages
