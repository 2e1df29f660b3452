// The recovery kit in its readable forms: the words shown to the user, the
// kit text file, and taking the kit back after a password reset.

#include <sys/stat.h>

#include <array>

#include "client/base/path_text.hpp"
#include "client/features/diagnostics/diagnostics.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/keys/kit/kit.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/paths.hpp"
#include "sync-protocol/kit/words.hpp"
#include "text/text.hpp"

namespace nolvi::features::sync::keys::kit {
namespace {

namespace words = sync_protocol::kit;

// The header line and 24 words of at most eight letters, each line ended.
constexpr std::size_t kKitTextRoom = 238;
// Far more than any hand-edited kit text: a larger file is not a kit.
constexpr std::uint64_t kKitFileLimit = 1 << 20;

std::string header_line() { return std::string(kKitHeader) + std::to_string(kKitTextVersion); }

// The device's kit seed, or why there is none to show.
Result<Key> device_seed(const Key& account_key, AccountStore& store) {
  auto seed = check_device_kit_opens(account_key, store);
  if (!seed) return std::unexpected(seed.error());
  if (!*seed) return std::unexpected(CommandError::sync("this account has no recovery kit"));
  return std::move(**seed);
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(CommandError::io(IoError::from_errno(errno)));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

SecretBytes write_kit_text(const Key& seed) {
  std::vector<std::uint8_t> out;
  // Reserved up front so that the text never moves and leaves a copy.
  out.reserve(kKitTextRoom);
  auto line = [&](std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back('\n');
  };
  line(header_line());
  for (std::string_view word : words::seed_to_words(seed)) line(word);
  return SecretBytes(std::move(out));
}

Result<Key> read_kit_text(std::span<const std::uint8_t> bytes) {
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!base::is_valid_utf8(all)) return std::unexpected(CommandError::not_a_recovery_kit());
  const std::string header = header_line();
  bool header_seen = false;
  std::array<std::string_view, words::word_count> found{};
  std::size_t count = 0;
  std::size_t at = 0;
  while (at <= all.size() && count < found.size()) {
    const std::size_t end = std::min(all.find('\n', at), all.size());
    std::string_view line = all.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (line.empty()) continue;
    if (!header_seen) {
      if (line != header) return std::unexpected(CommandError::not_a_recovery_kit());
      header_seen = true;
      continue;
    }
    found[count++] = line;
  }
  if (count < found.size()) return std::unexpected(CommandError::not_a_recovery_kit());
  auto seed = words::words_to_seed(found);
  if (!seed) return std::unexpected(CommandError::not_a_recovery_kit());
  return std::move(*seed);
}

Result<std::vector<SecretText>> reveal(const Key& account_key, AccountStore& store) {
  auto seed = device_seed(account_key, store);
  if (!seed) return std::unexpected(seed.error());
  std::vector<SecretText> out;
  out.reserve(words::word_count);
  for (std::string_view word : words::seed_to_words(*seed)) out.emplace_back(word);
  return out;
}

Result<void> save(const Key& account_key, AccountStore& store, std::string_view dest) {
  SecretBytes kit_text;
  {
    auto seed = device_seed(account_key, store);
    if (!seed) return std::unexpected(seed.error());
    kit_text = write_kit_text(*seed);
  }  // the seed is wiped here
  auto path = diagnostics::paths::destination_path(dest);
  if (!path) return std::unexpected(path.error());
  if (auto inside = kernel::paths::resolves_inside(kernel::paths::resolve_state_dir(), *path);
      !inside) {
    return inside;
  }
  // A new file in the destination's folder, owner-only before a byte is
  // written, renamed over the destination: an existing file is replaced
  // whole, never truncated in place.
  return kernel::fs::write_destination(*path, [&](int fd) -> Result<void> {
    if (::fchmod(fd, 0600) != 0) {
      return std::unexpected(CommandError::io(IoError::from_errno(errno)));
    }
    return write_all(fd, kit_text.span());
  });
}

Result<RewrapCounts> restore_with_seed(const Key& seed, const SignedIn& signed_in,
                                       const Context& ctx) {
  auto account_key = signed_in();
  if (!account_key) return std::unexpected(account_key.error());
  return account::session::retry_after_refresh<RewrapCounts>(
      ctx.relay, ctx.account, [&] { return rewrap_roots_after_reset(seed, *account_key, ctx); });
}

Result<RewrapCounts> reset_with_words(std::span<const SecretText> typed, const SignedIn& signed_in,
                                      const Context& ctx) {
  std::vector<std::string_view> views;
  views.reserve(typed.size());
  for (const SecretText& word : typed) views.push_back(word.view());
  auto seed = words::words_to_seed(views);
  if (!seed) return std::unexpected(CommandError::not_a_recovery_kit());
  return restore_with_seed(*seed, signed_in, ctx);
}

Result<RewrapCounts> reset_with_file(std::string_view src, const SignedIn& signed_in,
                                     const Context& ctx) {
  auto path = diagnostics::paths::destination_path(src);
  if (!path) return std::unexpected(path.error());
  Key seed;
  {
    auto read = kernel::fs::read_regular_at_most(*path, kKitFileLimit + 1);
    if (!read) return std::unexpected(read.error());
    const SecretBytes file(std::move(*read));
    if (file.size() > kKitFileLimit) return std::unexpected(CommandError::not_a_recovery_kit());
    auto opened = read_kit_text(file.span());
    if (!opened) return std::unexpected(opened.error());
    seed = std::move(*opened);
  }  // the file's bytes are wiped here
  return restore_with_seed(seed, signed_in, ctx);
}

}  // namespace nolvi::features::sync::keys::kit
