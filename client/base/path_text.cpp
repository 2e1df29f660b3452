#include "client/base/path_text.hpp"

#include <cstdint>
#include <cstring>
#include <source_location>

#include <fmt/format.h>

namespace nolvi::base {
namespace {

// Length of the well-formed sequence starting at `i`, or the length of the
// maximal ill-formed subpart there (negated).
int sequence_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF)
    need = 1;
  else if (b == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
    need = 2;
  else if (b == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3)
    need = 3;
  else if (b == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else
    return -1;
  std::size_t j = i + 1;
  int got = 0;
  while (got < need && j < s.size()) {
    auto c = static_cast<unsigned char>(s[j]);
    bool ok = got == 0 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
    ++j;
    ++got;
  }
  int len = static_cast<int>(j - i);
  return got == need ? len : -len;
}

// Where the run of ASCII bytes from `i` ends, read eight bytes at a time:
// pages are mostly ASCII, and a byte-by-byte walk over a long page costs
// more than the work done with it.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (i + 8 <= s.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + i, 8);
    if (word & kHighBits) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (const std::size_t end = ascii_run_end(bytes, i); end != i) {
      out.append(bytes.substr(i, end - i));
      i = end;
      continue;
    }
    int n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while ((i = ascii_run_end(bytes, i)) < bytes.size()) {
    int n = sequence_at(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string redacted_path(const std::filesystem::path& path) {
  return fmt::format("path#{:016x}", fnv1a64(utf8_lossy(path.native())));
}

std::string_view source_relative_path(std::string_view file_name) {
  // The root is where this very file lies, less its own place in the tree.
  static const std::string_view root = [] {
    std::string_view self = std::source_location::current().file_name();
    constexpr std::string_view kSelf = "client/base/path_text.cpp";
    return self.ends_with(kSelf) ? self.substr(0, self.size() - kSelf.size()) : std::string_view();
  }();
  if (!root.empty() && file_name.starts_with(root)) file_name.remove_prefix(root.size());
  return file_name;
}

}  // namespace nolvi::base
