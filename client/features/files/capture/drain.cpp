/*
 * Files the staged records of an inbox into journal pages, one record at a time.
 * drain_share_sheet_inbox lists the folder once, then for each name takes the inbox lock and runs
 * judge, which decides and does the filing, apply, which deletes, sets aside or leaves the inbox
 * entries, and count, which moves the result into the outcome. After the loop it announces the
 * changed pages and requests a sync round. The page is written before the witness, and the witness
 * before the record is deleted, so a drain stopped in between can be taken up again from the
 * record.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/files/capture/capture.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/kernel/device_offset.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/remove.hpp"
#include "client/kernel/vault_change.hpp"
#include "markdown/parse.hpp"
#include "text/text.hpp"

namespace nolvi::features::files::capture::drain {

namespace stdfs = std::filesystem;
using Clock = std::chrono::system_clock;
using features::capture::CaptureRecord;

namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::capture::drain";

// For log fields only: a path may hold bytes that are not UTF-8, so this text must not be used to
// open anything.
std::string text_of(const stdfs::path& path) { return base::utf8_lossy(path.native()); }

CommandError io_errno(int e) { return CommandError::io(IoError::from_errno(e)); }

// The per-inbox locks: one for each inbox folder, made on first use and
// kept for the life of the process.
std::shared_ptr<std::mutex> inbox_lock(const stdfs::path& inbox) {
  // Covers the map lookup only. The caller locks the returned mutex after this one is released, so
  // a long drain of one inbox does not block another's. Drains share a lock only when they pass an
  // equal path.
  static std::mutex guard;
  static std::map<stdfs::path, std::shared_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> held(guard);
  auto& slot = locks[inbox];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Decides the fate of the inbox entries in apply: the first four kinds delete the record and its
// folder, Unreadable sets them aside, and Deferred, Waiting and Failed leave them for a later
// drain.
enum class Kind : std::uint8_t {
  Filed,
  AlreadyWitnessed,
  AlreadyOnPage,
  NothingLeft,
  Deferred,
  Waiting,
  Unreadable,
  Failed,
};

// What became of one record, with what it adds to the outcome.
struct Verdict {
  // Failed unless set otherwise, so a verdict nobody filled in keeps the record in the inbox.
  Kind kind = Kind::Failed;
  std::optional<std::string> page;
  std::vector<std::string> assets;
  std::uint64_t skipped = 0;
  std::optional<CaptureLocation> route;
  std::optional<CommandError> error;
};

Verdict verdict(Kind kind) {
  Verdict v;
  v.kind = kind;
  return v;
}
Verdict failed(CommandError error) {
  Verdict v;
  v.error = std::move(error);
  return v;
}

// One record file of the inbox, and the folder its pictures may be in: the
// entry named by its stem, only when that stem could be a record id (a
// stem such as ".." must never name a folder that is deleted or set
// aside).
struct Staged {
  stdfs::path path;
  std::optional<stdfs::path> folder;
  std::string stem;
};

Verdict refuse_oversized(std::uint64_t bytes, const stdfs::path& path) {
  log::warn(kTarget, "a capture record is larger than this build will parse",
            {{"bytes", bytes}, {"path", text_of(path)}});
  return verdict(Kind::Unreadable);
}

// The record file's bytes: a regular file, opened without following a link
// and without waiting, and no more than the record bound.
std::variant<std::string, Verdict> read_record_file(const stdfs::path& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link fails the regular-file test below instead
  // of being followed.
  if (::lstat(path.c_str(), &st) != 0) return failed(io_errno(errno));
  if (!S_ISREG(st.st_mode)) return verdict(Kind::Unreadable);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes) {
    return refuse_oversized(static_cast<std::uint64_t>(st.st_size), path);
  }
  // The file may have grown since lstat. Asking for one byte over the bound tells a record of
  // exactly 76,608 bytes, which is accepted, from a larger one.
  auto bytes = kernel::fs::read_regular_at_most(path, kMaxRecordBytes + 1);
  if (!bytes) {
    // Something other than a file, or a link, put in its place since the
    // look above.
    const IoError* io = bytes.error().io_error();
    if (bytes.error().is_io(IoErrorKind::InvalidInput) || (io && io->raw_os_error() == ELOOP)) {
      return verdict(Kind::Unreadable);
    }
    // Other read errors say nothing about the record itself, so it stays in the inbox to be tried
    // again.
    return failed(std::move(bytes.error()));
  }
  if (bytes->size() > kMaxRecordBytes) return refuse_oversized(bytes->size(), path);
  return std::string(bytes->begin(), bytes->end());
}

bool placed_assets_are_embeddable(const std::vector<std::optional<std::string>>& assets,
                                  std::size_t staged) {
  // Fewer entries than pictures pass, more do not. A record without attachments is checked with 0
  // staged, so only an empty list passes there.
  if (assets.size() > staged) return false;
  return std::all_of(assets.begin(), assets.end(), [](const std::optional<std::string>& a) {
    return !a || is_embeddable_asset_path(*a);
  });
}

bool blank(const std::optional<std::string>& text) { return !text || text::is_blank(*text); }

bool has_nothing_to_file(const CaptureRecord& record) {
  // Holds only for a record whose url is present but not a web address, with no other content. A
  // record with no url at all is not caught here; judge leaves that one to fileable_text.
  return record.url && !features::capture::is_web_url(*record.url) && record.attachments.empty() &&
         blank(record.note) && blank(record.body);
}

// "<id>/", one or two digits, "." and a picture extension, exactly.
bool is_staged_picture_file(std::string_view file, std::string_view id) {
  // The name is later joined to the inbox path, so nothing but the exact form may pass. With id
  // "a1", "a1/3.png" passes; "a1/../x.png" fails for want of a digit, and "a1/123.png" for having
  // three.
  if (!file.starts_with(id) || file.size() <= id.size() || file[id.size()] != '/') return false;
  const std::string_view name = file.substr(id.size() + 1);
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits < 1 || digits > 2 || digits >= name.size() || name[digits] != '.') return false;
  const std::string_view ext = name.substr(digits + 1);
  for (std::string_view known : {"jpg", "png", "gif", "webp", "heic", "heif"}) {
    if (ext == known) return true;
  }
  return false;
}

std::vector<std::string> placed_assets_in_vault(const CaptureRecord& record,
                                                std::string_view vault_id) {
  std::vector<std::string> out;
  // Paths are relative to the vault they were placed in, so a placement made for another vault
  // contributes nothing.
  if (!record.placed || record.placed->vault_id != vault_id) return out;
  for (const auto& a : record.placed->assets) {
    if (a) out.push_back(*a);
  }
  return out;
}

std::string day_page(std::string_view day) { return fmt::format("journal/{}.md", day); }

// Whether the day page carries the capture's anchor; a missing page does
// not, and bytes that are not UTF-8 are read with replacements.
Result<bool> day_page_holds_capture(kernel::config::AppState& state, std::string_view vault_id,
                                    std::string_view day, std::string_view id) {
  auto root = vaults::lookup_vault_path(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto bytes = kernel::fs::read_if_present_in_vault(*root, day_page(day));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const markdown::MarkdownPage page = markdown::parse::parse_page(base::utf8_lossy(*bytes));
  return anchored_block(page, id).has_value();
}

// Whether the record's pictures wait for the vault they were placed in. A
// vault no longer configured gives them up: they are placed here afresh.
Result<bool> wait_for_placed_vault(kernel::config::AppState& state, std::string_view vault_id,
                                   CaptureRecord& record) {
  if (!record.placed || record.placed->vault_id == vault_id) return false;
  auto listed = kernel::config::vaults(state);
  // An unreadable vault list is an error and not a sign that the vault is gone: giving up the
  // placement on such a failure would place the pictures a second time, in this vault.
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::string& other = record.placed->vault_id;
  if (std::any_of(listed->begin(), listed->end(),
                  [&](const kernel::config::Vault& v) { return v.id == other; })) {
    log::info(kTarget, "a shared capture waits for the vault its images landed in",
              {{"id", record.id}, {"vault_id", other}});
    return true;
  }
  log::info(kTarget, "a shared capture's vault is gone; its images land here",
            {{"id", record.id}, {"from", other}});
  // `other` refers into record.placed, so the reset must come after its last use in the log call
  // above. The failure counts go too, and every picture starts afresh here. Only the record in
  // memory changes at this point.
  record.placed.reset();
  record.decode_failures.clear();
  return false;
}

std::uint32_t saturate_u32(std::uint64_t v) {
  // 5,000,000,000 becomes 4,294,967,295, where a plain cast would wrap to 705,032,704.
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

// One drain's fixed inputs.
struct Drain {
  platform::shell::App& app;
  std::string vault_id;
  stdfs::path inbox;
  // A reference, as `seams` is: both belong to the caller of drain_share_sheet_inbox, so a Drain
  // must not outlive that call.
  const std::optional<std::string>& route_id;
  DrainMode mode;
  const DrainSeams& seams;
  // Empty when page_writes failed, with the reason kept in `no_writes`. The drain goes on all the
  // same, because judge can still set broken records aside without it.
  std::optional<PageWrites> writes;
  std::string no_writes;

  Clock::time_point now() const { return seams.now ? seams.now() : Clock::now(); }
  // In the other two modes, Activation and Route, a valid record with pictures ends as Deferred.
  bool takes_pictures() const { return mode == DrainMode::Watcher || mode == DrainMode::FollowUp; }

  std::optional<CaptureLocation> locate(bool is_route, std::string_view day,
                                        std::string_view id) const {
    if (!is_route) return std::nullopt;
    // Dereferences `writes`, so it may be called only after judge has checked it. A witness gives
    // the day but not the block, which is why the page is searched.
    return find_filed_capture(*writes->state, vault_id, day, id);
  }

  std::string today_or(const std::optional<std::string>& captured_at) const {
    return device_capture_day(app, captured_at, now());
  }

  // Judges one record whose file was there a moment ago.
  Verdict judge(const Staged& staged) {
    // The order of the steps matters. The record and its files are checked first, which needs no
    // vault; then the witness and the page's anchor are asked; only then are pictures placed and
    // the page written. Placing pictures earlier would copy them for a capture that is already
    // filed.
    auto read = read_record_file(staged.path);
    if (auto* v = std::get_if<Verdict>(&read)) return std::move(*v);
    auto parsed = features::capture::read_capture_record(std::get<std::string>(read));
    if (!parsed) return verdict(Kind::Unreadable);
    CaptureRecord record = std::move(*parsed);
    // The id names the record's file, its folder and its anchor: it must do
    // all three, or the drain would act on entries it does not own.
    if (!features::capture::capture_anchor(record.id) || !is_record_id(staged.stem) ||
        staged.stem != record.id) {
      return verdict(Kind::Unreadable);
    }

    // Filled in the order of record.attachments, so that an index means the same picture here, in
    // record.placed and in the list place_shared_pictures returns.
    std::vector<stdfs::path> pictures;
    if (record.attachments.empty()) {
      if (record.placed && !placed_assets_are_embeddable(record.placed->assets, 0)) {
        return verdict(Kind::Unreadable);
      }
      // Asked before fileable_text because the two answers lead apart: this one deletes the
      // record, the next sets it aside.
      if (has_nothing_to_file(record)) return verdict(Kind::NothingLeft);
      if (!features::capture::fileable_text(record)) return verdict(Kind::Unreadable);
    } else if (record.attachments.size() > kMaxAttachments) {
      return verdict(Kind::Unreadable);
    } else {
      struct stat st {};
      const stdfs::path folder = inbox / record.id;
      if (::lstat(folder.c_str(), &st) != 0) {
        // Only absence condemns the record. Another errno, such as EACCES, is a failure that
        // leaves it in place for the next drain.
        return errno == ENOENT ? verdict(Kind::Unreadable) : failed(io_errno(errno));
      }
      if (!S_ISDIR(st.st_mode)) return verdict(Kind::Unreadable);
      for (const auto& attachment : record.attachments) {
        if (!is_staged_picture_file(attachment.file, record.id)) return verdict(Kind::Unreadable);
        // The attachment's name already includes the folder, so it is joined to the inbox:
        // "a1/0.png" gives "<inbox>/a1/0.png".
        const stdfs::path picture = inbox / attachment.file;
        if (::lstat(picture.c_str(), &st) != 0) {
          return errno == ENOENT ? verdict(Kind::Unreadable) : failed(io_errno(errno));
        }
        // Only a regular file is read later; anything else would never file.
        if (!S_ISREG(st.st_mode)) return verdict(Kind::Unreadable);
        pictures.push_back(picture);
      }
      if (record.placed && !placed_assets_are_embeddable(record.placed->assets, pictures.size())) {
        return verdict(Kind::Unreadable);
      }
      // Placed after the checks, so that a broken record is set aside in every mode. A picture
      // record that is already filed is deferred here as well, since the witness is asked further
      // down.
      if (!takes_pictures()) return verdict(Kind::Deferred);
    }

    if (!writes) return failed(CommandError::io(IoError(IoErrorKind::Other, no_writes)));
    if (!writes->cache) {
      return failed(
          CommandError::io(IoError(IoErrorKind::Other, "the cache store is not registered")));
    }
    // Picked once and used for the anchor search, the page and the witness row, which must all
    // name the same day.
    const std::string day = today_or(record.captured_at);
    const bool is_route = route_id && *route_id == record.id;

    // The witness outranks the page: a capture the user has since removed from the journal is
    // still witnessed, and so is not filed again.
    auto witnessed = writes->cache->capture_witness_day(vault_id, record.id);
    if (!witnessed) return failed(std::move(witnessed.error()));
    if (*witnessed) {
      Verdict v = verdict(Kind::AlreadyWitnessed);
      // Looks on the witnessed day, which can differ from `day` when the device's offset has
      // changed since the filing.
      v.route = locate(is_route, **witnessed, record.id);
      return v;
    }

    auto on_page = day_page_holds_capture(*writes->state, vault_id, day, record.id);
    if (!on_page) return failed(std::move(on_page.error()));
    if (*on_page) {
      // Adds the witness row the earlier filing lacks before apply deletes the record. If this
      // fails the record stays, and the next drain arrives here again.
      if (auto w = writes->cache->record_capture_witness(vault_id, record.id, day); !w) {
        return failed(std::move(w.error()));
      }
      Verdict v = verdict(Kind::AlreadyOnPage);
      // The drain that wrote the page may have ended before reporting it, so page and pictures are
      // reported now and the change still gets announced.
      v.page = day_page(day);
      v.assets = placed_assets_in_vault(record, vault_id);
      v.route = locate(is_route, day, record.id);
      return v;
    }

    auto waiting = wait_for_placed_vault(*writes->state, vault_id, record);
    if (!waiting) return failed(std::move(waiting.error()));
    if (*waiting) return verdict(Kind::Waiting);

    // With `now_ms` empty, picture attempts run on the wall clock even when `seams.now` is set.
    const Intake intake{
        .state = *writes->state, .exhaustion = &writes->exhaustion, .now_ms = {}, .store = {}};
    auto placed = place_shared_pictures(intake, vault_id, inbox, staged.path, record, pictures);
    if (!placed) return failed(std::move(placed.error()));
    std::uint64_t skipped = 0;
    std::vector<std::string> assets;
    // A missing or null entry is a skipped picture: three pictures answered with a path, none and
    // a path leave two assets and skipped = 1. The assets keep the pictures' order.
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      if (i < placed->size() && (*placed)[i]) {
        assets.push_back(*(*placed)[i]);
      } else {
        ++skipped;
      }
    }

    // Only whether anything can be composed counts here. When every picture was refused and no
    // text is left, the record is deleted without a page being touched, and the refused pictures
    // show up in `skipped`.
    if (!features::capture::compose_capture(record, features::capture::PageStyle{}, assets)) {
      log::info(kTarget, "a shared capture had nothing left to file",
                {{"id", record.id}, {"skipped", skipped}});
      Verdict v = verdict(Kind::NothingLeft);
      v.skipped = skipped;
      return v;
    }

    // On a refusal, such as a page changed since it was read, the record stays. Pictures already
    // stored are listed in its `placed`, where the next attempt finds them.
    auto filed = file_into_journal_day(*writes, vault_id, day, record, assets, seams);
    if (!filed) return failed(std::move(filed.error()));
    // The page holds the capture now; without its witness row a later
    // drain finds the anchor instead.
    if (auto w = writes->cache->record_capture_witness(vault_id, record.id, day); !w) {
      return failed(std::move(w.error()));
    }
    Verdict v = verdict(Kind::Filed);
    v.page = filed->first;
    v.assets = std::move(assets);
    v.skipped = skipped;
    // The filing answers the block's index itself, so the page need not be searched as in
    // `locate`.
    if (is_route) v.route = CaptureLocation{day, filed->second};
    return v;
  }

  // The verdict's effects on the inbox.
  void apply(const Staged& staged, const Verdict& v) const {
    switch (v.kind) {
      case Kind::Filed:
      case Kind::AlreadyWitnessed:
      case Kind::AlreadyOnPage:
      case Kind::NothingLeft: {
        // The record goes before its folder. Stopped between the two, the drain leaves an
        // unclaimed folder, which the orphan sweep removes later. The other way round, the record
        // would name pictures that are gone, and judge would set it aside as unreadable.
        if (::unlink(staged.path.c_str()) != 0) {
          log::warn(kTarget, "could not remove a filed capture",
                    {{"error", IoError::from_errno(errno).text()}, {"path", text_of(staged.path)}});
          return;
        }
        if (!staged.folder) return;
        const int e = kernel::fs::remove_entry_nofollow_at(AT_FDCWD, staged.folder->c_str());
        // ENOENT is ordinary: `folder` is set for every record whose stem is a valid id, also for
        // those that never had pictures.
        if (e != 0 && e != ENOENT) {
          log::warn(kTarget, "a filed capture's images stay in the inbox",
                    {{"error", IoError::from_errno(e).text()}, {"dir", text_of(*staged.folder)}});
        }
        return;
      }
      case Kind::Unreadable: {
        auto moved = quarantine_unreadable(staged.path);
        if (moved) {
          log::warn(kTarget, "an unreadable capture record was quarantined rather than filed",
                    {{"path", text_of(staged.path)}, {"quarantined", text_of(*moved)}});
        } else {
          log::warn(kTarget, "could not quarantine an unreadable capture record",
                    {{"error", IoError::from_errno(moved.error()).text()},
                     {"path", text_of(staged.path)}});
        }
        // Reached even when the record itself could not be moved. The lstat keeps a record without
        // a folder from logging a failed quarantine.
        struct stat st {};
        if (!staged.folder || ::lstat(staged.folder->c_str(), &st) != 0) return;
        if (auto folder = quarantine_unreadable(*staged.folder); !folder) {
          log::warn(kTarget, "could not quarantine a capture's images",
                    {{"error", IoError::from_errno(folder.error()).text()},
                     {"dir", text_of(*staged.folder)}});
        }
        return;
      }
      case Kind::Failed:
        log::warn(kTarget, "a staged capture was left in the inbox",
                  {{"error", v.error ? v.error->message() : std::string()},
                   {"path", text_of(staged.path)}});
        return;
      case Kind::Deferred:
      // Neither is logged here: wait_for_placed_vault has already logged a wait, and deferrals are
      // counted in the outcome.
      case Kind::Waiting: return;
    }
  }
};

// Moves the page, assets and route out of the verdict, so it must be the last step to use it.
void count(DrainOutcome& out, Verdict& v) {
  switch (v.kind) {
    case Kind::Filed:
      ++out.filed;
      out.skipped += v.skipped;
      break;
    case Kind::AlreadyOnPage: ++out.refiled; break;
    case Kind::NothingLeft: out.skipped += v.skipped; break;
    case Kind::Deferred: ++out.deferred; break;
    // Witnessed, waiting, unreadable and failed records have no counter. A witnessed one may still
    // supply the route target below.
    default: break;
  }
  if (v.page) out.filed_pages.push_back(std::move(*v.page));
  for (auto& a : v.assets) out.asset_paths.push_back(std::move(a));
  if (v.route && !out.route_target) out.route_target = std::move(v.route);
}

// The record files of the listing, in byte order of their names.
std::vector<std::string> record_names(DIR* dir) {
  std::vector<std::string> names;
  while (const dirent* ent = ::readdir(dir)) {
    const EntryName split = split_entry_name(ent->d_name);
    // The match is exact: "a.JSON" is passed over, and so is a set-aside "a.json.unreadable",
    // whose extension is "unreadable". A folder named "a.json" is listed, and judge finds it
    // unreadable.
    if (split.extension == "json") names.emplace_back(ent->d_name);
  }
  // readdir gives no fixed order; sorting makes the order of filing repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string device_capture_day(platform::shell::App& app,
                               const std::optional<std::string>& captured_at,
                               std::chrono::system_clock::time_point now) {
  std::optional<std::int32_t> offset;
  // Without a registered device offset the day is picked with none, which capture_day accepts.
  if (auto device = app.states().try_get<kernel::device_offset::DeviceOffset>()) {
    offset = device->current();
  }
  return features::capture::capture_day(captured_at, now, offset);
}

EntryName split_entry_name(std::string_view name) {
  // Without this case the last dot, at index 1, would split ".." into "." and an empty extension.
  if (name == "..") return {std::string(name), std::nullopt};
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a name and not an extension. A trailing one does split: "a." is "a" with
  // an empty extension, which is not the same as none.
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

bool is_record_id(std::string_view text) {
  // With neither "." nor "/" allowed, an id joined to the inbox path always names an entry
  // directly inside it.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
}

DrainOutcome drain_share_sheet_inbox(platform::shell::App& app, std::string_view vault_id,
                                     const stdfs::path& inbox,
                                     const std::optional<std::string>& route_id, DrainMode mode,
                                     const DrainSeams& seams) {
  DrainOutcome out;
  DIR* dir = ::opendir(inbox.c_str());
  if (dir == nullptr) {
    // Saved at once, because building the log fields may change errno.
    const int e = errno;
    const log::Fields fields = {{"error", IoError::from_errno(e).text()},
                                {"inbox", text_of(inbox)}};
    if (e == ENOENT) {
      log::debug(kTarget, "no share-sheet inbox to drain", fields);
    } else {
      log::info(kTarget, "no share-sheet inbox to drain", fields);
    }
    return out;
  }
  // The whole list is read before any record is handled, since handling one renames or deletes
  // entries of this folder. No lock is held yet, so a listed name may be gone by its turn.
  const std::vector<std::string> names = record_names(dir);
  ::closedir(dir);

  Drain drain{app, std::string(vault_id), inbox, route_id, mode, seams, std::nullopt, {}};
  if (auto writes = page_writes(app)) {
    drain.writes = std::move(*writes);
  } else {
    drain.no_writes = writes.error();
  }
  const std::shared_ptr<std::mutex> lock = inbox_lock(inbox);

  for (const std::string& name : names) {
    std::unique_lock<std::mutex> held(*lock, std::defer_lock);
    if (mode == DrainMode::Activation) {
      // Activation does not wait behind another drain. One held lock ends its whole pass, not just
      // this record, and `busy` tells the caller that records may remain.
      if (!held.try_lock()) {
        out.busy = true;
        break;
      }
    } else {
      // Held for this record only: `held` is released at the end of each turn, which lets other
      // drains in between two records.
      held.lock();
    }
    if (mode == DrainMode::FollowUp) {
      std::optional<std::string> active;
      if (auto state = app.states().try_get<vaults::ActiveVaultState>()) {
        if (auto guard = state->lock()) active = **guard;
      }
      // Checked under the lock and before every record, because the user may switch vaults during
      // the wait. When the active vault can't be read, `active` is empty and the loop ends too.
      if (active != vault_id) {
        log::info(kTarget, "shared images wait: another vault opened while they were drained");
        break;
      }
    }
    Staged staged{inbox / name, std::nullopt, split_entry_name(name).stem};
    struct stat st {};
    // Gone since the listing: another drain has just taken it.
    if (::lstat(staged.path.c_str(), &st) != 0) continue;
    if (is_record_id(staged.stem)) staged.folder = inbox / staged.stem;

    // Judging and applying share one hold of the lock, so no other drain of this inbox can meet
    // the record between its filing and its deletion.
    Verdict v = drain.judge(staged);
    drain.apply(staged, v);
    count(out, v);
  }

  // Also runs when a follow-up stopped early, and without the inbox lock, which ended with the
  // loop.
  if (mode == DrainMode::Watcher || mode == DrainMode::FollowUp) sweep_orphans(inbox, drain.now());

  if (!names.empty()) {
    log::info(kTarget, "drained the share-sheet inbox",
              {{"staged", static_cast<std::uint64_t>(names.size())},
               {"filed", out.filed},
               {"skipped", out.skipped},
               {"deferred", out.deferred},
               {"busy", out.busy},
               {"inbox", text_of(inbox)}});
  } else {
    log::debug(kTarget, "drained the share-sheet inbox",
               {{"staged", std::uint64_t{0}}, {"filed", out.filed}, {"inbox", text_of(inbox)}});
  }

  // Records found already witnessed change no page, so a drain that met only those announces
  // nothing and asks for no sync round.
  if (out.filed + out.refiled > 0) {
    kernel::vault_change::Paths paths;
    paths.markdown = out.filed_pages;
    // unique drops only neighbours, hence the sort. Two captures filed on one day name the same
    // page twice; the copy is cleaned, while out.filed_pages keeps its order and duplicates.
    std::sort(paths.markdown.begin(), paths.markdown.end());
    paths.markdown.erase(std::unique(paths.markdown.begin(), paths.markdown.end()),
                         paths.markdown.end());
    paths.assets = out.asset_paths;
    kernel::vault_change::emit_vault_changed(app, vault_id, std::move(paths));
    if (auto scheduler = app.states().try_get<sync::scheduler::Scheduler>()) {
      scheduler->request_round(vault_id);
    }
  }
  // Skipped pictures alone are worth showing the user; a capture merely found on its page again is
  // not counted here.
  if (out.filed + out.skipped > 0) {
    activity::begin(activity::ActivitySource::Capture,
                    activity::label::Capture{saturate_u32(out.filed), saturate_u32(out.skipped)},
                    activity::notifier(app));
  }
  return out;
}

}  // namespace nolvi::features::files::capture::drain
