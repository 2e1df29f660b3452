/*
 * Turns capture records into compact JSON and back, and draws new capture ids. Writing goes
 * through Writer, which places the commas and remembers a text that is not valid UTF-8, so
 * write_capture_record checks once at the end. Reading parses the whole text first, then picks
 * known members through Fields; the first failure ends the read and its reason is handed up.
 * Member names are spelled out on both sides and must stay equal for a record to survive the round
 * trip.
 */
#include <limits>

#include <fmt/format.h>

#include "client/base/json_strict.hpp"
#include "client/features/capture/capture.hpp"

namespace nolvi::features::capture {

namespace json = base::json_strict;

namespace {

constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // char may be signed; without the cast, the bytes of multi-byte characters would be
        // negative and count as control bytes.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

bool valid_utf8(std::string_view text) { return json::to_valid_utf8(text) == text; }

// Appends JSON piece by piece, with one flag for the commas at every depth. The caller keeps the
// order: key() before a value in an object, element() before a value in an array, and a close()
// for each open().
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  bool key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    append_string(out_, k);
    out_ += ':';
    return true;
  }
  bool text(std::string_view k, std::string_view v) {
    key(k);
    return string(v);
  }
  bool optional_text(std::string_view k, const std::optional<std::string>& v) {
    key(k);
    if (!v) {
      out_ += "null";
      return true;
    }
    return string(*v);
  }
  // Bad text leaves its key or slot without a value, so the output is unusable once bad() is true;
  // write_capture_record then discards it.
  bool string(std::string_view v) {
    if (!valid_utf8(v)) {
      bad_ = true;
      return false;
    }
    append_string(out_, v);
    return true;
  }
  void raw(std::string_view k, std::string_view v) {
    key(k);
    out_ += v;
  }
  void open(char c) {
    out_ += c;
    first_ = true;
  }
  void close(char c) {
    out_ += c;
    // The container just closed is itself a value in its parent, so whatever follows there needs a
    // comma. This is why no stack is needed: in {"a":[],"b":1} the comma before "b" depends on
    // this reset.
    first_ = false;
  }
  void element() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  bool bad() const { return bad_; }

 private:
  std::string& out_;
  bool first_ = true;
  bool bad_ = false;
};

// ---- Reading ----

using Fault = std::unexpected<std::string>;

// The members of an object, each known key at most once.
class Fields {
 public:
  // Holds pointers into `value`, which must outlive the result. A key missing from `known` is
  // skipped before the duplicate check, and get() then answers null for it, so every key read
  // later has to be listed.
  static std::expected<Fields, std::string> of(const json::Value& value, std::string_view what,
                                               std::initializer_list<std::string_view> known) {
    const json::Object* object = value.as_object();
    if (!object) return Fault(fmt::format("{} is not an object", what));
    Fields f;
    for (const json::Member& m : *object) {
      bool is_known = false;
      for (std::string_view k : known) is_known = is_known || k == m.key;
      if (!is_known) continue;
      for (const json::Member* seen : f.members_) {
        if (seen->key == m.key) return Fault(fmt::format("duplicate field `{}`", m.key));
      }
      f.members_.push_back(&m);
    }
    return f;
  }
  const json::Value* get(std::string_view key) const {
    for (const json::Member* m : members_) {
      if (m->key == key) return &m->value;
    }
    return nullptr;
  }

 private:
  std::vector<const json::Member*> members_;
};

std::string wrong_type(std::string_view key, std::string_view wanted) {
  return fmt::format("invalid type for `{}`: expected {}", key, wanted);
}

std::expected<std::optional<std::string>, std::string> optional_text(const Fields& f,
                                                                     std::string_view key) {
  const json::Value* v = f.get(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (const std::string* s = v->as_string()) return std::optional<std::string>(*s);
  return Fault(wrong_type(key, "a string or null"));
}

std::expected<std::string, std::string> required_text(const Fields& f, std::string_view key) {
  const json::Value* v = f.get(key);
  if (!v) return Fault(fmt::format("missing field `{}`", key));
  if (const std::string* s = v->as_string()) return *s;
  return Fault(wrong_type(key, "a string"));
}

// The fallback covers only a missing member; a value of another type is still refused. So is one
// too large for T: 4294967296 fails for a 32-bit field instead of wrapping to 0.
template <class T>
std::expected<T, std::string> unsigned_field(const Fields& f, std::string_view key,
                                             std::optional<T> fallback) {
  const json::Value* v = f.get(key);
  if (!v) {
    if (fallback) return *fallback;
    return Fault(fmt::format("missing field `{}`", key));
  }
  const std::uint64_t* n = v->as_unsigned();
  if (!n || *n > std::numeric_limits<T>::max())
    return Fault(wrong_type(key, "an unsigned integer"));
  return static_cast<T>(*n);
}

std::expected<DecodeFailures, std::string> read_decode_failures(const json::Value& value) {
  auto f = Fields::of(value, "a decode guard",
                      {"tries", "firstMs", "lastMs", "unanswered", "deathsPastTheBound"});
  if (!f) return Fault(f.error());
  DecodeFailures d;
  auto tries = unsigned_field<std::uint32_t>(*f, "tries", std::nullopt);
  if (!tries) return Fault(tries.error());
  auto first = unsigned_field<std::uint64_t>(*f, "firstMs", std::nullopt);
  if (!first) return Fault(first.error());
  auto last = unsigned_field<std::uint64_t>(*f, "lastMs", std::nullopt);
  if (!last) return Fault(last.error());
  // deathsPastTheBound and unanswered may be absent and then read as 0 and false; the other three
  // are required.
  auto deaths = unsigned_field<std::uint32_t>(*f, "deathsPastTheBound", 0u);
  if (!deaths) return Fault(deaths.error());
  if (const json::Value* u = f->get("unanswered")) {
    const bool* b = u->as_bool();
    if (!b) return Fault(wrong_type("unanswered", "a boolean"));
    d.unanswered = *b;
  }
  d.tries = *tries;
  d.first_ms = *first;
  d.last_ms = *last;
  d.deaths_past_the_bound = *deaths;
  return d;
}

// A decode-guard key: an attachment index in decimal digits.
std::optional<std::uint64_t> index_key(std::string_view key) {
  if (key.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap. For the highest value, 18446744073709551615, n
    // is 1844674407370955161 before the last digit: 5 gives that same bound and passes, while 6
    // gives a bound one lower and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Fills `r` as it goes, so after a failure it may hold some of the parts; the caller then drops
// the record.
std::expected<void, std::string> read_parts(const Fields& f, CaptureRecord& r) {
  if (const json::Value* v = f.get("attachments")) {
    const json::Array* items = v->as_array();
    if (!items) return Fault(wrong_type("attachments", "a sequence"));
    for (const json::Value& item : *items) {
      auto a = Fields::of(item, "an attachment", {"file", "name"});
      if (!a) return Fault(a.error());
      auto file = required_text(*a, "file");
      if (!file) return Fault(file.error());
      auto name = optional_text(*a, "name");
      if (!name) return Fault(name.error());
      r.attachments.push_back(StagedAttachment{std::move(*file), std::move(*name)});
    }
  }
  // A null here is accepted and leaves `placed` empty, as a missing member does.
  if (const json::Value* v = f.get("placed"); v && !v->is_null()) {
    auto p = Fields::of(*v, "`placed`", {"vaultId", "assets"});
    if (!p) return Fault(p.error());
    auto vault = required_text(*p, "vaultId");
    if (!vault) return Fault(vault.error());
    const json::Value* assets = p->get("assets");
    if (!assets) return Fault("missing field `assets`");
    const json::Array* items = assets->as_array();
    if (!items) return Fault(wrong_type("assets", "a sequence"));
    Placed placed{std::move(*vault), {}};
    for (const json::Value& item : *items) {
      if (item.is_null()) {
        // A null keeps its slot, because the position in the list is the attachment index.
        placed.assets.emplace_back();
      } else if (const std::string* s = item.as_string()) {
        placed.assets.emplace_back(*s);
      } else {
        return Fault(wrong_type("assets", "strings or nulls"));
      }
    }
    r.placed = std::move(placed);
  }
  if (const json::Value* v = f.get("decodeFailures")) {
    const json::Object* entries = v->as_object();
    if (!entries) return Fault(wrong_type("decodeFailures", "a map"));
    for (const json::Member& m : *entries) {
      const std::optional<std::uint64_t> index = index_key(m.key);
      if (!index) return Fault(fmt::format("`decodeFailures` key is not an index: {}", m.key));
      auto guard = read_decode_failures(m.value);
      if (!guard) return Fault(guard.error());
      // This map is read without Fields, so duplicates have to be caught here. They are compared
      // as numbers: "1" and "01" collide.
      if (!r.decode_failures.emplace(*index, *guard).second) {
        return Fault(fmt::format("duplicate field `{}`", m.key));
      }
    }
  }
  return {};
}

}  // namespace

std::string_view body_format_text(BodyFormat format) {
  return format == BodyFormat::Markdown ? "markdown" : "text";
}

std::string_view body_format_name(BodyFormat format) {
  return format == BodyFormat::Markdown ? "Markdown" : "Text";
}

std::optional<BodyFormat> body_format_from_text(std::string_view text) {
  if (text == "text") return BodyFormat::Text;
  if (text == "markdown") return BodyFormat::Markdown;
  return std::nullopt;
}

std::expected<void, std::string> write_capture_record(const CaptureRecord& r, std::string& out) {
  // Built in a separate buffer, so that `out` gains nothing when the check at the end fails.
  std::string buf;
  Writer w(buf);
  w.open('{');
  w.text("id", r.id);
  w.optional_text("url", r.url);
  w.optional_text("title", r.title);
  w.optional_text("note", r.note);
  w.optional_text("body", r.body);
  w.text("bodyFormat", body_format_text(r.body_format));
  w.optional_text("capturedAt", r.captured_at);
  // Empty parts leave no member at all, and reading a missing one gives the same empty value; the
  // optional texts above are written as null instead.
  if (!r.attachments.empty()) {
    w.key("attachments");
    w.open('[');
    for (const StagedAttachment& a : r.attachments) {
      w.element();
      w.open('{');
      w.text("file", a.file);
      w.optional_text("name", a.name);
      w.close('}');
    }
    w.close(']');
  }
  if (r.placed) {
    w.key("placed");
    w.open('{');
    w.text("vaultId", r.placed->vault_id);
    w.key("assets");
    w.open('[');
    for (const std::optional<std::string>& asset : r.placed->assets) {
      w.element();
      if (asset) {
        w.string(*asset);
      } else {
        buf += "null";
      }
    }
    w.close(']');
    w.close('}');
  }
  if (!r.decode_failures.empty()) {
    w.key("decodeFailures");
    w.open('{');
    for (const auto& [index, d] : r.decode_failures) {
      w.key(std::to_string(index));
      w.open('{');
      w.raw("tries", std::to_string(d.tries));
      w.raw("firstMs", std::to_string(d.first_ms));
      w.raw("lastMs", std::to_string(d.last_ms));
      w.raw("unanswered", d.unanswered ? "true" : "false");
      w.raw("deathsPastTheBound", std::to_string(d.deaths_past_the_bound));
      w.close('}');
    }
    w.close('}');
  }
  w.close('}');
  if (w.bad()) return std::unexpected(std::string("a text of the record is not valid UTF-8"));
  out += buf;
  return {};
}

std::expected<CaptureRecord, std::string> read_capture_record(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return Fault(value.error().text());
  auto f = Fields::of(*value, "the record",
                      {"id", "url", "title", "note", "body", "bodyFormat", "capturedAt",
                       "attachments", "placed", "decodeFailures"});
  if (!f) return Fault(f.error());
  CaptureRecord r;
  auto id = required_text(*f, "id");
  if (!id) return Fault(id.error());
  r.id = std::move(*id);
  // Each name is paired with the field it fills. The order here also decides which bad member is
  // reported when there are several.
  for (auto [key, slot] :
       {std::pair{"url", &r.url}, std::pair{"title", &r.title}, std::pair{"note", &r.note},
        std::pair{"body", &r.body}, std::pair{"capturedAt", &r.captured_at}}) {
    auto t = optional_text(*f, key);
    if (!t) return Fault(t.error());
    *slot = std::move(*t);
  }
  // When the member is missing, the default from CaptureRecord, Text, stays.
  if (const json::Value* v = f->get("bodyFormat")) {
    const std::string* s = v->as_string();
    if (!s) return Fault(wrong_type("bodyFormat", "\"text\" or \"markdown\""));
    const std::optional<BodyFormat> format = body_format_from_text(*s);
    if (!format) return Fault(fmt::format("unknown body format `{}`", *s));
    r.body_format = *format;
  }
  if (auto parts = read_parts(*f, r); !parts) return Fault(parts.error());
  return r;
}

std::optional<std::string> mint_capture_id(RandomFill fill) {
  std::string id;
  while (id.size() < kCaptureIdLength) {
    std::uint8_t draw[24];
    // A failed draw discards what was gathered, so a short id is never returned.
    if (!fill(draw, sizeof draw)) return std::nullopt;
    for (std::uint8_t b : draw) {
      if (id.size() == kCaptureIdLength) break;
      // 252 is 7 times 36, so each character is hit by exactly 7 byte values. Taking 252 to 255 as
      // well would give "0" to "3" an eighth. If skips leave the id short, the outer loop draws
      // another 24 bytes.
      if (b < 252) id += kAlphabet[b % 36];
    }
  }
  return id;
}

}  // namespace nolvi::features::capture
