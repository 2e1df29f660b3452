/*
 * Reads the front end's batch of rendered artifacts and settles it against the requests an export
 * is waiting on. read_batch_response turns the JSON into typed records or a complaint. fulfil
 * finds the job's exchange, matches the batch against it as a whole, checks the markup and wakes
 * the waiting side. close then ends the exchange and gives every request an outcome, filling gaps
 * with a cause. The exchange's mutex guards its state, slots and stylesheet, and fulfil takes a
 * batch only in the Awaiting state.
 */
#include "client/features/export/fulfil/fulfil.hpp"

#include <array>
#include <set>
#include <span>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/export/fulfil/validate/validate.hpp"
#include "client/platform/shell/args.hpp"

namespace nolvi::features::page_export {

using platform::shell::Json;
namespace args = platform::shell::args;

namespace {

template <class T>
using Read = std::expected<T, std::string>;

// The position of a name in these lists carries its meaning: readers give back an index, which is
// compared with 1 for degraded or cast to ArtifactKind, ProducerFailure or KatexAssets::Faces.
// Reordering a list without its enum would silently swap values.
constexpr std::array<std::string_view, 2> kOutcomes = {"rendered", "degraded"};
constexpr std::array<std::string_view, 3> kArtifacts = {"highlight", "diagram", "math"};
constexpr std::array<std::string_view, 3> kProducerFailures = {"unknown-language", "invalid-source",
                                                               "producer-failed"};
constexpr std::array<std::string_view, 2> kFaces = {"used", "full-fallback"};

// The members of a record given as an object (by key) or an array (by
// position, at least `required` and at most all of them).
class Fields {
 public:
  // Checks the length of an array but not the keys of an object: missing ones surface in required,
  // extra ones are ignored. A batch has three keys, two of them required, so arrays of 2 or 3
  // items pass and one of 1 item gives "invalid length 1". The result points into v and keys, so
  // both must outlive it.
  static Read<Fields> of(const Json& v, std::string_view record,
                         std::span<const std::string_view> keys, std::size_t required) {
    if (v.is_object() || v.is_array()) {
      if (v.is_array() && (v.size() < required || v.size() > keys.size())) {
        return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                           v.size(), record, keys.size()));
      }
      return Fields(v, keys);
    }
    return std::unexpected(args::invalid_type(v, fmt::format("struct {}", record)));
  }
  // The member, or null when absent.
  const Json* get(std::size_t i) const {
    if (v_->is_array()) return i < v_->size() ? &(*v_)[i] : nullptr;
    auto it = v_->find(std::string(keys_[i]));
    return it == v_->end() ? nullptr : &*it;
  }
  Read<const Json*> required(std::size_t i) const {
    const Json* m = get(i);
    if (m == nullptr) return std::unexpected(fmt::format("missing field `{}`", keys_[i]));
    return m;
  }

 private:
  Fields(const Json& v, std::span<const std::string_view> keys) : v_(&v), keys_(keys) {}
  const Json* v_;
  std::span<const std::string_view> keys_;
};

Read<std::size_t> tag(const Json& object, std::string_view key,
                      std::span<const std::string_view> names) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(args::invalid_type(*it, "a string"));
  const auto& name = it->get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(args::unknown_variant(name, names));
}

Read<std::string> string_member(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  return args::ArgReader<std::string>::read(*it);
}

Read<RendererFailure> read_renderer_failure(const Json& v) {
  if (!v.is_object()) return std::unexpected(args::invalid_type(v, "internally tagged enum"));
  auto kind = string_member(v, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto k = failure_from_name(*kind);
  if (!k) {
    // Casting 0 up to the count relies on the kinds being numbered from 0 without gaps.
    std::array<std::string_view, kRendererFailureCount> names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      names[i] = failure_name(static_cast<RendererFailure::Kind>(i));
    }
    return std::unexpected(args::unknown_variant(*kind, names));
  }
  RendererFailure out;
  out.kind = *k;
  // DiagramInvalid alone carries a message, and must have one; with other kinds a message is
  // ignored.
  if (*k == RendererFailure::Kind::DiagramInvalid) {
    auto message = string_member(v, "message");
    if (!message) return std::unexpected(message.error());
    out.message = std::move(*message);
  }
  return out;
}

// Two tags pick the shape: outcome first, then artifact for a rendered answer or failure for a
// degraded one. Unlike the records read through Fields this must be an object, since tags are
// looked up by key.
Read<std::variant<RenderedArtifact, DegradedAnswer>> read_outcome(const Json& v) {
  if (!v.is_object()) return std::unexpected(args::invalid_type(v, "internally tagged enum"));
  auto outcome = tag(v, "outcome", kOutcomes);
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome == 1) {
    DegradedAnswer d;
    auto failure = tag(v, "failure", kProducerFailures);
    if (!failure) return std::unexpected(failure.error());
    d.failure = static_cast<ProducerFailure>(*failure);
    // The detail may be absent or null, but a malformed one fails the whole batch, as any other
    // read error does.
    if (auto it = v.find("detail_spec"); it != v.end() && !it->is_null()) {
      auto detail = read_renderer_failure(*it);
      if (!detail) return std::unexpected(detail.error());
      d.detail = std::move(*detail);
    }
    return d;
  }
  auto artifact = tag(v, "artifact", kArtifacts);
  if (!artifact) return std::unexpected(artifact.error());
  RenderedArtifact r;
  r.kind = static_cast<ArtifactKind>(*artifact);
  if (r.kind == ArtifactKind::Diagram) {
    auto light = string_member(v, "light_svg");
    if (!light) return std::unexpected(light.error());
    auto dark = string_member(v, "dark_svg");
    if (!dark) return std::unexpected(dark.error());
    r.light_svg = std::move(*light);
    r.dark_svg = std::move(*dark);
  } else {
    auto html = string_member(v, "html");
    if (!html) return std::unexpected(html.error());
    r.html = std::move(*html);
  }
  return r;
}

Read<ArtifactResult> read_result(const Json& v) {
  static constexpr std::array<std::string_view, 2> kKeys = {"id", "outcome"};
  auto f = Fields::of(v, "ArtifactResult", kKeys, 2);
  if (!f) return std::unexpected(f.error());
  auto id_json = f->required(0);
  if (!id_json) return std::unexpected(id_json.error());
  auto id = args::ArgReader<std::uint32_t>::read(**id_json);
  if (!id) return std::unexpected(id.error());
  auto outcome_json = f->required(1);
  if (!outcome_json) return std::unexpected(outcome_json.error());
  auto outcome = read_outcome(**outcome_json);
  if (!outcome) return std::unexpected(outcome.error());
  return ArtifactResult{*id, std::move(*outcome)};
}

Read<KatexAssets> read_katex(const Json& v) {
  static constexpr std::array<std::string_view, 2> kKeys = {"css", "faces"};
  auto f = Fields::of(v, "KatexAssets", kKeys, 2);
  if (!f) return std::unexpected(f.error());
  auto css_json = f->required(0);
  if (!css_json) return std::unexpected(css_json.error());
  auto css = args::ArgReader<std::string>::read(**css_json);
  if (!css) return std::unexpected(css.error());
  auto faces_json = f->required(1);
  if (!faces_json) return std::unexpected(faces_json.error());
  auto faces = args::read_variant(**faces_json, kFaces);
  if (!faces) return std::unexpected(faces.error());
  return KatexAssets{std::move(*css), static_cast<KatexAssets::Faces>(*faces)};
}

// The answer slot for one rendered artifact, checked and written again.
AnswerSlot checked(const ExpectedAnswer& entry, RenderedArtifact r) {
  using validate::MarkupKind;
  auto failed = [](RendererFailure::Kind k) {
    return Refused{DegradationCause::renderer_failed(k)};
  };
  // With the kinds compared first, an answer is judged by the rules of the kind that was
  // requested, not of one it names itself.
  if (r.kind != entry.expected) return failed(RendererFailure::Kind::WrongKind);
  switch (r.kind) {
    case ArtifactKind::Diagram:
      // One failing drawing refuses both. The check sees the markup as received, and the cleaned
      // form is what gets stored.
      if (!validate::is_safe_svg(r.light_svg) || !validate::is_safe_svg(r.dark_svg)) {
        return failed(RendererFailure::Kind::UnsafeDiagram);
      }
      r.light_svg = validate::clean_markup(r.light_svg, MarkupKind::Diagram).markup;
      r.dark_svg = validate::clean_markup(r.dark_svg, MarkupKind::Diagram).markup;
      return r;
    case ArtifactKind::Highlight: {
      auto clean = validate::clean_markup(r.html, MarkupKind::Highlight);
      // Highlighting may add markup but must leave the code as it was: for source "x=1", an answer
      // whose text is "x = 1" is refused.
      if (clean.text != entry.source) return failed(RendererFailure::Kind::HighlightNotExact);
      r.html = std::move(clean.markup);
      return r;
    }
    case ArtifactKind::Math:
      r.html = validate::clean_markup(r.html, MarkupKind::Math).markup;
      return r;
  }
  return r;
}

}  // namespace

std::expected<ArtifactBatchResponse, std::string> read_batch_response(const Json& value) {
  static constexpr std::array<std::string_view, 3> kKeys = {"job", "results", "katex"};
  auto f = Fields::of(value, "ArtifactBatchResponse", kKeys, 2);
  if (!f) return std::unexpected(f.error());
  ArtifactBatchResponse out;
  auto job_json = f->required(0);
  if (!job_json) return std::unexpected(job_json.error());
  auto job = args::ArgReader<std::string>::read(**job_json);
  if (!job) return std::unexpected(job.error());
  out.job = std::move(*job);
  auto results_json = f->required(1);
  if (!results_json) return std::unexpected(results_json.error());
  if (!(*results_json)->is_array()) {
    return std::unexpected(args::invalid_type(**results_json, "a sequence"));
  }
  for (const Json& item : **results_json) {
    auto r = read_result(item);
    if (!r) return std::unexpected(r.error());
    out.results.push_back(std::move(*r));
  }
  if (const Json* katex = f->get(2); katex != nullptr && !katex->is_null()) {
    auto k = read_katex(*katex);
    if (!k) return std::unexpected(k.error());
    out.katex = std::move(*k);
  }
  return out;
}

namespace artifacts {

Result<void> fulfil(AwaitingArtifacts& awaiting, ArtifactBatchResponse batch) {
  std::optional<AwaitingArtifacts::Entry> waiting;
  {
    auto guard = awaiting.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto it = (**guard).find(batch.job);
    if (it == (**guard).end()) return {};
    // Copied so that the entry can be used once the table's lock is gone. That lock is released
    // before the exchange's mutex is taken, so the two are not held together here.
    waiting.emplace(it->second);
  }
  ArtifactExchange& ex = *waiting->exchange;
  std::unique_lock lock(ex.mutex);
  // The exchange may have moved on between the two locks. This also drops a second batch for a
  // job, as the first leaves Answered or Unaccepted behind, and a batch that comes after close.
  if (ex.job != batch.job || ex.state != ExchangeState::Awaiting) return {};

  // The batch answers every request exactly once, or none of it counts.
  std::set<std::uint32_t> ids;
  // Equal counts plus known, distinct ids prove a one-to-one match. For requests 0, 1, 2 the
  // results 0, 1, 1 have the right count, but the second 1 fails to insert.
  bool matches = batch.results.size() == ex.answers.size();
  for (const ArtifactResult& r : batch.results) {
    if (!matches) break;
    matches = ex.answers.contains(r.id) && ids.insert(r.id).second;
  }
  if (!matches) {
    // The slots stay untouched, and close later gives job_cause to those still unanswered.
    ex.job_cause = DegradationCause::renderer_failed(RendererFailure::Kind::AnswerMismatch);
    ex.state = ExchangeState::Unaccepted;
    // Unlocking before the wake lets the woken side take the mutex at once.
    lock.unlock();
    waiting->sender.wake();
    return {};
  }

  bool sheet_refused = false;
  if (batch.katex && !validate::stylesheet_passes(batch.katex->css)) {
    log::debug("nolvi_client_lib::features::export::fulfil",
               "the export batch's KaTeX payload was refused at the trust boundary");
    sheet_refused = true;
    batch.katex.reset();
  }
  for (ArtifactResult& r : batch.results) {
    ExpectedAnswer& entry = ex.answers.at(r.id);
    // Tested before the degraded case, so after a refused stylesheet each maths request gets this
    // cause, even one answered as degraded. Other kinds are still judged on their own, and a batch
    // that brought no stylesheet does not lead here.
    if (sheet_refused && entry.expected == ArtifactKind::Math) {
      entry.slot =
          Refused{DegradationCause::renderer_failed(RendererFailure::Kind::MathStylesheet)};
    } else if (auto* d = std::get_if<DegradedAnswer>(&r.outcome)) {
      entry.slot = std::move(*d);
    } else {
      entry.slot = checked(entry, std::move(std::get<RenderedArtifact>(r.outcome)));
    }
  }
  ex.katex = std::move(batch.katex);
  ex.state = ExchangeState::Answered;
  lock.unlock();
  waiting->sender.wake();
  return {};
}

// Outcomes are copied out of the slots but the stylesheet is moved, so a second call would give
// the outcomes again without katex.
ClosedExchange close(ArtifactExchange& exchange, const DegradationCause& default_cause) {
  std::lock_guard lock(exchange.mutex);
  exchange.state = ExchangeState::Closed;
  // A cause recorded for the whole job, such as a mismatched batch, wins over the caller's
  // default.
  const DegradationCause& unanswered = exchange.job_cause ? *exchange.job_cause : default_cause;
  ClosedExchange out;
  for (auto& [id, entry] : exchange.answers) {
    FinalOutcome outcome = std::visit(
        [&](auto& slot) -> FinalOutcome {
          using S = std::decay_t<decltype(slot)>;
          if constexpr (std::is_same_v<S, Unanswered>) {
            return unanswered;
          } else if constexpr (std::is_same_v<S, Refused>) {
            return slot.cause;
          } else {
            return slot;
          }
        },
        entry.slot);
    out.outcomes.emplace(id, std::move(outcome));
  }
  out.katex = std::exchange(exchange.katex, std::nullopt);
  return out;
}

// The future is taken before the task moves into the pool's closure, as the task is gone from here
// afterwards. It becomes ready when wait_for returns, and an exception thrown there reaches
// whoever calls get. packaged_task cannot be copied, so the closure is move-only too.
std::future<WaitResult> spawn_wait(platform::shell::TaskPool& pool, WakeReceiver receiver,
                                   std::chrono::milliseconds time_left) {
  std::packaged_task<WaitResult()> task(
      [r = std::move(receiver), time_left]() mutable { return r.wait_for(time_left); });
  std::future<WaitResult> result = task.get_future();
  pool.spawn([t = std::move(task)]() mutable { t(); });
  return result;
}

}  // namespace artifacts

}  // namespace nolvi::features::page_export
