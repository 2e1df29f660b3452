#pragma once
// The batch exchange's text, as both ends write it: the device's request
// and the relay's answer are JSON written by hand, because they may carry
// megabytes of ciphertext as arrays of decimal byte values, which a JSON
// value tree would hold many times over. One writer serves both ends so
// that an envelope, a version vector or a coordinate has one form on the
// wire.
//
//   std::string body;
//   exchange::TextWriter w(body);
//   w.raw(R"({"upload":[)");
//   w.envelope(frame);  // {"vault":[...],"page":[...],"actor":7,...}
//   w.raw("]}");
//
// `envelope_text_length` is the exact length `envelope` writes, which the
// relay weighs answers by before it writes them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sync-protocol/envelope.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::sync_protocol::exchange {

class TextWriter {
 public:
  explicit TextWriter(std::string& out) : s_(out) {}

  void raw(std::string_view t) { s_.append(t); }
  void push(char c) { s_.push_back(c); }
  void number(std::uint64_t v);
  // `key` and the number, when there is one.
  void number_member(std::string_view key, const std::optional<std::uint64_t>& v);
  void boolean(bool b) { raw(b ? "true" : "false"); }
  // [1,22,255]: at most four characters a byte, written in place.
  void bytes(std::span<const std::uint8_t> b);
  // {"9":2,"10":1}: actors as decimal keys in ascending order.
  void vector(const VersionVector& v);
  // {"actor":A,"seq":S}
  void coordinate(std::uint64_t actor, std::uint64_t seq);
  // {"counter":C,"actor":A}
  void revision(std::uint64_t counter, std::uint64_t actor);
  // A JSON string of `t`: quote and backslash escaped, control characters
  // as \u00XX.
  void text(std::string_view t);
  // "nonce":[...],"ciphertext":[...]: the members of a sealed value, without
  // the braces around them.
  void sealed(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext);
  // {"vault","page","actor","seq","kind","nonce","ciphertext"}
  void envelope(const Envelope& e);
  // {"actor","seq","blob","nonce","ciphertext"}: a history record as a
  // device uploads it and as the relay serves it; "blob" null when none.
  void history_record(std::uint64_t actor, std::uint64_t seq, const std::optional<Id16>& blob,
                      std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> ciphertext);
  // `item(x)` for each x of `list`, a comma between.
  template <class List, class F>
  void separated(const List& list, F&& item) {
    bool first = true;
    for (const auto& x : list) {
      if (!first) push(',');
      first = false;
      item(x);
    }
  }
  // `write(*v)`, or null when there is none.
  template <class T, class F>
  void or_null(const std::optional<T>& v, F&& write) {
    if (v) {
      write(*v);
    } else {
      raw("null");
    }
  }

 private:
  std::string& s_;
};

// "Op", "Snapshot", "Register", "Compaction".
std::string_view frame_kind_name(FrameKind k);
std::optional<FrameKind> frame_kind_named(std::string_view name);

// An object key that names an actor: decimal digits without sign or
// leading zero, below 2^64.
std::optional<std::uint64_t> actor_key(std::string_view text);

// The length of `bytes(b)`'s text.
std::int64_t bytes_text_length(std::span<const std::uint8_t> b);
// The length of `envelope(e)`'s text.
std::int64_t envelope_text_length(const Envelope& e);

}  // namespace nolvi::sync_protocol::exchange
