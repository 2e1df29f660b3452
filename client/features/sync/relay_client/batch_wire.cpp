#include "client/features/sync/relay_client/batch.hpp"
#include "client/features/sync/relay_client/wire_records.hpp"
#include "sync-protocol/exchange/requests.hpp"
#include "sync-protocol/exchange/text.hpp"
#include "sync-protocol/overloaded.hpp"

// The batch exchange on the wire: the request's body and the reading of
// the answer with its page results.
namespace nolvi::features::sync::relay_client {
namespace {

// ---- Writing ----

using Out = sync_protocol::exchange::TextWriter;

void write_mode(Out& o, const BatchMode& mode) {
  std::visit(sync_protocol::overloaded{
                 [&](const batch_mode::Poll& m) {
                   o.raw(R"("poll","after":)");
                   o.number(m.after);
                 },
                 [&](const batch_mode::Push& m) {
                   o.raw(R"("push","registry_at":)");
                   o.number(m.registry_at);
                 },
                 [&](const batch_mode::SweepStart&) { o.raw(R"("sweep_start")"); },
                 [&](const batch_mode::SweepContinue& m) {
                   o.raw(R"("sweep_continue","capture":)");
                   o.number(m.capture);
                   o.raw(R"(,"from":)");
                   o.bytes(m.from);
                 },
                 [&](const batch_mode::Targeted&) { o.raw(R"("targeted")"); },
             },
             mode);
}

}  // namespace

void ser_version_vector(std::string& body, const VersionVector& vector) {
  sync_protocol::exchange::TextWriter(body).vector(vector);
}

void write_revision(std::uint64_t counter, std::uint64_t actor, std::string& body) {
  sync_protocol::exchange::TextWriter(body).revision(counter, actor);
}

void ser_revision_field(BodyWriter& body, std::uint64_t counter, std::uint64_t actor) {
  std::string value;
  write_revision(counter, actor, value);
  body.raw("revision", value);
}

namespace relay_wire {
void write_actor_seq(std::uint64_t actor, std::uint64_t seq, std::string& body) {
  sync_protocol::exchange::TextWriter(body).coordinate(actor, seq);
}
}  // namespace relay_wire

void write_batch_request(const BatchRequest& request, std::string& out) {
  // Room for the frames at four characters a byte, so that the buffer of a
  // large batch grows once.
  std::size_t room = 256;
  for (const PageRequest& p : request.pages) {
    room += 512;
    for (const Envelope& e : p.upload) room += 256 + e.ciphertext.size() * 4;
  }
  out.reserve(out.size() + room);
  Out o(out);
  o.raw(R"({"vault":)");
  o.bytes(request.vault);
  o.raw(R"(,"mode":)");
  write_mode(o, request.mode);
  o.raw(R"(,"pages":[)");
  for (std::size_t i = 0; i < request.pages.size(); ++i) {
    if (i != 0) o.raw(",");
    sync_protocol::exchange::write_page_request(o, request.pages[i]);
  }
  o.raw("]");
  if (request.assets) {
    o.raw(R"(,"assets":)");
    sync_protocol::exchange::write_asset_lane(o, *request.assets);
  }
  if (request.history) {
    o.raw(R"(,"history":)");
    sync_protocol::exchange::write_history_lane(o, *request.history);
  }
  o.raw("}");
}

namespace relay_wire {

std::expected<std::vector<PageResult>, std::string> read_page_result(WireReader& reader) {
  return sync_protocol::exchange::read_page_results(reader);
}

std::expected<BatchResponse, std::string> read_batch_response(std::string_view text) {
  return sync_protocol::exchange::read_batch_answer(text);
}

}  // namespace relay_wire

}  // namespace nolvi::features::sync::relay_client
