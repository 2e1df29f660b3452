#pragma once

// Every top-level reader of relay answers, the history frame decoder and
// the relay origin check, run over one input. Whatever the input, each ends in a value or an error;
// the fuzz target and the unit tests' mutation loop share this body, so
// the loop runs under the sanitizers of the ordinary test build too.

#include <cstdlib>
#include <string_view>

#include "client/features/sync/relay_client/client.hpp"
#include "client/features/sync/relay_client/wire_records.hpp"

namespace nolvi::fuzzing {

inline void read_relay_records(std::string_view text) {
  namespace c = features::sync::relay_client;
  namespace w = c::relay_wire;
  // A failed read always says why.
  auto check = [](const auto& r) {
    if (!r && r.error().empty()) std::abort();
  };
  check(w::read_batch_response(text));
  {
    w::WireReader r(text);
    check(w::read_page_result(r));
  }
  {
    w::WireReader r(text);
    check(w::read_device_entry(r));
  }
  {
    w::WireReader r(text);
    check(w::read_vault_index_entry(r));
  }
  {
    w::WireReader r(text);
    check(w::read_key_source(r));
  }
  check(w::read_devices_response(text));
  check(w::read_vaults_response(text));
  check(w::read_root_record(text));
  check(w::read_key_epoch_status(text));
  check(w::read_kit_seed_record(text));
  check(w::read_root_conflict(text));
  check(c::RootMismatch::from_body(text));
  check(c::KeyEpochChanging::from_body(text));
  check(c::NoChangeDeclared::from_body(text));
  check(c::KeyEpochConflict::from_body(text));
  check(c::BoundRootConflict::from_body(text));
  if (auto k = c::KitRefusal::from_body(text)) (void)k->into_error();
  (void)c::LineageRefusal::from_body(text);
  // A typed refusal always has a "kind".
  if (c::KitRefusal::from_body(text) && !c::body_has_kind(text)) std::abort();
  check(w::read_whole<features::sync::relay_client::UploadOutcome>(text));
  check(w::read_whole<sync_protocol::Envelope>(text));
  check(w::read_whole<c::AssetResponse>(text));
  check(w::read_whole<c::HistoryResponse>(text));
  check(w::read_history_session_response(text));
  check(w::read_history_commit_outcome(text));
  check(w::read_history_blob_refusal(text));
  // The same bytes as a history frame: a part's slice is no longer than
  // what followed its header, and gone is the version and a tag of at
  // most five bytes.
  const auto bytes =
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto frame = c::decode_history_blob_frame(bytes)) {
    if (auto* part = std::get_if<c::history_blob_frame::Part>(&*frame)) {
      if (part->bytes.size() + 1 + 1 + 1 + 1 + 24 + 1 > text.size()) std::abort();
    } else if (text.size() > 1 + 5) {
      std::abort();
    }
  }
  if (auto origin = features::sync::relay_client::relay_origin(text)) {
    // An origin is its own origin.
    auto again = features::sync::relay_client::relay_origin(*origin);
    if (!again || *again != *origin) std::abort();
  }
}

}  // namespace nolvi::fuzzing
