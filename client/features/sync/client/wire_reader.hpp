#pragma once

// A one-pass reader of relay answers in JSON, for answers too large for a
// value tree: it walks the text once, reads byte arrays straight into
// their buffers and skips what the caller does not name. It checks the
// whole text as JSON all the same (strings, escapes, UTF-8, numbers,
// nesting up to 128 levels). The first fault stops it; every later call
// fails at once, and `error()` tells the fault with its byte offset.
//
//   WireReader r(text);
//   Seen seen;
//   r.object([&](std::string_view key) {
//     if (key == "page") return seen.first(r, 0, "page") && r.id16(out.page);
//     return r.unknown_member(key);
//   });
//
// Integer readers take decimal integers only: a fraction, an exponent, a
// sign or a value past 64 bits is a wrong type.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync-protocol/version_vector.hpp"

namespace nolvi::features::sync::client::relay_wire {

class WireReader {
 public:
  explicit WireReader(std::string_view text) : text_(text) {}

  bool failed() const { return !error_.empty(); }
  // The first fault, with the offset where it was met.
  std::string error() const;
  // Records a fault (the first one only); always false.
  bool fail(std::string message);

  // Only white space remains.
  bool finish();

  // Reads an object, calling `member(key)` with the reader at each value;
  // the callback reads the value and returns false on a fault.
  template <class F>
  bool object(F&& member) {
    if (!enter('{', "an object")) return false;
    if (peek_after_space() == '}') return leave_empty();
    for (;;) {
      if (peek_after_space() != '"') return fail("expected a member name");
      if (!string_into(key_)) return false;
      if (!expect(':')) return false;
      // The callback may read nested objects, which reuse the key buffer.
      const std::string key = key_;
      if (!member(std::string_view(key))) return fail_if_quiet("a member's value does not read");
      const char c = peek_after_space();
      ++pos_;
      if (c == ',') continue;
      if (c == '}') return leave();
      --pos_;
      return fail("expected \",\" or \"}\"");
    }
  }

  // Reads an array, calling `element()` with the reader at each element.
  template <class F>
  bool array(F&& element) {
    if (!enter('[', "a sequence")) return false;
    if (peek_after_space() == ']') return leave_empty();
    for (;;) {
      if (!element()) return fail_if_quiet("an element does not read");
      const char c = peek_after_space();
      ++pos_;
      if (c == ',') continue;
      if (c == ']') return leave();
      --pos_;
      return fail("expected \",\" or \"]\"");
    }
  }

  // The first character of the next value, '\0' at the end.
  char peek() { return failed() ? '\0' : peek_after_space(); }
  // Whether the next value is null, which it then consumes.
  bool null();
  bool skip();
  bool boolean(bool& out);
  bool u64(std::uint64_t& out);
  bool string(std::string& out);
  // An array of numbers 0 to 255 of any length, or of exactly N.
  bool bytes(std::vector<std::uint8_t>& out);
  template <std::size_t N>
  bool fixed(std::array<std::uint8_t, N>& out) {
    return fixed_into(out.data(), N);
  }
  bool id16(std::array<std::uint8_t, 16>& out) { return fixed(out); }
  // An object of decimal actor keys to counters.
  bool vector(sync_protocol::VersionVector& out);
  // An object key that names an actor: decimal digits without sign or
  // leading zero, below 2^64.
  bool actor_key(std::string_view key, std::uint64_t& out);
  // The value of `text` inside an array of the whole text, for keeping a
  // member as written: reads the value and returns its text.
  std::optional<std::string_view> raw();

  // A member this reader does not name: its value is skipped; the name
  // still counts for the duplicate test.
  bool unknown_member(std::string_view key);

  // Marks a known member `bit` as read; false (and a fault) when it was
  // read before.
  bool first(std::uint32_t& seen, unsigned bit, std::string_view key);

 private:
  char peek_after_space();
  bool expect(char c);
  bool enter(char open, std::string_view what);
  bool leave();
  // Past the closing bracket of an empty container.
  bool leave_empty() {
    ++pos_;
    return leave();
  }
  bool string_into(std::string& out);
  bool fixed_into(std::uint8_t* out, std::size_t n);
  bool number_text(std::string_view& out);
  bool fail_if_quiet(std::string message);
  bool literal(std::string_view word);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::string key_;
  std::string error_;
  std::size_t error_at_ = 0;
  // The unknown member names of each open object, for the duplicate test.
  std::vector<std::vector<std::string>> unknown_;
};

}  // namespace nolvi::features::sync::client::relay_wire
