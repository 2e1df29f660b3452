#include "client/kernel/fs/names.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "client/base/ascii.hpp"

namespace nolvi::kernel::fs {
namespace {

namespace stdfs = std::filesystem;

// Windows device names, lower-cased; the last three of each series use the
// superscript digits one, two and three.
constexpr std::array<std::string_view, 30> kReservedNames = {
    "con",       "conin$",    "conout$", "prn",       "aux",       "nul",      "com1", "com2",
    "com3",      "com4",      "com5",    "com6",      "com7",      "com8",     "com9", "com\u00b9",
    "com\u00b2", "com\u00b3", "lpt1",    "lpt2",      "lpt3",      "lpt4",     "lpt5", "lpt6",
    "lpt7",      "lpt8",      "lpt9",    "lpt\u00b9", "lpt\u00b2", "lpt\u00b3"};

bool is_forbidden_char(unsigned char c) {
  if (c < 0x20) return true;
  switch (c) {
    case '"':
    case '*':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|': return true;
    default: return false;
  }
}

// Components of a path as written, without the empty piece a trailing
// separator leaves.
std::vector<stdfs::path> components(const stdfs::path& p) {
  std::vector<stdfs::path> out;
  for (const auto& c : p) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

// The components of `path` after those of `root`, when `root` is a
// component-wise prefix of it.
std::optional<std::vector<stdfs::path>> below(const stdfs::path& path, const stdfs::path& root) {
  auto pc = components(path);
  auto rc = components(root);
  if (rc.size() > pc.size()) return std::nullopt;
  for (std::size_t i = 0; i < rc.size(); ++i) {
    if (pc[i] != rc[i]) return std::nullopt;
  }
  return std::vector<stdfs::path>(pc.begin() + static_cast<std::ptrdiff_t>(rc.size()), pc.end());
}

bool is_plain_name(const stdfs::path& c) {
  const std::string& s = c.native();
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

}  // namespace

bool path_starts_with(const stdfs::path& path, const stdfs::path& prefix) {
  return below(path, prefix).has_value();
}

bool is_storable_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  for (char c : name) {
    // A slash would make it more than one segment here.
    if (c == '/' || is_forbidden_char(static_cast<unsigned char>(c))) return false;
  }
  for (std::string_view reserved : kReservedNames) {
    if (base::ascii_iequals(name, reserved)) return false;
  }
  return true;
}

std::optional<std::string> vault_rel_path(const stdfs::path& path, const stdfs::path& root) {
  auto rest = below(path, root);
  if (!rest || rest->empty()) return std::nullopt;
  std::string out;
  for (const auto& c : *rest) {
    if (!is_plain_name(c) || !base::is_valid_utf8(c.native())) return std::nullopt;
    if (!out.empty()) out += '/';
    out += c.native();
  }
  return out;
}

std::string numbered_file_name(std::string_view stem, std::uint64_t n, std::string_view ext) {
  if (n == 0) return fmt::format("{}.{}", stem, ext);
  return fmt::format("{}-{}.{}", stem, n, ext);
}

std::string_view parent_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

bool is_markdown_path(const stdfs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return false;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == "md";
}

bool is_own_temp_file(const stdfs::path& path) {
  auto parts = components(path);
  if (parts.empty()) return false;
  const std::string& name = parts.back().native();
  if (!base::is_valid_utf8(name)) return false;
  std::string_view n(name);
  return n.starts_with(kWriteTempPrefix) || n.starts_with(kPasteTempPrefix) ||
         n.starts_with(kVoiceTempPrefix);
}

VaultEntryClass relevant_note_path(const stdfs::path& path, const stdfs::path& root) {
  if (is_own_temp_file(path)) return IgnoredEntry{};
  auto rest = below(path, root);
  if (!rest) return IgnoredEntry{};
  if (is_markdown_path(path)) {
    for (const auto& c : *rest) {
      if (c.native().starts_with('.')) return IgnoredEntry{};
    }
    if (auto rel = vault_rel_path(path, root)) return NoteEntry{std::move(*rel)};
    return UnrepresentableEntry{};
  }
  if (auto rel = vault_rel_path(path, root)) return OtherFileEntry{std::move(*rel)};
  return UnrepresentableEntry{};
}

std::optional<std::string> note_rel_path(const stdfs::path& path, const stdfs::path& root) {
  auto cls = relevant_note_path(path, root);
  if (auto* note = std::get_if<NoteEntry>(&cls)) return std::move(note->page_path);
  return std::nullopt;
}

std::string log_path(const stdfs::path& path, const stdfs::path& root) {
  auto rest = below(path, root);
  if (!rest) return base::redacted_path(path);
  std::string out;
  for (const auto& c : *rest) {
    if (!out.empty()) out += '/';
    out += c.native();
  }
  return base::utf8_lossy(out);
}

}  // namespace nolvi::kernel::fs
