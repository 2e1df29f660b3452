/*
 * Reads one file a page embeds under a byte budget, and works out the length its bytes take as
 * Base64. The MIME type comes from the path's extension, not from the content. A file that can't
 * be opened or read comes back as the default Missing, which encoded_size counts as 0.
 */
#include "client/features/export/snapshot/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>

#include "client/base/ascii.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::features::page_export {

// A started group of three counts as a whole one: 4 bytes give 4 * (1 + 1) = 8, 3 give 4 and 0
// give 0.
std::uint64_t base64_length(std::uint64_t bytes) { return 4 * (bytes / 3 + (bytes % 3 != 0)); }

std::uint64_t encoded_size(const AssetRead& read) {
  if (const auto* e = std::get_if<AssetRead::Embedded>(&read.value)) {
    return base64_length(e->bytes.size());
  }
  if (const auto* o = std::get_if<AssetRead::OverBudget>(&read.value)) {
    return base64_length(o->size);
  }
  return 0;
}

namespace snapshot {

std::string_view mime_for_path(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"wav", "audio/wav"},
      {"aac", "audio/aac"},
      {"flac", "audio/flac"},
  }};
  constexpr std::string_view kFallback = "application/octet-stream";
  std::string_view name = path;
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  // Searched in the name alone, so "a.b/c" has no extension. A leading dot counts: ".png" is
  // image/png.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return kFallback;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = base::ascii_lower(c);
  if (ext == "vtt") return "text/vtt";
  for (const auto& [e, mime] : kTypes) {
    if (e == ext) return mime;
  }
  return kFallback;
}

AssetRead read_asset(const std::filesystem::path& root, std::string_view target,
                     std::uint64_t budget) {
  if (!kernel::fs::resolve_vault_path(root, target)) return {};
  // Non-blocking, so a FIFO planted under the name cannot stall the read.
  auto fd = kernel::fs::open_in_vault(root, target, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return {};
  struct stat st {};
  // Asked of the open descriptor, so that type and size belong to the file that is then read.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (static_cast<std::uint64_t>(st.st_size) > budget) {
    return {AssetRead::OverBudget{static_cast<std::uint64_t>(st.st_size)}};
  }
  // The file may have grown since fstat. One byte beyond the budget shows that, and the size
  // recorded is then budget + 1, not the full length.
  auto bytes = kernel::fs::read_at_most(*fd, budget + 1);
  if (!bytes) return {};
  if (bytes->size() > budget) return {AssetRead::OverBudget{bytes->size()}};
  return {AssetRead::Embedded{std::string(mime_for_path(target)),
                              std::string(bytes->begin(), bytes->end())}};
}

}  // namespace snapshot

}  // namespace nolvi::features::page_export
