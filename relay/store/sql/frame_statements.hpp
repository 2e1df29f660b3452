#pragma once

// The texts of the frame statements whose plans matter beyond their rows:
// the registry's two reads by change number, which only the index of
// Register frames serves (their `kind = 2` is what lets the planner use
// it), and the serve statement, which binds the page and must not be
// prepared again at each run. The store runs these texts and the upgrade
// tests check the plans of the same texts.
//
//   auto st = conn().prepare_cached(frame_statements::kWithheldRegistryFrames);

namespace nolvi::relay::sql::frame_statements {

// The registry's frames after a change number, another device's only
// when ?4 names this one: ?1 vault, ?2 the registry page, ?3 change
// number, ?4 device or NULL, ?5 limit.
inline constexpr const char* kWithheldRegistryFrames =
    "SELECT actor, seq, kind, nonce, ciphertext, change_no FROM page_frames WHERE vault_id = ?1 "
    "AND page = ?2 AND kind = 2 AND change_no > ?3 AND (?4 IS NULL OR actor <> ?4) ORDER BY "
    "change_no LIMIT ?5";

// The registry's newest change number: ?1 vault, ?2 the registry page.
inline constexpr const char* kNewestRegistryChange =
    "SELECT COALESCE(MAX(change_no), 0) FROM page_frames WHERE vault_id = ?1 AND page = ?2 AND "
    "kind = 2";

// One actor's frames of a page past a seq and a change number: ?1 vault,
// ?2 page, ?3 actor, ?4 seq, ?5 change number, ?6 limit.
inline constexpr const char* kServeActorFrames =
    "SELECT actor, seq, kind, nonce, ciphertext FROM page_frames WHERE vault_id = ?1 AND page = "
    "?2 AND actor = ?3 AND seq > ?4 AND change_no > ?5 ORDER BY seq LIMIT ?6";

}  // namespace nolvi::relay::sql::frame_statements
