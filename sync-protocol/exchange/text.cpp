#include "sync-protocol/exchange/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace nolvi::sync_protocol::exchange {
namespace {

// The decimal text of every byte value and a comma after it, for byte
// arrays that run to megabytes: four characters copied a byte whatever its
// length, the length counting the comma.
struct ByteTexts {
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> length{};
  ByteTexts() {
    for (unsigned v = 0; v < 256; ++v) {
      auto [end, ec] = std::to_chars(text[v].data(), text[v].data() + 3, v);
      *end++ = ',';
      length[v] = static_cast<std::uint8_t>(end - text[v].data());
    }
  }
};

// How many of the eight bytes of `w` are at least `floor` (1 to 127): a
// byte's high bit is set where it was already or where its low seven bits
// plus 128 - floor carry into it, which no byte carries beyond.
unsigned bytes_at_least(std::uint64_t w, std::uint8_t floor) {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const std::uint64_t add = kOnes * static_cast<std::uint8_t>(128 - floor);
  const std::uint64_t high = (((w & kLow7) + add) | w) & kHigh;
  return static_cast<unsigned>(((high >> 7) * kOnes) >> 56);
}
const ByteTexts kByteTexts;

std::int64_t digits(std::uint64_t v) {
  std::int64_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// An object of two numbers: `first` opens it and names the first.
void number_pair(TextWriter& w, std::string_view first, std::uint64_t a, std::string_view second,
                 std::uint64_t b) {
  w.raw(first);
  w.number(a);
  w.raw(second);
  w.number(b);
  w.push('}');
}

}  // namespace

void TextWriter::number(std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  s_.append(buf, end);
}

void TextWriter::number_member(std::string_view key, const std::optional<std::uint64_t>& v) {
  if (!v) return;
  raw(key);
  number(*v);
}

void TextWriter::bytes(std::span<const std::uint8_t> b) {
  const std::size_t at = s_.size();
  const std::size_t most = at + 2 + b.size() * 4;
  // Grown by doubling: a resize alone may grow the buffer to the exact
  // size asked, copying it whole for every array.
  if (s_.capacity() < most) s_.reserve(std::max(most, s_.capacity() * 2));
  // Written in place, without clearing the room first.
  s_.resize_and_overwrite(most, [&](char* data, std::size_t) {
    char* p = data + at;
    *p++ = '[';
    for (const std::uint8_t v : b) {
      std::memcpy(p, kByteTexts.text[v].data(), 4);
      p += kByteTexts.length[v];
    }
    if (!b.empty()) --p;  // the last byte's comma
    *p++ = ']';
    return static_cast<std::size_t>(p - data);
  });
}

void TextWriter::vector(const VersionVector& v) {
  s_.push_back('{');
  bool first = true;
  for (const auto& [actor, counter] : v.counts) {
    if (!first) s_.push_back(',');
    first = false;
    s_.push_back('"');
    number(actor);
    s_.append("\":");
    number(counter);
  }
  s_.push_back('}');
}

void TextWriter::coordinate(std::uint64_t actor, std::uint64_t seq) {
  number_pair(*this, R"({"actor":)", actor, R"(,"seq":)", seq);
}

void TextWriter::revision(std::uint64_t counter, std::uint64_t actor) {
  number_pair(*this, R"({"counter":)", counter, R"(,"actor":)", actor);
}

void TextWriter::text(std::string_view t) {
  s_.push_back('"');
  for (char c : t) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      s_.push_back('\\');
      s_.push_back(c);
    } else if (b < 0x20) {
      s_.append(fmt::format("\\u{:04x}", b));
    } else {
      s_.push_back(c);
    }
  }
  s_.push_back('"');
}

void TextWriter::envelope(const Envelope& e) {
  raw(R"({"vault":)");
  bytes(e.vault);
  raw(R"(,"page":)");
  bytes(e.page);
  raw(R"(,"actor":)");
  number(e.actor);
  raw(R"(,"seq":)");
  number(e.seq);
  raw(R"(,"kind":")");
  raw(frame_kind_name(e.kind));
  raw(R"(",)");
  sealed(e.nonce, e.ciphertext);
  s_.push_back('}');
}

void TextWriter::sealed(std::span<const std::uint8_t> nonce,
                        std::span<const std::uint8_t> ciphertext) {
  raw(R"("nonce":)");
  bytes(nonce);
  raw(R"(,"ciphertext":)");
  bytes(ciphertext);
}

void TextWriter::history_record(std::uint64_t actor, std::uint64_t seq,
                                const std::optional<Id16>& blob,
                                std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> ciphertext) {
  raw(R"({"actor":)");
  number(actor);
  raw(R"(,"seq":)");
  number(seq);
  raw(R"(,"blob":)");
  or_null(blob, [&](const Id16& id) { bytes(id); });
  push(',');
  sealed(nonce, ciphertext);
  push('}');
}

std::string_view frame_kind_name(FrameKind k) {
  switch (k) {
    case FrameKind::Op: return "Op";
    case FrameKind::Snapshot: return "Snapshot";
    case FrameKind::Register: return "Register";
    case FrameKind::Compaction: break;
  }
  return "Compaction";
}

std::optional<FrameKind> frame_kind_named(std::string_view name) {
  for (FrameKind k :
       {FrameKind::Op, FrameKind::Snapshot, FrameKind::Register, FrameKind::Compaction}) {
    if (frame_kind_name(k) == name) return k;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> actor_key(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0') || text[0] < '0' || text[0] > '9') {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return n;
}

std::int64_t bytes_text_length(std::span<const std::uint8_t> b) {
  // A digit a byte, one more from 10 and another from 100; the brackets
  // and the commas between.
  std::int64_t n = 2 + (b.empty() ? 0 : 2 * static_cast<std::int64_t>(b.size()) - 1);
  std::size_t i = 0;
  for (; i + 8 <= b.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, b.data() + i, 8);
    n += bytes_at_least(w, 10) + bytes_at_least(w, 100);
  }
  for (; i < b.size(); ++i) n += (b[i] >= 10) + (b[i] >= 100);
  return n;
}

std::int64_t envelope_text_length(const Envelope& e) {
  constexpr std::int64_t kKeys =
      std::string_view(R"({"vault":,"page":,"actor":,"seq":,"kind":"","nonce":,"ciphertext":})")
          .size();
  return kKeys + bytes_text_length(e.vault) + bytes_text_length(e.page) + digits(e.actor) +
         digits(e.seq) + static_cast<std::int64_t>(frame_kind_name(e.kind).size()) +
         bytes_text_length(e.nonce) + bytes_text_length(e.ciphertext);
}

}  // namespace nolvi::sync_protocol::exchange
