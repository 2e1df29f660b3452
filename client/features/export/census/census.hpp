#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/features/export/export.hpp"

// The words in which an export reports what it could not show: which block
// (its provenance), which construct, whether it was degraded or dropped, and
// why; block counts per construct for the page's own blocks and for the
// blocks transclusions pulled in; the manifest the exported file carries and
// the compact records of the command's reply.
//
//   std::string text = *manifest::to_pretty_json(m);   // the file's island
//   ReplyReport r = report::build_reply(dest, degradations, host, transcluded, n);
namespace nolvi::features::page_export {

enum class ConstructTag : std::uint8_t {
  Bullet,
  Ordered,
  Task,
  Quote,
  Callout,
  Rule,
  Heading,
  Paragraph,
  Code,
  Mermaid,
  Math,
  Table,
  Frontmatter,
  Image,
  Audio,
  Transclusion,
  Raw,
};
inline constexpr std::size_t kConstructCount = 17;
std::string_view construct_name(ConstructTag tag);

enum class DegradationOutcome : std::uint8_t { Degraded, Dropped };
std::string_view outcome_name(DegradationOutcome outcome);

enum class TransclusionState : std::uint8_t {
  Inlined,
  NestedInert,
  UnresolvedPage,
  UnresolvedAnchor,
  Cycle,
  DepthExceeded,
  BudgetExceeded,
  Disabled,
};
// "nested-inert" (the manifest's form).
std::string_view transclusion_state_name(TransclusionState state);

struct HostOrigin {
  friend bool operator==(const HostOrigin&, const HostOrigin&) = default;
};
struct TranscludedOrigin {
  std::string rel_path;
  friend bool operator==(const TranscludedOrigin&, const TranscludedOrigin&) = default;
};
using BlockOrigin = std::variant<HostOrigin, TranscludedOrigin>;

struct PathLocator {
  std::vector<std::uint64_t> indices;
  friend bool operator==(const PathLocator&, const PathLocator&) = default;
};
struct AnchorLocator {
  std::string anchor;
  friend bool operator==(const AnchorLocator&, const AnchorLocator&) = default;
};
using BlockLocator = std::variant<PathLocator, AnchorLocator>;

struct BlockProvenance {
  BlockOrigin origin;
  BlockLocator locator;
  friend bool operator==(const BlockProvenance&, const BlockProvenance&) = default;
};

struct RendererFailure {
  enum class Kind : std::uint8_t {
    DiagramRendererAbsent,
    DiagramNotSvg,
    DiagramInvalid,
    HighlighterAbsent,
    HighlightNotExact,
    MathRendererAbsent,
    MathUnparseable,
    MathAssetsAbsent,
    AnswerMismatch,
    WrongKind,
    UnsafeDiagram,
    MathStylesheet,
    WrongArtifactKind,
    TranscoderDisagreed,
  };
  Kind kind = Kind::DiagramRendererAbsent;
  std::string message;  // DiagramInvalid only
  friend bool operator==(const RendererFailure&, const RendererFailure&) = default;
};
inline constexpr std::size_t kRendererFailureCount = 14;
std::string_view failure_name(RendererFailure::Kind kind);
std::optional<RendererFailure::Kind> failure_from_name(std::string_view name);
// {"kind": ..., "message": ...} ("message" for diagram_invalid only).
nlohmann::ordered_json to_json(const RendererFailure& failure);

struct DegradationCause {
  enum class Kind : std::uint8_t {
    CapabilityDisabled,
    RendererUnavailable,
    RendererTimeout,
    RendererFailed,
    UnknownLanguage,
    AssetMissing,
    AssetNotLocal,
    AssetOverBudget,
    AssetSkipped,
    UnsafeScheme,
    CrossNoteLink,
    NestedTransclusion,
    TransclusionUnresolved,
  };
  Kind kind = Kind::RendererUnavailable;
  Capability capability = Capability::Images;            // CapabilityDisabled
  RendererFailure failure;                               // RendererFailed
  std::string text;                                      // language, scheme or target
  std::uint64_t encoded_bytes = 0;                       // AssetOverBudget
  TransclusionState state = TransclusionState::Inlined;  // TransclusionUnresolved

  static DegradationCause simple(Kind kind) {
    DegradationCause c;
    c.kind = kind;
    return c;
  }
  static DegradationCause capability_disabled(Capability capability) {
    DegradationCause c = simple(Kind::CapabilityDisabled);
    c.capability = capability;
    return c;
  }
  static DegradationCause renderer_failed(RendererFailure::Kind f, std::string message = {}) {
    DegradationCause c = simple(Kind::RendererFailed);
    c.failure = {f, std::move(message)};
    return c;
  }
  static DegradationCause with_text(Kind kind, std::string text) {
    DegradationCause c = simple(kind);
    c.text = std::move(text);
    return c;
  }
  static DegradationCause over_budget(std::uint64_t encoded) {
    DegradationCause c = simple(Kind::AssetOverBudget);
    c.encoded_bytes = encoded;
    return c;
  }
  static DegradationCause unresolved(std::string target, TransclusionState state) {
    DegradationCause c = with_text(Kind::TransclusionUnresolved, std::move(target));
    c.state = state;
    return c;
  }
  friend bool operator==(const DegradationCause&, const DegradationCause&) = default;
};
// "renderer-timeout" (the manifest's kebab-case form).
std::string_view cause_name(DegradationCause::Kind kind);
// The manifest's externally tagged form: a string for a cause without
// payload, else {"<name>": {payload}}.
nlohmann::ordered_json to_json(const DegradationCause& cause);

struct Degradation {
  BlockProvenance block;
  ConstructTag construct = ConstructTag::Paragraph;
  DegradationOutcome outcome = DegradationOutcome::Degraded;
  DegradationCause cause;
  friend bool operator==(const Degradation&, const Degradation&) = default;
};

struct ConstructCounts {
  std::uint32_t blocks_in = 0;
  std::uint32_t rendered = 0;
  std::uint32_t degraded = 0;
  std::uint32_t dropped = 0;
  friend bool operator==(const ConstructCounts&, const ConstructCounts&) = default;
};
nlohmann::ordered_json to_json(const ConstructCounts& counts);

struct Census {
  ConstructCounts totals;
  // Only constructs with blocks_in above zero, in tag order.
  std::vector<std::pair<ConstructTag, ConstructCounts>> by_construct;
  friend bool operator==(const Census&, const Census&) = default;
};

struct ExportManifest {
  std::uint32_t version = 1;
  Census host;
  Census transcluded;
  std::vector<Degradation> degradations;
};

namespace manifest {
// Pretty JSON, two spaces a level, no final line break; the JSON writer's
// complaint (text that is not UTF-8) as the error.
std::expected<std::string, std::string> to_pretty_json(const ExportManifest& m);
}  // namespace manifest

// The reply's form of a degradation: the block as one string.
struct ReplyDegradation {
  std::string block;
  ConstructTag construct = ConstructTag::Paragraph;
  DegradationOutcome outcome = DegradationOutcome::Degraded;
  DegradationCause cause;
  friend bool operator==(const ReplyDegradation&, const ReplyDegradation&) = default;
};

struct ReplyReport {
  std::string dest;
  std::uint64_t bytes_written = 0;
  std::vector<ReplyDegradation> degradations;
  ConstructCounts host;
  ConstructCounts transcluded;
};

namespace report {
// "2.0" for the host block at tree position 2, 0; "a.md:^x" for the block
// with anchor x transcluded from a.md.
std::string block_string(const BlockProvenance& block);
// The compact counts object under `key`.
void write_counts_field(nlohmann::ordered_json& object, std::string_view key,
                        const ConstructCounts& counts);
// The capability's name under `key`.
void write_capability_field(nlohmann::ordered_json& object, std::string_view key, Capability c);
ReplyReport build_reply(const std::filesystem::path& dest,
                        const std::vector<Degradation>& degradations, const ConstructCounts& host,
                        const ConstructCounts& transcluded, std::uint64_t bytes_written);
}  // namespace report

}  // namespace nolvi::features::page_export
