/*
 * Task metadata is a run of fields that reaches the end of a line's content, the anchor set aside.
 * read finds the run; the set and clear functions call it again and answer with a LineEdit, which
 * changes nothing until rewrite_line applies it. The offsets in an edit fit only the line it was
 * computed from, so edits have to be computed and applied one at a time.
 */
#include "markdown/task_meta.hpp"

#include "markdown/inline.hpp"

namespace nolvi::markdown::task_meta {

namespace {

constexpr std::size_t npos = std::string_view::npos;

struct Signifier {
  std::string_view bytes;
  TaskMetaKind kind;
};

// Every signifier read, the scheduled alias among them.
constexpr Signifier kSignifiers[] = {
    {"\xF0\x9F\x94\x81", TaskMetaKind::Rule},       // U+1F501
    {"\xE2\x8F\xB3", TaskMetaKind::Scheduled},      // U+23F3
    {"\xF0\x9F\x9B\xAB", TaskMetaKind::Scheduled},  // U+1F6EB
    {"\xF0\x9F\x93\x85", TaskMetaKind::Due},        // U+1F4C5
    {"\xE2\x9C\x85", TaskMetaKind::Done},           // U+2705
    {"\xE2\x9D\x8C", TaskMetaKind::Cancelled},      // U+274C
    {"\xE2\x8F\xB1", TaskMetaKind::Estimate},       // U+23F1
};
// May stand once between a signifier and its space; read_field steps over it, and signifier() does
// not write it.
constexpr std::string_view kVariationSelector = "\xEF\xB8\x8F";

// `p` must not lie past the end of `s`, or substr throws. The result points into the static table.
const Signifier* signifier_at(std::string_view s, std::size_t p) {
  for (const Signifier& sig : kSignifiers) {
    if (s.substr(p, sig.bytes.size()) == sig.bytes) return &sig;
  }
  return nullptr;
}

// Only a hint that a field may start here: any '[' counts, even one read_field then refuses.
bool opens_field(std::string_view s, std::size_t p) {
  return p < s.size() && (s[p] == '[' || signifier_at(s, p) != nullptr);
}

// End of a rule value starting at `from`: the first space directly followed
// by a signifier or '[', or the end.
std::size_t rule_value_end(std::string_view s, std::size_t from) {
  // In "every week [due:: ..." the space at 5 is followed by a letter and passed over, and the one
  // at 10 ends the value.
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == ' ' && opens_field(s, i + 1)) return i;
  }
  return s.size();
}

// Refusing outer spaces is what holds fields to single spaces: a doubled space before or after a
// value makes the field unreadable.
bool valid_value(std::string_view v) { return !v.empty() && v.front() != ' ' && v.back() != ' '; }

std::optional<TaskMetaValue> parse_value(TaskMetaKind kind, std::string_view v) {
  if (!valid_value(v)) return std::nullopt;
  switch (kind) {
    case TaskMetaKind::Rule: return TaskMetaValue{RuleText{std::string(v)}};
    case TaskMetaKind::Estimate:
      if (auto m = parse_estimate(v)) return TaskMetaValue{Minutes{*m}};
      return std::nullopt;
    // The remaining kinds all carry a date.
    default:
      if (auto d = parse_iso_date(v)) return TaskMetaValue{*d};
      return std::nullopt;
  }
}

std::optional<TaskMetaField> read_field(std::string_view s, std::size_t p) {
  if (s[p] == '[') {
    std::size_t close = s.find(']', p);
    if (close == npos) return std::nullopt;
    std::string_view inner = s.substr(p + 1, close - p - 1);
    std::size_t sep = inner.find("::");
    if (sep == npos) return std::nullopt;
    std::string_view key = inner.substr(0, sep);
    TaskMetaKind kind;
    if (key == "due") {
      kind = TaskMetaKind::Due;
    } else if (key == "scheduled") {
      kind = TaskMetaKind::Scheduled;
    } else {
      return std::nullopt;
    }
    // For "[due:: " at 0, `sep` is 3 and `vs` starts at 6, then moves to 7 past the one optional
    // space. The value span leaves out the brackets, so a new value set over it keeps this
    // bracketed form.
    std::size_t vs = p + 1 + sep + 2;
    if (vs < close && s[vs] == ' ') ++vs;
    auto value = parse_value(kind, s.substr(vs, close - vs));
    if (!value) return std::nullopt;
    return TaskMetaField{kind, std::move(*value), Span{p, close + 1}, Span{vs, close}};
  }
  const Signifier* sig = signifier_at(s, p);
  if (sig == nullptr) return std::nullopt;
  std::size_t q = p + sig->bytes.size();
  if (s.substr(q, kVariationSelector.size()) == kVariationSelector) q += kVariationSelector.size();
  if (q >= s.size() || s[q] != ' ') return std::nullopt;
  std::size_t vs = q + 1;
  std::size_t ve;
  if (sig->kind == TaskMetaKind::Rule) {
    ve = rule_value_end(s, vs);
  } else {
    // Unlike a rule, a date or estimate is a single word. A second space after the signifier would
    // make it empty, and parse_value refuses that.
    ve = s.find(' ', vs);
    if (ve == npos) ve = s.size();
  }
  auto value = parse_value(sig->kind, s.substr(vs, ve - vs));
  if (!value) return std::nullopt;
  return TaskMetaField{sig->kind, std::move(*value), Span{p, ve}, Span{vs, ve}};
}

// All or nothing: each field must be readable and one space must separate it from the next, up to
// the end of `s`. A trailing space or a word after the last field means there is no run from this
// start.
std::optional<TaskMetaRun> read_from(std::string_view s, std::size_t start) {
  TaskMetaRun run;
  run.start = start;
  run.end = s.size();
  std::size_t p = start;
  while (true) {
    if (p >= s.size()) return std::nullopt;
    auto f = read_field(s, p);
    if (!f) return std::nullopt;
    std::size_t end = f->field.end;
    run.fields.push_back(std::move(*f));
    if (end == s.size()) return run;
    if (s[end] != ' ') return std::nullopt;
    p = end + 1;
  }
}

bool parse_u32(std::string_view digits, std::uint32_t& out) {
  if (digits.empty()) return false;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however many digits follow.
    // `out` is written only on success.
    if (v > 0xFFFFFFFFull) return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

// With duplicate kinds the earliest field wins. The pointer is into `fields` and lasts only as
// long as the run does.
const TaskMetaField* TaskMetaRun::first(TaskMetaKind kind) const {
  for (const TaskMetaField& f : fields) {
    if (f.kind == kind) return &f;
  }
  return nullptr;
}

std::optional<TaskDate> first_date(const TaskMetaRun& run, TaskMetaKind kind) {
  const TaskMetaField* field = run.first(kind);
  if (field == nullptr) return std::nullopt;
  const auto* date = std::get_if<TaskDate>(&field->value);
  if (date == nullptr) return std::nullopt;
  return *date;
}

// The form used when a field is written. Scheduled is read from two signifiers, but a new field
// gets this one.
std::string_view signifier(TaskMetaKind kind) {
  switch (kind) {
    case TaskMetaKind::Rule: return "\xF0\x9F\x94\x81";
    case TaskMetaKind::Scheduled: return "\xE2\x8F\xB3";
    case TaskMetaKind::Due: return "\xF0\x9F\x93\x85";
    case TaskMetaKind::Done: return "\xE2\x9C\x85";
    case TaskMetaKind::Cancelled: return "\xE2\x9D\x8C";
    case TaskMetaKind::Estimate: return "\xE2\x8F\xB1";
  }
  return "";
}

// Takes "2h" as 120, "45m" as 45 and "1h30m" as 90; a bare number is refused. Minutes may exceed
// 59, so "1h90m" is 150.
std::optional<std::uint32_t> parse_estimate(std::string_view t) {
  std::size_t h = t.find('h');
  std::uint32_t hours = 0, minutes = 0;
  std::string_view rest = t;
  if (h != npos) {
    // 71582788 hours are 4294967280 minutes, the last whole hour that fits in 32 bits; the sum
    // with minutes is checked again below.
    if (!parse_u32(t.substr(0, h), hours) || hours > 71582788) return std::nullopt;
    rest = t.substr(h + 1);
    if (rest.empty()) return hours * 60;
  }
  if (!rest.ends_with('m') || !parse_u32(rest.substr(0, rest.size() - 1), minutes))
    return std::nullopt;
  std::uint64_t total = static_cast<std::uint64_t>(hours) * 60 + minutes;
  if (total > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(total);
}

std::optional<TaskMetaRun> read(std::string_view line) {
  std::string_view s = inlines::split_anchor(line).content;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A field starts at the front or after a space, and not on a UTF-8 continuation byte. The
    // first start whose run reaches the end wins, so a '[' in the prose that leads nowhere is
    // passed over and the search goes on.
    bool candidate =
        i == 0 || ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && s[i - 1] == ' ');
    if (!candidate || !opens_field(s, i)) continue;
    if (auto run = read_from(s, i)) return run;
  }
  return std::nullopt;
}

// The value is written as given; checking it is up to the caller. No edit means the field already
// holds this value.
std::optional<LineEdit> set_field(std::string_view line, TaskMetaKind kind,
                                  std::string_view value) {
  std::string_view content = inlines::split_anchor(line).content;
  auto run = read(line);
  std::string field_text = std::string(signifier(kind)) + " " + std::string(value);
  if (!run) {
    // Goes at the end of the content, which keeps an anchor last on the line.
    std::string text = content.empty() ? field_text : " " + field_text;
    return LineEdit{std::move(text), content.size(), content.size()};
  }
  if (const TaskMetaField* f = run->first(kind)) {
    if (content.substr(f->value_span.start, f->value_span.end - f->value_span.start) == value) {
      return std::nullopt;
    }
    return LineEdit{std::string(value), f->value_span.start, f->value_span.end};
  }
  for (const TaskMetaField& f : run->fields) {
    // The order of the enum places a new field: in front of the first field of a greater kind,
    // else after the run. Fields already there are not reordered.
    if (f.kind > kind) return LineEdit{field_text + " ", f.field.start, f.field.start};
  }
  return LineEdit{" " + field_text, run->end, run->end};
}

std::optional<LineEdit> set_date(std::string_view line, TaskMetaKind kind, TaskDate date) {
  // These two kinds do not hold dates, so a date written there would not read back as their value.
  if (kind == TaskMetaKind::Rule || kind == TaskMetaKind::Estimate) return std::nullopt;
  return set_field(line, kind, dates::format_date(date));
}

std::optional<LineEdit> set_rule(std::string_view line, std::string_view rule) {
  // The rule has to read back whole. rule_value_end looks only behind spaces within the rule, so
  // its first character needs a test of its own. An empty result can thus mean refused as well as
  // unchanged.
  if (!valid_value(rule) || opens_field(rule, 0) || rule_value_end(rule, 0) != rule.size()) {
    return std::nullopt;
  }
  return set_field(line, TaskMetaKind::Rule, rule);
}

std::optional<LineEdit> clear_field(std::string_view line, TaskMetaKind kind) {
  std::string_view content = inlines::split_anchor(line).content;
  auto run = read(line);
  if (!run) return std::nullopt;
  const TaskMetaField* f = run->first(kind);
  if (f == nullptr) return std::nullopt;
  // One space goes with the field so that its neighbours stay one space apart: a field at [5,8) is
  // cut as [4,8). A field at the very start takes the space after it instead, if more content
  // follows.
  if (f->field.start != 0) return LineEdit{"", f->field.start - 1, f->field.end};
  std::size_t end = f->field.end < content.size() ? f->field.end + 1 : f->field.end;
  return LineEdit{"", 0, end};
}

// Replaces the bytes from `start` up to but not including `end`; equal offsets insert. An offset
// past the end of the line makes substr throw.
std::string rewrite_line(std::string_view line, const LineEdit& e) {
  std::string out(line.substr(0, e.start));
  out += e.text;
  out += line.substr(e.end);
  return out;
}

}  // namespace nolvi::markdown::task_meta
