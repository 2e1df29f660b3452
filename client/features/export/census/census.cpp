/*
 * Counts what became of each exported block and turns those counts, with the reasons for any loss,
 * into JSON and reply data. `record_outcome` adds a block to the host or the transcluded tally and
 * lists its causes; `census_of` condenses a tally for the manifest. `to_pretty_json` writes the
 * manifest text directly and falls back to the JSON library when a string isn't valid UTF-8. The
 * two routes must yield the same text, so a change to a `to_json` overload used by the manifest
 * needs the same change in its `write_` counterpart. The report part flattens block positions into
 * short strings for the reply.
 */
#include "client/features/export/census/census.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/base/path_text.hpp"

namespace nolvi::features::page_export {

using Json = nlohmann::ordered_json;

namespace {

// Indexed by the value of `ConstructTag`, so the order must follow the enum. The size comes from
// `kConstructCount`: a tag added without a name here would compile and get an empty string.
constexpr std::array<std::string_view, kConstructCount> kConstructNames = {
    "bullet",      "ordered",   "task",  "quote",        "callout", "rule",
    "heading",     "paragraph", "code",  "mermaid",      "math",    "table",
    "frontmatter", "image",     "audio", "transclusion", "raw"};

// Indexed by the value of `TransclusionState`; a new state needs its name at the same position and
// a larger size.
constexpr std::array<std::string_view, 8> kStateNames = {
    "inlined", "nested-inert",   "unresolved-page", "unresolved-anchor",
    "cycle",   "depth-exceeded", "budget-exceeded", "disabled"};

// Indexed by `RendererFailure::Kind` and also searched by `failure_from_name`, so the order
// matters in both directions and each name must be unique.
constexpr std::array<std::string_view, kRendererFailureCount> kFailureNames = {
    "diagram_renderer_absent", "diagram_not_svg",      "diagram_invalid",  "highlighter_absent",
    "highlight_not_exact",     "math_renderer_absent", "math_unparseable", "math_assets_absent",
    "answer_mismatch",         "wrong_kind",           "unsafe_diagram",   "math_stylesheet",
    "wrong_artifact_kind",     "transcoder_disagreed"};

// Indexed by `DegradationCause::Kind`. The names serve both as plain strings and as object keys,
// depending on whether the cause carries data.
constexpr std::array<std::string_view, 13> kCauseNames = {
    "capability-disabled",    "renderer-unavailable", "renderer-timeout", "renderer-failed",
    "unknown-language",       "asset-missing",        "asset-not-local",  "asset-over-budget",
    "asset-skipped",          "unsafe-scheme",        "cross-note-link",  "nested-transclusion",
    "transclusion-unresolved"};

// A host block is the bare string "Host", while a transcluded one is an object naming its source,
// as in {"Transcluded": {"rel_path": "a.md"}}. Readers must accept both shapes.
Json to_json(const BlockOrigin& origin) {
  if (const auto* t = std::get_if<TranscludedOrigin>(&origin)) {
    return Json{{"Transcluded", Json{{"rel_path", t->rel_path}}}};
  }
  return "Host";
}

// Gives an object with one key that tells the form: {"Anchor": "x"} or {"Path": [2, 0]}.
Json to_json(const BlockLocator& locator) {
  if (const auto* a = std::get_if<AnchorLocator>(&locator)) return Json{{"Anchor", a->anchor}};
  return Json{{"Path", Json(std::get<PathLocator>(locator).indices)}};
}

// `ordered_json` keeps keys in insertion order, so "totals" comes before "by_construct" just as in
// `write_census`.
Json to_json(const Census& census) {
  Json by = Json::array();
  for (const auto& [tag, counts] : census.by_construct) {
    by.push_back(Json{{"construct", construct_name(tag)}, {"counts", to_json(counts)}});
  }
  return Json{{"totals", to_json(census.totals)}, {"by_construct", std::move(by)}};
}

}  // namespace

// The index isn't checked: `tag` must be a real enumerator below `kConstructCount`.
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

// The inverse of `failure_name`: the position of an exact, case-sensitive match is the enum value.
// An unknown name gives nullopt.
std::optional<RendererFailure::Kind> failure_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kFailureNames.size(); ++i) {
    if (kFailureNames[i] == name) return static_cast<RendererFailure::Kind>(i);
  }
  return std::nullopt;
}

Json to_json(const RendererFailure& failure) {
  Json out{{"kind", failure_name(failure.kind)}};
  // Only this kind has its message written; for other kinds the field is left out, not set to an
  // empty string.
  if (failure.kind == RendererFailure::Kind::DiagramInvalid) out["message"] = failure.message;
  return out;
}

std::string_view cause_name(DegradationCause::Kind kind) {
  return kCauseNames[static_cast<std::size_t>(kind)];
}

// A cause with data becomes an object keyed by its name, such as {"unsafe-scheme": {"scheme":
// "ftp"}}; one without becomes the name alone. `write_cause` has to make the same choice for each
// kind.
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
    // A kind without a case of its own ends here as a bare name, so a new kind that carries data
    // needs a case or its data is lost.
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

namespace census {

namespace {

// Adds one to `blocks_in` and one to the matching outcome, which keeps `blocks_in` equal to
// rendered + degraded + dropped.
void count(ConstructCounts& c, RecordedOutcome outcome) {
  ++c.blocks_in;
  switch (outcome) {
    case RecordedOutcome::Rendered: ++c.rendered; break;
    case RecordedOutcome::Degraded: ++c.degraded; break;
    case RecordedOutcome::Dropped: ++c.dropped; break;
  }
}

}  // namespace

// A block is counted once however many causes it has, but each cause gets a row of its own: a
// degraded table with two causes adds 1 to `blocks_in` and `degraded` and 2 rows to
// `degradations`. Host and transcluded blocks share that list; the origin inside `block` tells
// them apart.
void record_outcome(CensusState& state, const BlockProvenance& block, ConstructTag tag,
                    RecordedOutcome outcome, const std::vector<DegradationCause>& causes) {
  Tally& tally = std::holds_alternative<HostOrigin>(block.origin) ? state.host : state.transcluded;
  count(tally.totals, outcome);
  count(tally.by_tag[static_cast<std::size_t>(tag)], outcome);
  // Causes passed with a rendered block are not recorded.
  if (outcome == RecordedOutcome::Rendered) return;
  DegradationOutcome recorded = outcome == RecordedOutcome::Degraded ? DegradationOutcome::Degraded
                                                                     : DegradationOutcome::Dropped;
  for (const DegradationCause& cause : causes) {
    state.degradations.push_back({block, tag, recorded, cause});
  }
}

// Lists the tags in enum order and leaves out those no block was counted under, so the output
// order doesn't depend on the order of recording.
std::vector<std::pair<ConstructTag, ConstructCounts>> by_construct(const Tally& tally) {
  std::vector<std::pair<ConstructTag, ConstructCounts>> out;
  for (std::size_t t = 0; t < kConstructCount; ++t) {
    if (tally.by_tag[t].blocks_in > 0)
      out.emplace_back(static_cast<ConstructTag>(t), tally.by_tag[t]);
  }
  return out;
}

Census census_of(const Tally& tally) { return {tally.totals, by_construct(tally)}; }

}  // namespace census

namespace manifest {

namespace {

// The manifest written straight into its text, byte for byte as the JSON
// library's pretty form (two spaces a level, empty containers as "[]" and
// "{}", control characters as \u00xx): building the library's tree of the
// degradations and then printing it took several times as long. Text that
// is not UTF-8 stops the writer; the library then reports it.
class PrettyWriter {
 public:
  // Keeps a reference: `out` must outlive the writer, and text already in it stays in front.
  explicit PrettyWriter(std::string& out) : out_(out) {}
  bool ok() const { return ok_; }

  void open(char bracket) {
    // Must run before `depth_` grows, since the bracket is placed as an element of the enclosing
    // container.
    before_value();
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    // An empty container still has `first_` set and closes on the same line, giving "[]";
    // otherwise the bracket goes on a new line, indented for the outer level.
    if (!first_) line();
    out_ += bracket;
    // The closed container is itself an element of its parent, so whatever follows there needs a
    // comma.
    first_ = false;
  }
  void key(std::string_view name) {
    before_value();
    string(name);
    out_ += ": ";
    // Tells the next `before_value` to stay on this line. Exactly one value or container must
    // follow each key.
    after_key_ = true;
  }
  void value(std::string_view text) {
    before_value();
    string(text);
  }
  void value(std::uint64_t n) {
    before_value();
    // 20 digits hold the largest 64-bit value, 18446744073709551615, so `to_chars` can't run out
    // of room and `ec` needs no check.
    char digits[20];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    out_.append(digits, end);
  }
  template <class V>
  void field(std::string_view name, const V& v) {
    key(name);
    value(v);
  }

 private:
  void line() {
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }
  // Places the separator for a key, value or bracket. After a key there is none, and at depth 0
  // the root starts without a line break; elsewhere a comma precedes all but the first element,
  // then a new indented line. So {"a": 1, "b": 2} gets its comma before "b".
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ == 0) return;
    if (!first_) out_ += ',';
    line();
    first_ = false;
  }
  void string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (!base::is_valid_utf8(s)) {
      // The flag stays set and writing goes on with this string missing; the text so far is
      // useless, and `to_pretty_json` discards it at the end.
      ok_ = false;
      return;
    }
    out_ += '"';
    // Plain bytes are copied in runs, broken only by a byte that needs escaping. For a"b the run
    // "a" is copied, the quote is escaped, `run` moves to 2, and the last append adds "b".
    std::size_t run = 0;  // start of the bytes copied unchanged
    for (std::size_t i = 0; i < s.size();) {
      // Unsigned, so that the bytes of multi-byte UTF-8 characters compare above 0x20 and are
      // copied unchanged.
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      out_.append(s.data() + run, i - run);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xf];
      }
      run = ++i;
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
  }

  std::string& out_;
  std::size_t depth_ = 0;
  // True while the innermost open container has no element yet.
  bool first_ = true;
  bool after_key_ = false;
  bool ok_ = true;
};

// Field names and order must match `to_json` for `ConstructCounts`.
void write_counts(PrettyWriter& w, const ConstructCounts& c) {
  w.open('{');
  w.field("blocks_in", c.blocks_in);
  w.field("rendered", c.rendered);
  w.field("degraded", c.degraded);
  w.field("dropped", c.dropped);
  w.close('}');
}

void write_census(PrettyWriter& w, const Census& census) {
  w.open('{');
  w.key("totals");
  write_counts(w, census.totals);
  w.key("by_construct");
  w.open('[');
  for (const auto& [tag, counts] : census.by_construct) {
    w.open('{');
    w.field("construct", construct_name(tag));
    w.key("counts");
    write_counts(w, counts);
    w.close('}');
  }
  w.close(']');
  w.close('}');
}

// One key holding one object: {"name": {...}}.
template <class Body>
void tagged(PrettyWriter& w, std::string_view name, Body&& body) {
  // `body` runs inside the inner object and may write only its fields; both brackets are closed
  // here.
  w.open('{');
  w.key(name);
  w.open('{');
  body();
  w.close('}');
  w.close('}');
}

// Streams what `to_json` builds for the same cause, including the message written for
// `DiagramInvalid` alone.
void write_cause(PrettyWriter& w, const DegradationCause& cause) {
  using K = DegradationCause::Kind;
  const std::string_view name = cause_name(cause.kind);
  switch (cause.kind) {
    case K::CapabilityDisabled:
      return tagged(w, name, [&] { w.field("capability", capability_name(cause.capability)); });
    case K::RendererFailed:
      return tagged(w, name, [&] {
        w.key("failure");
        w.open('{');
        w.field("kind", failure_name(cause.failure.kind));
        if (cause.failure.kind == RendererFailure::Kind::DiagramInvalid) {
          w.field("message", cause.failure.message);
        }
        w.close('}');
      });
    case K::UnknownLanguage: return tagged(w, name, [&] { w.field("language", cause.text); });
    case K::AssetOverBudget:
      return tagged(w, name, [&] { w.field("encoded_bytes", cause.encoded_bytes); });
    case K::UnsafeScheme: return tagged(w, name, [&] { w.field("scheme", cause.text); });
    case K::CrossNoteLink:
    case K::NestedTransclusion: return tagged(w, name, [&] { w.field("target", cause.text); });
    case K::TransclusionUnresolved:
      return tagged(w, name, [&] {
        w.field("target", cause.text);
        w.field("state", transclusion_state_name(cause.state));
      });
    default: w.value(name);
  }
}

// Origin and locator take the shapes of their `to_json` overloads; `through_json_tree` joins the
// same two under "block".
void write_block(PrettyWriter& w, const BlockProvenance& block) {
  w.open('{');
  w.key("origin");
  if (const auto* t = std::get_if<TranscludedOrigin>(&block.origin)) {
    tagged(w, "Transcluded", [&] { w.field("rel_path", t->rel_path); });
  } else {
    w.value("Host");
  }
  w.key("locator");
  w.open('{');
  if (const auto* a = std::get_if<AnchorLocator>(&block.locator)) {
    w.field("Anchor", a->anchor);
  } else {
    w.key("Path");
    w.open('[');
    for (std::uint64_t i : std::get<PathLocator>(block.locator).indices) w.value(i);
    w.close(']');
  }
  w.close('}');
  w.close('}');
}

// The library's tree and printer: the same text, and its complaint about
// text that is not UTF-8.
std::expected<std::string, std::string> through_json_tree(const ExportManifest& m) {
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
  // Building the tree accepts any bytes; `dump` checks the UTF-8 and throws, and the exception's
  // text becomes the error.
  try {
    return doc.dump(2);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<std::string, std::string> to_pretty_json(const ExportManifest& m) {
  std::string out;
  // A rough guess that spares regrowth: 10 degradations reserve 2816 bytes. It limits nothing.
  out.reserve(256 + 256 * m.degradations.size());
  PrettyWriter w(out);
  w.open('{');
  w.field("version", std::uint64_t{m.version});
  w.key("host");
  write_census(w, m.host);
  w.key("transcluded");
  write_census(w, m.transcluded);
  w.key("degradations");
  w.open('[');
  for (const Degradation& d : m.degradations) {
    w.open('{');
    w.key("block");
    write_block(w, d.block);
    w.field("construct", construct_name(d.construct));
    w.field("outcome", outcome_name(d.outcome));
    w.key("cause");
    write_cause(w, d.cause);
    w.close('}');
  }
  w.close(']');
  w.close('}');
  // Checked once, after everything is written, so the slower tree is built only for a manifest
  // with a bad string.
  if (!w.ok()) return through_json_tree(m);
  return out;
}

}  // namespace manifest

namespace report {

// The path [2, 0, 1] gives "2.0.1" and the anchor x gives "^x"; a transcluded block puts its
// source in front, as in "a.md:2.0.1".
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

// Sets the key in place, replacing a value already stored under it.
void write_counts_field(Json& object, std::string_view key, const ConstructCounts& counts) {
  object[std::string(key)] = to_json(counts);
}

void write_capability_field(Json& object, std::string_view key, Capability c) {
  object[std::string(key)] = capability_name(c);
}

// Keeps the order and number of the degradations, but turns each block into the text of
// `block_string`, while the manifest keeps origin and locator as structured data. The counts are
// taken as given, not recomputed from the rows.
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
