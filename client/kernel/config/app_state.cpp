#include "client/kernel/config/app_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/kernel/config/location.hpp"
#include "client/kernel/config/utf8_check.hpp"
#include "client/kernel/fs/atomic_write.hpp"

namespace nolvi::kernel::config {
namespace {

CommandError io_error(int code) { return CommandError::io(IoError::from_errno(code)); }

// The kind of a file that is not a regular one, as the refusal names it.
std::string_view file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The file's bytes. Only a regular file of at most kMaxConfigBytes is read:
// a pipe would block the start for ever and a device could be endless.
Result<std::string> read_file(const std::filesystem::path& path) {
  // Opening without blocking, so that a pipe can be refused rather than
  // waited on for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(io_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    return std::unexpected(io_error(code));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(io_error(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(CommandError::config(fmt::format(
        "the config file is {}, not a regular file; nothing was read", file_kind(st.st_mode))));
  }
  auto too_big = [](std::uint64_t size) {
    return std::unexpected(CommandError::config(
        fmt::format("the config file holds {} bytes, more than the {} a config file may hold", size,
                    kMaxConfigBytes)));
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigBytes) {
    ::close(fd);
    return too_big(static_cast<std::uint64_t>(st.st_size));
  }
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
    // The file may grow while it is read.
    if (bytes.size() > kMaxConfigBytes) {
      ::close(fd);
      return too_big(bytes.size());
    }
  }
  ::close(fd);
  return bytes;
}

// Temporary files of a write older than this were left by a crash or a kill.
constexpr std::chrono::minutes kStaleTemporaryAge{5};

// Removes what interrupted writes of the file left in its folder.
void sweep_interrupted_writes(const std::filesystem::path& path) {
  std::filesystem::path folder = fs::write_through_target(path).parent_path();
  if (folder.empty()) folder = ".";
  if (std::size_t removed = fs::sweep_stale_temporaries(folder, kStaleTemporaryAge); removed > 0) {
    log::info(kTarget, "removed temporary files left by interrupted config writes",
              {{"count", static_cast<std::uint64_t>(removed)}});
  }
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
  sweep_interrupted_writes(path);
  auto doc = load_checked(path);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return AppState(std::move(path), std::move(*doc));
}

Result<AppState> AppState::load_read_only() {
  auto path = resolve_config_file(config_file_sources());
  if (!path) return std::unexpected(std::move(path.error()));
  return load_read_only_from(std::move(*path));
}

Result<AppState> AppState::load_read_only_from(std::filesystem::path path) {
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
  // The file must read back; an edit that broke the text or grew it past
  // what the reader takes is not written, so the next start still loads it.
  if (text.size() > kMaxConfigBytes) {
    return std::unexpected(CommandError::config(
        fmt::format("the config file would hold {} bytes, more than the {} a config file may "
                    "hold; nothing was written",
                    text.size(), kMaxConfigBytes)));
  }
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::unexpected(
        CommandError::config(describe_at(text, at.line, at.column, e.description())));
  }
  if (auto ok = fs::write_atomic(fs::write_through_target(state.config_path()), text, false); !ok)
    return ok;
  current = std::move(*copy);
  log::debug(kTarget, "config write committed",
             {{"caller", fmt::format("{}:{}:{}", base::source_relative_path(caller.file_name()),
                                     caller.line(), caller.column())}});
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
