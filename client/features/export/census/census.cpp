#include "client/features/export/census/census.hpp"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace nolvi::features::page_export {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, kConstructCount> kConstructNames = {
    "bullet",      "ordered",   "task",  "quote",        "callout", "rule",
    "heading",     "paragraph", "code",  "mermaid",      "math",    "table",
    "frontmatter", "image",     "audio", "transclusion", "raw"};

constexpr std::array<std::string_view, 8> kStateNames = {
    "inlined", "nested-inert",   "unresolved-page", "unresolved-anchor",
    "cycle",   "depth-exceeded", "budget-exceeded", "disabled"};

constexpr std::array<std::string_view, kRendererFailureCount> kFailureNames = {
    "diagram_renderer_absent", "diagram_not_svg",      "diagram_invalid",  "highlighter_absent",
    "highlight_not_exact",     "math_renderer_absent", "math_unparseable", "math_assets_absent",
    "answer_mismatch",         "wrong_kind",           "unsafe_diagram",   "math_stylesheet",
    "wrong_artifact_kind",     "transcoder_disagreed"};

constexpr std::array<std::string_view, 13> kCauseNames = {
    "capability-disabled",    "renderer-unavailable", "renderer-timeout", "renderer-failed",
    "unknown-language",       "asset-missing",        "asset-not-local",  "asset-over-budget",
    "asset-skipped",          "unsafe-scheme",        "cross-note-link",  "nested-transclusion",
    "transclusion-unresolved"};

Json to_json(const BlockOrigin& origin) {
  if (const auto* t = std::get_if<TranscludedOrigin>(&origin)) {
    return Json{{"Transcluded", Json{{"rel_path", t->rel_path}}}};
  }
  return "Host";
}

Json to_json(const BlockLocator& locator) {
  if (const auto* a = std::get_if<AnchorLocator>(&locator)) return Json{{"Anchor", a->anchor}};
  return Json{{"Path", Json(std::get<PathLocator>(locator).indices)}};
}

Json to_json(const Census& census) {
  Json by = Json::array();
  for (const auto& [tag, counts] : census.by_construct) {
    by.push_back(Json{{"construct", construct_name(tag)}, {"counts", to_json(counts)}});
  }
  return Json{{"totals", to_json(census.totals)}, {"by_construct", std::move(by)}};
}

}  // namespace

std::string_view construct_name(ConstructTag tag) {
  return kConstructNames[static_cast<std::size_t>(tag)];
}

std::string_view outcome_name(DegradationOutcome outcome) {
  return outcome == DegradationOutcome::Degraded ? "degraded" : "dropped";
}

std::string_view transclusion_state_name(TransclusionState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

std::string_view failure_name(RendererFailure::Kind kind) {
  return kFailureNames[static_cast<std::size_t>(kind)];
}

std::optional<RendererFailure::Kind> failure_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kFailureNames.size(); ++i) {
    if (kFailureNames[i] == name) return static_cast<RendererFailure::Kind>(i);
  }
  return std::nullopt;
}

Json to_json(const RendererFailure& failure) {
  Json out{{"kind", failure_name(failure.kind)}};
  if (failure.kind == RendererFailure::Kind::DiagramInvalid) out["message"] = failure.message;
  return out;
}

std::string_view cause_name(DegradationCause::Kind kind) {
  return kCauseNames[static_cast<std::size_t>(kind)];
}

Json to_json(const DegradationCause& cause) {
  using K = DegradationCause::Kind;
  Json payload;
  switch (cause.kind) {
    case K::CapabilityDisabled:
      payload = Json{{"capability", capability_name(cause.capability)}};
      break;
    case K::RendererFailed: payload = Json{{"failure", to_json(cause.failure)}}; break;
    case K::UnknownLanguage: payload = Json{{"language", cause.text}}; break;
    case K::AssetOverBudget: payload = Json{{"encoded_bytes", cause.encoded_bytes}}; break;
    case K::UnsafeScheme: payload = Json{{"scheme", cause.text}}; break;
    case K::CrossNoteLink:
    case K::NestedTransclusion: payload = Json{{"target", cause.text}}; break;
    case K::TransclusionUnresolved:
      payload = Json{{"target", cause.text}, {"state", transclusion_state_name(cause.state)}};
      break;
    default: return cause_name(cause.kind);
  }
  Json out = Json::object();
  out[std::string(cause_name(cause.kind))] = std::move(payload);
  return out;
}

Json to_json(const ConstructCounts& c) {
  return Json{{"blocks_in", c.blocks_in},
              {"rendered", c.rendered},
              {"degraded", c.degraded},
              {"dropped", c.dropped}};
}

namespace manifest {

std::expected<std::string, std::string> to_pretty_json(const ExportManifest& m) {
  Json degradations = Json::array();
  for (const Degradation& d : m.degradations) {
    degradations.push_back(Json{
        {"block", Json{{"origin", to_json(d.block.origin)}, {"locator", to_json(d.block.locator)}}},
        {"construct", construct_name(d.construct)},
        {"outcome", outcome_name(d.outcome)},
        {"cause", to_json(d.cause)}});
  }
  Json doc{{"version", m.version},
           {"host", to_json(m.host)},
           {"transcluded", to_json(m.transcluded)},
           {"degradations", std::move(degradations)}};
  try {
    return doc.dump(2);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace manifest

namespace report {

std::string block_string(const BlockProvenance& block) {
  std::string locator;
  if (const auto* a = std::get_if<AnchorLocator>(&block.locator)) {
    locator = "^" + a->anchor;
  } else {
    locator = fmt::format("{}", fmt::join(std::get<PathLocator>(block.locator).indices, "."));
  }
  if (const auto* t = std::get_if<TranscludedOrigin>(&block.origin)) {
    return t->rel_path + ":" + locator;
  }
  return locator;
}

void write_counts_field(Json& object, std::string_view key, const ConstructCounts& counts) {
  object[std::string(key)] = to_json(counts);
}

void write_capability_field(Json& object, std::string_view key, Capability c) {
  object[std::string(key)] = capability_name(c);
}

ReplyReport build_reply(const std::filesystem::path& dest,
                        const std::vector<Degradation>& degradations, const ConstructCounts& host,
                        const ConstructCounts& transcluded, std::uint64_t bytes_written) {
  ReplyReport out;
  out.dest = dest.string();
  out.bytes_written = bytes_written;
  out.host = host;
  out.transcluded = transcluded;
  out.degradations.reserve(degradations.size());
  for (const Degradation& d : degradations) {
    out.degradations.push_back({block_string(d.block), d.construct, d.outcome, d.cause});
  }
  return out;
}

}  // namespace report

}  // namespace nolvi::features::page_export
