#pragma once

// The one-pass reader of relay answers as the relay client names it: the
// reader and its record tables are the exchange's
// (sync-protocol/exchange/wire_reader.hpp), shared with the batch answer's
// records there; the client's own records specialise those tables in
// wire_records.hpp.
//
//   auto devices = relay_wire::read_whole<DevicesResponse>(text);

#include "sync-protocol/exchange/wire_reader.hpp"

namespace nolvi::features::sync::relay_client::relay_wire {
using namespace sync_protocol::exchange::wire;
}  // namespace nolvi::features::sync::relay_client::relay_wire
