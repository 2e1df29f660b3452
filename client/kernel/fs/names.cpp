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

bool is_plain_name(std::string_view s) { return !s.empty() && s != "." && s != ".."; }

// Whether the "/"-joined `rel` is a vault-relative path: at least one
// name, each plain, the whole valid UTF-8 (a "/" never falls inside a
// multi-byte sequence, so that is each name valid).
bool is_vault_rel(std::string_view rel) {
  if (rel.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? rel.size() : slash;
    if (!is_plain_name(rel.substr(start, end - start))) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return base::is_valid_utf8(rel);
}

std::string_view last_name(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

bool is_own_temp_name(std::string_view name) {
  if (!base::is_valid_utf8(name)) return false;
  return name.starts_with(kWriteTempPrefix) || name.starts_with(kPasteTempPrefix) ||
         name.starts_with(kVoiceTempPrefix);
}

// How the watcher sees the path `rel` below the root (its components
// joined with "/"), once own temporary files are told apart; `markdown`
// says whether the file's name is a note's.
VaultEntryClass classify_below(std::string_view rel, bool markdown) {
  // A note in a hidden folder, or hidden itself, is none.
  if (markdown && (rel.starts_with('.') || rel.find("/.") != std::string_view::npos)) {
    return IgnoredEntry{};
  }
  if (!is_vault_rel(rel)) return UnrepresentableEntry{};
  if (markdown) return NoteEntry{std::string(rel)};
  return OtherFileEntry{std::string(rel)};
}

std::string joined(const std::vector<stdfs::path>& parts) {
  std::string out;
  for (const auto& c : parts) {
    if (!out.empty()) out += '/';
    out += c.native();
  }
  return out;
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
  if (!rest) return std::nullopt;
  return vault_rel_of(joined(*rest));
}

std::optional<std::string> vault_rel_of(std::string_view rel) {
  if (!is_vault_rel(rel)) return std::nullopt;
  return std::string(rel);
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
  return is_markdown_name(path.filename().native());
}

bool is_markdown_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "md";
}

bool is_own_temp_file(const stdfs::path& path) {
  auto parts = components(path);
  if (parts.empty()) return false;
  return is_own_temp_name(parts.back().native());
}

VaultEntryClass relevant_note_path(const stdfs::path& path, const stdfs::path& root) {
  if (is_own_temp_file(path)) return IgnoredEntry{};
  auto rest = below(path, root);
  if (!rest) return IgnoredEntry{};
  return classify_below(joined(*rest), is_markdown_path(path));
}

std::optional<std::string> note_rel_path(const stdfs::path& path, const stdfs::path& root) {
  auto cls = relevant_note_path(path, root);
  if (auto* note = std::get_if<NoteEntry>(&cls)) return std::move(note->page_path);
  return std::nullopt;
}

VaultEntryClass relevant_rel_path(std::string_view rel) {
  const std::string_view name = last_name(rel);
  if (is_own_temp_name(name)) return IgnoredEntry{};
  return classify_below(rel, is_markdown_name(name));
}

std::optional<std::string> note_rel_of(std::string_view rel) {
  auto cls = relevant_rel_path(rel);
  if (auto* note = std::get_if<NoteEntry>(&cls)) return std::move(note->page_path);
  return std::nullopt;
}

std::string log_path(const stdfs::path& path, const stdfs::path& root) {
  auto rest = below(path, root);
  if (!rest) return base::redacted_path(path);
  return base::utf8_lossy(joined(*rest));
}

}  // namespace nolvi::kernel::fs
