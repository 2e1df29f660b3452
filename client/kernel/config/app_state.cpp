#include "client/kernel/config/app_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/kernel/config/location.hpp"
#include "client/kernel/config/utf8_check.hpp"
#include "client/kernel/fs/atomic_write.hpp"

namespace nolvi::kernel::config {
namespace {

CommandError io_error(int code) { return CommandError::io(IoError::from_errno(code)); }

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno));
  std::string bytes;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return std::unexpected(io_error(code));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The load steps: the file, its version check, the default version.
Result<Document> load_checked(const std::filesystem::path& path) {
  auto doc = load_document(path);
  if (!doc) return doc;
  if (auto ok = read_version(*doc); !ok) return std::unexpected(std::move(ok.error()));
  write_default_version(*doc);
  return doc;
}

}  // namespace

Result<Document> load_document(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Document{};
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto bad = utf8_error(*bytes)) return std::unexpected(CommandError::config(std::move(*bad)));
  auto doc = Document::parse(*bytes);
  if (!doc) return std::unexpected(CommandError::config(std::move(doc.error().message)));
  return std::move(*doc);
}

Result<void> read_version(const Document& doc) {
  auto root = doc.values();
  const auto* version = root.get_as<std::int64_t>("version");
  if (version != nullptr && version->get() > kSupportedVersion) {
    return std::unexpected(CommandError::config(
        fmt::format("config version {} is newer than this build supports ({}); upgrade Nolvi",
                    version->get(), kSupportedVersion)));
  }
  return {};
}

void write_default_version(Document& doc) {
  auto root = doc.root();
  if (!root.kind("version")) (void)root.set("version", kSupportedVersion);
}

Result<AppState> AppState::load() {
  auto path = resolve_config_file(config_file_sources());
  if (!path) return std::unexpected(std::move(path.error()));
  return load_from(std::move(*path));
}

Result<AppState> AppState::load_from(std::filesystem::path path) {
  if (auto folder = path.parent_path(); !folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(io_error(ec.value()));
  }
  auto doc = load_checked(path);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return AppState(std::move(path), std::move(*doc));
}

Result<ConfigGuard> lock_config(AppState& state) {
  auto guard = state.document_->lock();
  if (guard.poisoned()) return std::unexpected(CommandError::config("config lock poisoned"));
  return guard;
}

Result<std::string> render_current(AppState& state) {
  auto guard = lock_config(state);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return (**guard).render();
}

CommandError read_failure(std::string_view text, const ReadError& error) {
  return CommandError::config(
      describe_at(text, error.where.line, error.where.column, error.description));
}

Result<void> commit_document(AppState& state, const Edit& edit, std::source_location caller) {
  auto guard = lock_config(state);
  if (!guard) return std::unexpected(std::move(guard.error()));
  Document& current = **guard;
  // The file may have been edited since it was last read (a reload that
  // failed keeps the old document). The edit applies to the file as it is
  // now; a file that no longer reads is left alone and the write refused.
  // A file that is gone, or empty (as while an editor rewrites it), holds
  // nothing to keep: the edit then applies to a copy of the document in
  // memory, so the other sections are not lost.
  struct stat st {};
  const bool has_text = ::stat(state.config_path().c_str(), &st) == 0 && st.st_size > 0;
  auto copy = has_text ? load_checked(state.config_path()) : Result<Document>(current);
  if (!copy) return std::unexpected(std::move(copy.error()));
  if (has_text && copy->render() != current.render()) {
    log::info(kTarget, "config file changed on disk; the write applies to its current text");
  }
  if (auto ok = edit(*copy); !ok) return ok;
  std::string text = copy->render();
  // The file must read back; an edit that broke the text is not written.
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::unexpected(
        CommandError::config(describe_at(text, at.line, at.column, e.description())));
  }
  if (auto ok = fs::write_atomic(state.config_path(), text, false); !ok) return ok;
  current = std::move(*copy);
  log::debug(
      kTarget, "config write committed",
      {{"caller", fmt::format("{}:{}:{}", caller.file_name(), caller.line(), caller.column())}});
  return {};
}

Result<TableRef> standard_table(Document& doc, std::string_view key) {
  auto refused = [&] { return CommandError::config(fmt::format("`{}` is not a table", key)); };
  const toml::table values = doc.values();
  if (const toml::node* node = values.get(key)) {
    const toml::table* table = node->as_table();
    if (table == nullptr || table->is_inline()) return std::unexpected(refused());
  }
  auto table = doc.table(key);
  if (!table) return std::unexpected(refused());
  return std::move(*table);
}

Result<void> reload(AppState& state) {
  auto guard = lock_config(state);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto doc = load_checked(state.config_path());
  if (!doc) return std::unexpected(std::move(doc.error()));
  **guard = std::move(*doc);
  return {};
}

}  // namespace nolvi::kernel::config
