#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/history/capture/batch.hpp"
#include "client/features/history/history.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/capture/clock.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/kernel/witness/witness.hpp"
#include "client/platform/shell/task_pool.hpp"

namespace nolvi::features::files {
namespace {

namespace stdfs = std::filesystem;
using history::capture::Provenance;
using history::capture::RevisionKind;

constexpr std::string_view kTarget = "nolvi_client_lib::features::files::save";

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whether something is at the path. Only a confirmed absence counts as
// absent: a probe that fails for another reason says present.
bool is_present(const stdfs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// What a vault's cache store recorded of its folder, kept between saves
// while no identity has been recorded since and the store is the same
// file: reading it again would wait for the cache connection, which the
// derived work of the previous save may hold for as long as re-indexing a
// large page takes.
class RecordedIdentities {
 public:
  using Cache = std::shared_ptr<kernel::cache_db::CacheDb>;
  static RecordedIdentities& of_process() {
    static RecordedIdentities kept;
    return kept;
  }
  std::optional<kernel::witness::RecordedIdentity> find(const Cache& cache,
                                                        std::string_view vault_id,
                                                        std::uint64_t recordings,
                                                        const struct stat& file) {
    std::lock_guard hold(mutex_);
    auto it = kept_.find({cache.get(), std::string(vault_id)});
    if (it == kept_.end()) return std::nullopt;
    const Kept& k = it->second;
    // A handle made where a gone one was is not the one read from.
    const bool same_handle = !k.cache.owner_before(cache) && !cache.owner_before(k.cache);
    if (!same_handle || k.cache.expired() || k.recordings != recordings || k.dev != file.st_dev ||
        k.ino != file.st_ino) {
      return std::nullopt;
    }
    return k.recorded;
  }
  void keep(const Cache& cache, std::string_view vault_id, std::uint64_t recordings,
            const struct stat& file, kernel::witness::RecordedIdentity recorded) {
    std::lock_guard hold(mutex_);
    kept_[{cache.get(), std::string(vault_id)}] = {cache, recordings, file.st_dev, file.st_ino,
                                                   std::move(recorded)};
  }

 private:
  struct Kept {
    std::weak_ptr<kernel::cache_db::CacheDb> cache;
    std::uint64_t recordings = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    kernel::witness::RecordedIdentity recorded;
  };
  std::mutex mutex_;
  std::map<std::pair<const void*, std::string>, Kept> kept_;
};

// Whether the vault folder is still the one the vault was activated
// against: another folder at the same path (another drive mounted there)
// refuses the write before anything is written. A cache store that can't
// be read witnesses nothing here: the write goes on, and the store is
// mended by the index's own calls.
Result<void> check_presence(const PageWrites& writes, std::string_view vault_id,
                            const stdfs::path& root) {
  if (writes.cache == nullptr) return {};
  // Counted before the store is looked at: a recording that begins after
  // this makes what is read now kept under a count that is already old.
  const std::uint64_t recordings = kernel::witness::recordings();
  struct stat file {};
  auto path = kernel::cache_db::cache_db_path(writes.cache->data_root(), vault_id);
  const bool have_file = path && ::stat(path->c_str(), &file) == 0;
  RecordedIdentities& kept = RecordedIdentities::of_process();
  std::optional<kernel::witness::RecordedIdentity> recorded;
  if (have_file) recorded = kept.find(writes.cache, vault_id, recordings, file);
  if (!recorded) {
    auto read = writes.cache->with_conn(vault_id, [&](sqlstore::Connection& conn) -> Result<void> {
      auto store = kernel::witness::connection_store(conn);
      auto identity = kernel::witness::read_recorded_identity(*store);
      if (!identity) return std::unexpected(std::move(identity.error()));
      recorded = std::move(*identity);
      return {};
    });
    if (!read || !recorded) return {};
    if (have_file) kept.keep(writes.cache, vault_id, recordings, file, *recorded);
  }
  return kernel::witness::verdict_into_result(kernel::witness::verdict_for(*recorded, root), root);
}

std::string missing_state(std::string_view name) {
  return fmt::format("state not managed: {} is not registered", name);
}

// The exclusive create and write of a new note file. The folder is opened
// without following links and the name created with O_EXCL, so neither a
// file nor a link that is already there is ever opened.
Result<void> create_exclusively(const stdfs::path& root, std::string_view rel_path,
                                std::string_view bytes,
                                const kernel::exhaustion::ExhaustionState& exhaustion,
                                std::string_view vault_id) {
  const auto cut = rel_path.rfind('/');
  const std::string_view folder =
      cut == std::string_view::npos ? std::string_view() : rel_path.substr(0, cut);
  const std::string name(cut == std::string_view::npos ? rel_path : rel_path.substr(cut + 1));

  kernel::fs::UniqueFd dir;
  auto opened = [&]() -> Result<kernel::fs::UniqueFd> {
    auto folder_fd = kernel::fs::open_dir_in_vault(root, folder, false);
    if (!folder_fd) return std::unexpected(std::move(folder_fd.error()));
    dir = std::move(*folder_fd);
    int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
    if (fd < 0) return std::unexpected(CommandError::io(IoError::from_errno(errno)));
    return kernel::fs::UniqueFd(fd);
  }();
  exhaustion.observe_result(vault_id, opened);
  if (!opened) {
    if (opened.error().is_io(IoErrorKind::NotFound) && cut != std::string_view::npos) {
      return std::unexpected(CommandError::parent_folder_gone(std::string(folder)));
    }
    return std::unexpected(std::move(opened.error()));
  }

  // Flushed like every other page write: a conflict copy may be the only
  // surviving copy of an edit, so it must outlast a crash after the reply.
  int e = kernel::fs::write_all(opened->get(), bytes);
  if (e == 0 && ::fsync(opened->get()) != 0) e = errno;
  if (int closed = opened->close(); e == 0) e = closed;
  if (e == 0) e = kernel::fs::sync_folder(dir.get());
  Result<void> written;
  if (e != 0) {
    written = std::unexpected(CommandError::io(IoError::from_errno(e)));
    // A partly written note is no note: take it away again through the
    // folder it was made in, never through a path that could have changed.
    ::unlinkat(dir.get(), name.c_str(), 0);
  }
  exhaustion.observe_result(vault_id, written);
  return written;
}

}  // namespace

std::expected<PageWrites, std::string> page_writes(platform::shell::App& app) {
  PageWrites writes;
  writes.app = &app;
  writes.state = app.states().try_get<kernel::config::AppState>();
  if (!writes.state) return std::unexpected(missing_state("AppState"));
  writes.lock = app.states().try_get<kernel::fs::FileWriteLock>();
  if (!writes.lock) return std::unexpected(missing_state("FileWriteLock"));
  if (auto latches = app.states().try_get<kernel::exhaustion::ExhaustionState>()) {
    writes.exhaustion = *latches;
  }
  writes.cache = app.states().try_get<kernel::cache_db::CacheDb>();
  writes.lanes = app.states().try_get<kernel::lanes::VaultLanes>();
  return writes;
}

namespace save {

Result<SaveTarget> resolve_save_target(kernel::config::AppState& state, std::string_view vault_id,
                                       std::string_view rel_path, std::string_view baseline) {
  auto root = vaults::resolve_vault_root(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto file = vaults::resolve_note_path(*root, rel_path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto hash = parse_baseline(baseline);
  if (!hash) {
    return std::unexpected(CommandError::invalid_path(
        fmt::format("{}: the save's baseline isn't a content hash", rel_path)));
  }
  return SaveTarget{std::move(*root), std::move(*file), *hash};
}

namespace {

// Handed the bytes a guarded write found on disk and is about to replace;
// it may take them.
using FoundBytes = std::function<void(std::string& current)>;

// The content hashes (base::fnv1a64) of the bytes on disk and of those
// replacing them, in one walk: the hash is a chain of multiplications, one
// a byte, so a second chain beside the first costs little more time. A
// save of a large page hashes both.
std::pair<std::uint64_t, std::uint64_t> content_hashes(std::string_view a, std::string_view b) {
  constexpr std::uint64_t kBasis = 0xcbf29ce484222325ULL;
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  auto step = [](std::uint64_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * kPrime; };
  std::uint64_t ha = kBasis, hb = kBasis;
  const std::size_t both = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < both; ++i) {
    ha = step(ha, a[i]);
    hb = step(hb, b[i]);
  }
  for (std::size_t i = both; i < a.size(); ++i) ha = step(ha, a[i]);
  for (std::size_t i = both; i < b.size(); ++i) hb = step(hb, b[i]);
  return {ha, hb};
}

// Bytes a save wrote, and their content hash. The next save of the page
// mostly finds them still on disk: comparing what it reads with them costs
// a fraction of hashing it again, and gives the same answer.
struct WrittenBytes {
  std::string rel_path;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::uint64_t hash = 0;

  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
  }
};

// The page a save replaces, held open until the save's derived work is
// done. Renaming over a page frees its blocks inside the rename, which a
// large page's save would wait for (milliseconds a megabyte); while it is
// open they are freed at its close instead, on the lane, after the answer.
// What the device holds is the same either way. Only so many are held at
// once, so that a burst of saves never takes the process's descriptors.
class HeldPage {
 public:
  HeldPage() = default;
  HeldPage(HeldPage&& other) noexcept : fd_(std::move(other.fd_)) {}
  HeldPage& operator=(HeldPage&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::move(other.fd_);
    }
    return *this;
  }
  ~HeldPage() { release(); }

  // Opens the page when fewer than the most are held; a page that can't be
  // opened is not held (the rename then frees it as before).
  static HeldPage open(const stdfs::path& root, std::string_view rel_path) {
    HeldPage page;
    if (!page.take_place()) return page;
    auto fd = kernel::fs::open_in_vault(root, rel_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd) {
      page.fd_ = std::move(*fd);
    } else {
      held_.fetch_sub(1, std::memory_order_relaxed);
    }
    return page;
  }
  // Holds the page through a descriptor the save already has open on it,
  // on the same terms; past the most held, it is closed.
  static HeldPage adopt(kernel::fs::UniqueFd fd) {
    HeldPage page;
    if (fd && page.take_place()) page.fd_ = std::move(fd);
    return page;
  }

 private:
  bool take_place() {
    if (held_.fetch_add(1, std::memory_order_relaxed) < kMostHeld) return true;
    held_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void release() {
    if (!fd_) return;
    fd_.reset();
    held_.fetch_sub(1, std::memory_order_relaxed);
  }

  static constexpr int kMostHeld = 32;
  static inline std::atomic<int> held_{0};
  kernel::fs::UniqueFd fd_;
};

// From this size on the hash of the new bytes is taken by a worker while
// they are written and flushed: the hash walks the bytes one at a time
// (about 1.5 ms a megabyte), time the device's flush spends anyway. Handing
// it over costs a thread's wake-up, about what the hash of a few tens of
// kilobytes takes.
constexpr std::size_t kHashBesideWrite = 64u << 10;

// The content hash of bytes, taken by one of the process's hash workers
// while the caller goes on. The workers stay for the life of the process,
// so a save costs a wake-up rather than the start and end of a thread.
// When no worker has begun by the time the hash is wanted (all busy, or
// none to be had), the caller takes it itself; one that has begun is
// waited for, also when the hash is no longer wanted, since the bytes it
// reads stay the caller's.
class HashBeside {
 public:
  explicit HashBeside(std::string_view bytes) : shared_(std::make_shared<Shared>(bytes)) {
    try {
      workers().spawn([shared = shared_] {
        int waiting = kWaiting;
        if (!shared->state.compare_exchange_strong(waiting, kHashing)) return;
        shared->hash = base::fnv1a64(shared->bytes);
        shared->state.store(kDone, std::memory_order_release);
        shared->state.notify_all();
      });
    } catch (const std::system_error&) {
      // No worker to be had: the caller takes the hash.
    }
  }
  ~HashBeside() {
    int waiting = kWaiting;
    if (!shared_->state.compare_exchange_strong(waiting, kTaken)) finish();
  }
  HashBeside(const HashBeside&) = delete;
  HashBeside& operator=(const HashBeside&) = delete;

  std::uint64_t take() {
    int waiting = kWaiting;
    if (shared_->state.compare_exchange_strong(waiting, kTaken)) {
      shared_->hash = base::fnv1a64(shared_->bytes);
      return shared_->hash;
    }
    finish();
    return shared_->hash;
  }

 private:
  enum : int { kWaiting, kHashing, kDone, kTaken };
  struct Shared {
    explicit Shared(std::string_view b) : bytes(b) {}
    std::string_view bytes;
    std::atomic<int> state{kWaiting};
    std::uint64_t hash = 0;
  };
  static platform::shell::TaskPool& workers() {
    static platform::shell::TaskPool pool("nolvi-save-hash", 2);
    return pool;
  }
  // Waits for a worker that has begun.
  void finish() {
    for (int now = shared_->state.load(std::memory_order_acquire); now == kHashing;
         now = shared_->state.load(std::memory_order_acquire)) {
      shared_->state.wait(kHashing, std::memory_order_acquire);
    }
  }
  std::shared_ptr<Shared> shared_;
};

// The guarded write; `found`, when given, sees the present page's bytes
// once they match the baseline, before the new ones are written. `last`,
// when given, is what an earlier save of the vault wrote: a page found
// holding it is compared, not read into memory nor hashed, and `found_last`
// is set instead of `found` called. `replaced`, when given, holds the page
// that a replacing write renamed over.
Result<WriteOutcome> write_checked(const AtomicWrite& write, const SaveTarget& target,
                                   std::string_view rel_path, std::string_view bytes,
                                   WriteMode mode, const FoundBytes& found,
                                   const WrittenBytes* last = nullptr, bool* found_last = nullptr,
                                   HeldPage* replaced = nullptr) {
  if (mode == WriteMode::Replace && !is_present(target.page_file)) {
    log::info(kTarget, "save refused: the file is gone from disk", {{"rel_path", rel_path}});
    return SaveRefusal{SaveRefusal::Kind::Gone, std::string(rel_path), 0};
  }
  if (mode == WriteMode::Create && is_present(target.page_file)) {
    log::info(kTarget, "save refused: the destination name is taken", {{"rel_path", rel_path}});
    return std::unexpected(CommandError::note_name_taken(note_title(rel_path)));
  }
  // The bytes on disk are hashed unless they are those the last save
  // wrote; the new ones, when large, by a worker while those on disk are
  // looked at and the new ones written.
  const bool beside = bytes.size() >= kHashBesideWrite;
  std::uint64_t on_disk = 0, written = 0;
  std::optional<HashBeside> hashing;
  if (beside) hashing.emplace(bytes);
  bool known = false;
  // The page the comparison opened, kept to be held when it is replaced.
  kernel::fs::UniqueFd compared;
  if (last != nullptr && last->bytes && last->rel_path == rel_path) {
    auto same = kernel::fs::holds_in_vault(target.vault_root, rel_path, last->view(),
                                           replaced != nullptr ? &compared : nullptr);
    if (!same) return std::unexpected(std::move(same.error()));
    known = *same;
  }
  Result<std::string> current;
  if (!known) {
    current = kernel::fs::read_if_present_in_vault(target.vault_root, rel_path);
    if (!current) return std::unexpected(std::move(current.error()));
  }
  if (known) {
    on_disk = last->hash;
    if (!beside) written = base::fnv1a64(bytes);
  } else if (beside) {
    on_disk = base::fnv1a64(*current);
  } else {
    std::tie(on_disk, written) = content_hashes(*current, bytes);
  }
  if (on_disk != target.baseline) {
    log::info(kTarget, "save refused: the bytes on disk moved under us", {{"rel_path", rel_path}});
    return SaveRefusal{SaveRefusal::Kind::Moved, std::string(rel_path), on_disk};
  }
  // A page that is absent reads as no bytes: only a present one is handed on.
  if (known) {
    if (found_last != nullptr) *found_last = true;
  } else if (found && mode != WriteMode::Create &&
             (mode == WriteMode::Replace || !current->empty() || is_present(target.page_file))) {
    found(*current);
  }
  if (replaced != nullptr && mode == WriteMode::Replace) {
    *replaced =
        known ? HeldPage::adopt(std::move(compared)) : HeldPage::open(target.vault_root, rel_path);
  }
  auto done = write(target.vault_root, rel_path, bytes, mode == WriteMode::Create);
  if (hashing) written = hashing->take();
  if (!done) {
    // Another writer took the name after the look above.
    if (mode == WriteMode::Create && done.error().is_io(IoErrorKind::AlreadyExists)) {
      return std::unexpected(CommandError::note_name_taken(note_title(rel_path)));
    }
    return std::unexpected(std::move(done.error()));
  }
  return written;
}

}  // namespace

Result<WriteOutcome> write_if_unchanged(const AtomicWrite& write, const SaveTarget& target,
                                        std::string_view rel_path, std::string_view bytes,
                                        WriteMode mode) {
  return write_checked(write, target, rel_path, bytes, mode, {});
}

Result<WriteOutcome> save_and_capture(PageWrites& writes, std::string_view vault_id,
                                      std::string_view rel_path, std::string_view bytes,
                                      const SaveTarget& target, RevisionKind kind,
                                      const Provenance& provenance, WriteMode mode) {
  std::optional<std::string> found;
  auto keep_found = [&](std::string& current) { found = std::move(current); };
  auto outcome = write_checked(writes.write_atomic, target, rel_path, bytes, mode, keep_found);
  if (outcome && std::holds_alternative<SaveRefusal>(*outcome)) return outcome;
  writes.exhaustion.observe_result(vault_id, outcome);
  if (!outcome) return outcome;
  // Bytes that history never saw (written outside, and not yet captured by
  // a reconcile) are recorded before the ones that replaced them, or they
  // could never be restored; both in one history transaction.
  std::vector<history::capture::PageCapture> pages;
  if (found) {
    auto earlier =
        history::capture::found_page_capture(*writes.app, vault_id, rel_path, as_bytes(*found));
    if (earlier) pages.push_back(std::move(*earlier));
  }
  pages.push_back({std::string(rel_path), kind, provenance,
                   history::capture::local_actors(*writes.app), as_bytes(bytes)});
  history::capture::capture_written_pages(*writes.app, vault_id, pages);
  return outcome;
}

Result<std::uint64_t> save_locked(PageWrites& writes, std::string_view vault_id,
                                  std::string_view rel_path, std::string_view bytes,
                                  const SaveTarget& target, RevisionKind kind,
                                  const Provenance& provenance, WriteMode mode) {
  auto outcome = [&]() -> Result<WriteOutcome> {
    auto held = writes.lock->lock();
    if (!held) return std::unexpected(std::move(held.error()));
    return save_and_capture(writes, vault_id, rel_path, bytes, target, kind, provenance, mode);
  }();
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Which refusal it was, and what the disk holds, stay here: the editor
  // only needs to know that its copy is stale.
  if (std::holds_alternative<SaveRefusal>(*outcome)) {
    return std::unexpected(CommandError::stale_write(std::string(rel_path)));
  }
  return std::get<std::uint64_t>(*outcome);
}

}  // namespace save

Result<std::string> write_page_locked(PageWrites& writes, std::string_view vault_id,
                                      std::string_view rel_path, std::string_view bytes,
                                      std::string_view baseline, RevisionKind kind,
                                      const Provenance& provenance, WriteMode mode) {
  auto target = save::resolve_save_target(*writes.state, vault_id, rel_path, baseline);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto present = check_presence(writes, vault_id, target->vault_root); !present) {
    return std::unexpected(std::move(present.error()));
  }
  auto written =
      save::save_locked(writes, vault_id, rel_path, bytes, *target, kind, provenance, mode);
  if (!written) return std::unexpected(std::move(written.error()));
  settle_after_write(writes, vault_id, target->vault_root, rel_path, bytes);
  return hash_text(*written);
}

namespace {

// A save whose derived work is still to run: what it wrote, and what it
// found on disk in their place.
struct SavedPage {
  std::string rel_path;
  stdfs::path root;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::optional<std::string> found;
  // Or, when what was found is what the vault's last save wrote, those.
  std::shared_ptr<const std::vector<std::uint8_t>> found_written;
  RevisionKind kind = RevisionKind::Save;
  // The page the save replaced, closed once the derived work is done.
  save::HeldPage replaced;
  // When the save was answered: its revision is minted then, not when the
  // lane gets to it, so saves whose work runs in one job stay apart.
  std::int64_t saved_at_ms = 0;

  std::optional<std::string_view> found_bytes() const {
    if (found) return std::string_view(*found);
    if (found_written) {
      return std::string_view(reinterpret_cast<const char*>(found_written->data()),
                              found_written->size());
    }
    return std::nullopt;
  }
};

// The saves of each vault whose work is still to run, by lane set and
// vault. A lane's job takes all its vault holds at once: the revisions go
// into history in one transaction, each page is re-indexed once for its
// last bytes, and the retention pass runs once.
class SaveBacklog {
 public:
  static SaveBacklog& of_process() {
    static SaveBacklog backlog;
    return backlog;
  }
  void add(const kernel::lanes::VaultLanes* lanes, std::string_view vault_id, SavedPage page) {
    std::lock_guard hold(mutex_);
    pending_[{lanes, std::string(vault_id)}].push_back(std::move(page));
  }
  std::vector<SavedPage> take(const kernel::lanes::VaultLanes* lanes, std::string_view vault_id) {
    std::lock_guard hold(mutex_);
    auto it = pending_.find({lanes, std::string(vault_id)});
    if (it == pending_.end()) return {};
    std::vector<SavedPage> pages = std::move(it->second);
    pending_.erase(it);
    return pages;
  }
  // What the vault's last save wrote (one page a vault is kept: the one
  // being edited), for the next save to compare with.
  void remember(const kernel::lanes::VaultLanes* lanes, std::string_view vault_id,
                save::WrittenBytes written) {
    std::lock_guard hold(mutex_);
    last_[{lanes, std::string(vault_id)}] = std::move(written);
  }
  std::optional<save::WrittenBytes> last(const kernel::lanes::VaultLanes* lanes,
                                         std::string_view vault_id) {
    std::lock_guard hold(mutex_);
    auto it = last_.find({lanes, std::string(vault_id)});
    if (it == last_.end()) return std::nullopt;
    return it->second;
  }

 private:
  using Key = std::pair<const kernel::lanes::VaultLanes*, std::string>;
  std::mutex mutex_;
  std::map<Key, std::vector<SavedPage>> pending_;
  std::map<Key, save::WrittenBytes> last_;
};

#ifdef NOLVI_TEST_HOOKS
// End-to-end tests stretch the time between a save's answer and its
// derived work, to stop the program inside it.
void test_delay() {
  if (const char* ms = std::getenv("NOLVI_TEST_SAVE_LANE_DELAY_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  }
}
#else
void test_delay() {}
#endif

// The derived work of the saves a vault holds, in the order they were made.
void settle_saved_pages(PageWrites& writes, std::string_view vault_id,
                        std::vector<SavedPage> pages) {
  if (pages.empty()) return;
  test_delay();
  std::vector<history::capture::PageCapture> captures;
  captures.reserve(pages.size() * 2);
  const std::vector<std::uint64_t> actors = history::capture::local_actors(*writes.app);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const SavedPage& page = pages[i];
    // Bytes that history never saw go in ahead of the ones that replaced
    // them, or they could never be restored. Those an earlier save of the
    // batch wrote are on their way in already.
    auto earlier_save =
        std::find_if(pages.rbegin() + static_cast<std::ptrdiff_t>(pages.size() - i), pages.rend(),
                     [&](const SavedPage& p) { return p.rel_path == page.rel_path; });
    const std::optional<std::string_view> found = page.found_bytes();
    const bool written_before =
        earlier_save != pages.rend() && found &&
        *found == std::string_view(reinterpret_cast<const char*>(earlier_save->bytes->data()),
                                   earlier_save->bytes->size());
    if (found && !written_before) {
      // An earlier save of the batch binds the page before these bytes go
      // in, whether or not its job ran before this one's.
      auto earlier = history::capture::found_page_capture(
          *writes.app, vault_id, page.rel_path, as_bytes(*found), earlier_save != pages.rend());
      if (earlier) {
        earlier->at_ms = page.saved_at_ms;
        captures.push_back(std::move(*earlier));
      }
    }
    captures.push_back(
        {page.rel_path, page.kind, Provenance::observed(), actors, *page.bytes, page.saved_at_ms});
  }
  // Each step waits for a save of the vault that is under way (an editor
  // saving as its user types): its answer then does not wait behind it.
  auto give_way = [&] {
    if (writes.lanes) writes.lanes->give_way();
  };
  give_way();
  history::capture::capture_written_pages(*writes.app, vault_id, captures);
  // A page saved again in the batch is indexed once, for its last bytes.
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const bool later =
        std::any_of(pages.begin() + static_cast<std::ptrdiff_t>(i) + 1, pages.end(),
                    [&](const SavedPage& p) { return p.rel_path == pages[i].rel_path; });
    if (later) continue;
    give_way();
    const std::string_view text(reinterpret_cast<const char*>(pages[i].bytes->data()),
                                pages[i].bytes->size());
    reindex_after_mutation(writes, vault_id, pages[i].root, pages[i].rel_path, text);
  }
  give_way();
  history::run_retention_pass(*writes.app, vault_id);
}

}  // namespace

Result<std::string> save_page(PageWrites& writes, std::string_view vault_id,
                              std::string_view rel_path, std::vector<std::uint8_t> bytes,
                              std::string_view baseline, RevisionKind kind) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!writes.lanes) {
    return write_page_locked(writes, vault_id, rel_path, text, baseline, kind,
                             Provenance::observed(), WriteMode::Replace);
  }
  // The lane's work of earlier saves starts no new step until this one
  // has answered.
  const kernel::lanes::VaultLanes::SaveMark saving(*writes.lanes, vault_id);
  auto target = save::resolve_save_target(*writes.state, vault_id, rel_path, baseline);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto present = check_presence(writes, vault_id, target->vault_root); !present) {
    return std::unexpected(std::move(present.error()));
  }
  std::optional<std::string> found;
  auto keep_found = [&](std::string& current) { found = std::move(current); };
  // Saves far ahead of their derived work wait for it here, before the
  // lock: what the lane holds stays bounded. The bytes found on disk are
  // about as many as those written.
  writes.lanes->wait_for_room(2 * bytes.size());
  SaveBacklog& backlog = SaveBacklog::of_process();
  auto outcome = [&]() -> Result<save::WriteOutcome> {
    auto held = writes.lock->lock_for_save();
    if (!held) return std::unexpected(std::move(held.error()));
    const std::optional<save::WrittenBytes> last = backlog.last(writes.lanes.get(), vault_id);
    bool found_last = false;
    save::HeldPage replaced;
    auto written =
        save::write_checked(writes.write_atomic, *target, rel_path, text, WriteMode::Replace,
                            keep_found, last ? &*last : nullptr, &found_last, &replaced);
    if (written && std::holds_alternative<save::SaveRefusal>(*written)) return written;
    writes.exhaustion.observe_result(vault_id, written);
    if (!written) return written;
    // Queued while the lock is held, so that every later holder of the
    // lock finds it queued and waits for it.
    // What was found, when it is what the last save wrote, is that save's
    // bytes, already counted.
    const std::size_t held_bytes = bytes.size() + (found ? found->size() : 0);
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    backlog.remember(writes.lanes.get(), vault_id,
                     {std::string(rel_path), shared, std::get<std::uint64_t>(*written)});
    backlog.add(
        writes.lanes.get(), vault_id,
        {std::string(rel_path), target->vault_root, std::move(shared), std::move(found),
         found_last ? last->bytes : nullptr, kind, std::move(replaced), kernel::capture::now_ms()});
    writes.lanes->post(
        vault_id,
        [writes, id = std::string(vault_id)]() mutable {
          settle_saved_pages(writes, id, SaveBacklog::of_process().take(writes.lanes.get(), id));
        },
        held_bytes, kernel::lanes::VaultLanes::Hold::UntilQuiet);
    return written;
  }();
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (std::holds_alternative<save::SaveRefusal>(*outcome)) {
    return std::unexpected(CommandError::stale_write(std::string(rel_path)));
  }
  return hash_text(std::get<std::uint64_t>(*outcome));
}

void settle_after_write(PageWrites& writes, std::string_view vault_id, const stdfs::path& root,
                        std::string_view rel_path, std::string_view bytes) {
  reindex_after_mutation(writes, vault_id, root, rel_path, bytes);
  history::run_retention_pass(*writes.app, vault_id);
}

void reindex_after_mutation(PageWrites& writes, std::string_view vault_id, const stdfs::path& root,
                            std::string_view rel_path, std::string_view bytes) {
  // Not text: the index keeps what it last saw of the page.
  if (writes.cache == nullptr || !base::is_valid_utf8(bytes)) return;
  // The recovering call reports its outcome to the data root's latch.
  auto done = writes.cache->reindex_page(vault_id, root, rel_path, bytes);
  if (!done) {
    log::warn(kernel::cache_db::kLogTarget, kernel::cache_db::kIndexUpdateFailed,
              {{"vault_id", vault_id}, {"error", done.error().message()}});
  }
}

Result<void> create_and_capture(PageWrites& writes, std::string_view vault_id,
                                const stdfs::path& root, std::string_view rel_path,
                                std::string_view text) {
  auto created = create_exclusively(root, rel_path, text, writes.exhaustion, vault_id);
  if (!created) return created;
  const std::vector<std::uint64_t> actors = history::capture::local_actors(*writes.app);
  history::capture::capture_written_page(*writes.app, vault_id, rel_path, RevisionKind::Created,
                                         Provenance::observed(), actors, as_bytes(text));
  return {};
}

Result<NoteRef> create_copy_indexed(PageWrites& writes, std::string_view vault_id,
                                    const stdfs::path& root, std::string_view rel_path,
                                    std::string_view text) {
  if (auto file = kernel::fs::resolve_vault_path(root, rel_path); !file) {
    return std::unexpected(std::move(file.error()));
  }
  if (auto present = check_presence(writes, vault_id, root); !present) {
    return std::unexpected(std::move(present.error()));
  }
  {
    auto held = writes.lock->lock();
    if (!held) return std::unexpected(std::move(held.error()));
    if (auto created = create_and_capture(writes, vault_id, root, rel_path, text); !created) {
      return std::unexpected(std::move(created.error()));
    }
  }
  settle_after_write(writes, vault_id, root, rel_path, text);
  return NoteRef{std::string(rel_path), note_title(rel_path)};
}

}  // namespace nolvi::features::files
