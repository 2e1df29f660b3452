/*
 * Turns the staged pictures of a shared capture into vault assets, or links them into a quarantine
 * folder in the inbox when they are refused. The placing loop writes a guard entry to the
 * capture's record before it tries a picture and the result after, so a run cut short resumes from
 * the record. A picture whose tries keep ending without an answer is finally set aside so that the
 * rest can file. Staged files, attachments, assets and failure entries are matched by index, so
 * the staged order must stay the same between runs.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

#include "client/base/log.hpp"
#include "client/features/files/capture/capture.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/capture/clock.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "markdown/image_type.hpp"

namespace nolvi::features::files::capture {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::capture::drain";

CommandError io_errno(int e) { return CommandError::io(IoError::from_errno(e)); }

template <class T>
T saturating_inc(T v) {
  return v == std::numeric_limits<T>::max() ? v : v + 1;
}

// Gives 0 when the clock has stepped back, where plain unsigned subtraction would wrap to a huge
// span.
std::uint64_t since(std::uint64_t later, std::uint64_t earlier) {
  return later > earlier ? later - earlier : 0;
}

// One attempt: a vault path when placed, a reason when refused.
struct Attempt {
  std::optional<std::string> placed;
  std::string reason;
};

void set_latch(const Intake& intake, std::string_view vault_id, bool full) {
  if (intake.exhaustion != nullptr) intake.exhaustion->set_disk_full(vault_id, full);
}

// Has three outcomes: an error means no verdict and the picture stays pending, an Attempt without
// a path is a final refusal, and one with a path was stored.
Result<Attempt> attempt(const Intake& intake, std::string_view vault_id, const stdfs::path& root,
                        const paste::PastePolicy& policy, const stdfs::path& staged,
                        const std::optional<std::string>& name) {
  // The extra byte tells a file at the ceiling from one over it: with a ceiling of 10, 10 bytes
  // pass and 11 are refused.
  auto bytes = kernel::fs::read_regular_at_most(staged, policy.input_ceiling + 1);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() > policy.input_ceiling) return Attempt{{}, "over the intake cap"};
  if (is_heif(*bytes)) {
    stdfs::path sibling = staged;
    // For a staged "a.heic" this names "a.transcoded.jpg" beside it. A sibling that does not exist
    // is fine; another unlink failure is an error, so the picture is not refused yet.
    sibling.replace_extension("transcoded.jpg");
    if (::unlink(sibling.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(io_errno(errno));
    }
    return Attempt{{}, "not a picture iOS can transcode"};
  }
  const auto mime = accepted_image_mime(*bytes);
  const auto extension = mime ? paste::extension_for_mime(*mime) : std::nullopt;
  if (!extension) {
    set_latch(intake, vault_id, false);
    return Attempt{{}, "not an image type Nolvi stores"};
  }
  auto prepared = paste::prepare_image(std::move(*bytes), *extension, policy);
  if (!prepared) {
    set_latch(intake, vault_id, false);
    return Attempt{{}, prepared.error().message()};
  }
  const std::string stem = paste::asset_stem(name);
  auto stored = intake.store ? intake.store(root, std::move(*prepared), stem)
                             : paste::store_asset(root, std::move(*prepared), stem);
  if (!stored) {
    if (kernel::exhaustion::is_disk_full(stored.error())) set_latch(intake, vault_id, true);
    return std::unexpected(std::move(stored.error()));
  }
  set_latch(intake, vault_id, false);
  // Checked after storing because the path tested is the one the store returned.
  if (!drain::is_embeddable_asset_path(stored->asset.rel)) {
    return Attempt{{}, "its copy's name splits an embed"};
  }
  return Attempt{std::move(stored->asset.rel), {}};
}

}  // namespace

std::optional<std::string_view> accepted_image_mime(std::span<const std::uint8_t> bytes) {
  return markdown::files::sniff_image_mime(std::as_bytes(bytes));
}

// Looks for "ftyp" at byte 4 and the major brand at byte 8, hence the 12-byte minimum. Compatible
// brands further on are not read.
bool is_heif(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12) return false;
  const std::string_view b(reinterpret_cast<const char*>(bytes.data()), 12);
  if (b.substr(4, 4) != "ftyp") return false;
  const std::string_view brand = b.substr(8, 4);
  for (std::string_view heif : {"heic", "heix", "heim", "heis", "mif1", "msf1", "heif"}) {
    if (brand == heif) return true;
  }
  return false;
}

// Accepts a file directly under assets/ whose name has no double brackets or control characters:
// "assets/a.png" passes, "assets/x/a.png" and "assets/a]].png" do not.
bool drain::is_embeddable_asset_path(std::string_view rel) {
  constexpr std::string_view prefix = "assets/";
  if (!rel.starts_with(prefix)) return false;
  const std::string_view name = rel.substr(prefix.size());
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  if (name.find("[[") != std::string_view::npos || name.find("]]") != std::string_view::npos) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F, written as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < name.size()) {
      const auto n = static_cast<unsigned char>(name[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return false;
    }
  }
  return true;
}

// An empty entry is a settled refusal unless a failure entry remains for that index. A stored path
// counts only while something exists there, so a deleted asset makes its picture pending again.
bool drain::picture_settled(const stdfs::path& vault_root, const Assets& assets,
                            const std::map<std::uint64_t, DecodeFailures>& decode_failures,
                            std::size_t index) {
  if (index >= assets.size()) return false;
  const auto& entry = assets[index];
  if (!entry) return !decode_failures.contains(index);
  auto resolved = kernel::fs::resolve_vault_path(vault_root, *entry);
  if (!resolved) return false;
  struct stat st {};
  return ::lstat(resolved->c_str(), &st) == 0;
}

Result<void> drain::quarantine_picture(const stdfs::path& inbox, std::string_view id,
                                       const stdfs::path& staged) {
  const stdfs::path folder = inbox / (std::string(id) + ".unreadable");
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_errno(ec.value()));
  const stdfs::path link = folder / staged.filename();
  // A hard link keeps the bytes reachable after the staged name is removed, and needs both on one
  // filesystem. Accepting EEXIST lets an interrupted run repeat this step.
  if (::link(staged.c_str(), link.c_str()) != 0 && errno != EEXIST) {
    return std::unexpected(io_errno(errno));
  }
  return {};
}

Result<void> drain::rewrite_record(const stdfs::path& record_path, const CaptureRecord& record) {
  std::string json;
  json.reserve(128);
  auto written = features::capture::write_capture_record(record, json);
  if (!written) {
    return std::unexpected(CommandError::io(IoError(IoErrorKind::Other, written.error())));
  }
  return kernel::fs::write_atomic(record_path, json, false);
}

Result<Assets> drain::place_shared_pictures(const Intake& intake, std::string_view vault_id,
                                            const stdfs::path& inbox,
                                            const stdfs::path& record_path, CaptureRecord& record,
                                            const std::vector<stdfs::path>& staged) {
  features::capture::Placed working =
      record.placed ? *record.placed : features::capture::Placed{std::string(vault_id), {}};

  auto looked_up = vaults::lookup_vault_path(intake.state, vault_id);
  if (!looked_up) return std::unexpected(std::move(looked_up.error()));

  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (!picture_settled(*looked_up, working.assets, record.decode_failures, i)) {
      pending.push_back(i);
    }
  }
  if (pending.empty()) {
    record.placed = working;
    return working.assets;
  }

  auto policy = paste::PastePolicy::load(intake.state, false);
  if (!policy) return std::unexpected(std::move(policy.error()));

  const auto clock = [&]() -> std::uint64_t {
    if (intake.now_ms) return intake.now_ms();
    return static_cast<std::uint64_t>(kernel::capture::now_ms());
  };

  for (const std::size_t i : pending) {
    const std::uint64_t now = clock();
    const auto found = record.decode_failures.find(i);
    const std::optional<DecodeFailures> old =
        found == record.decode_failures.end() ? std::nullopt : std::optional(found->second);
    // A first try starts with last_ms at 0, so the gap test below normally counts it.
    DecodeFailures guard{
        .tries = old ? old->tries : 0,
        .first_ms = old ? old->first_ms : now,
        .last_ms = old ? old->last_ms : 0,
        .unanswered = true,
        .deaths_past_the_bound = old ? old->deaths_past_the_bound : 0,
    };
    // Judged on the old entry alone: it was left unanswered after enough tries spread over a long
    // enough span, so a quick burst of tries does not qualify.
    if (old && old->unanswered && old->tries >= kBoundTries &&
        since(old->last_ms, old->first_ms) >= kBoundSpanMs) {
      guard.deaths_past_the_bound = saturating_inc(guard.deaths_past_the_bound);
    }
    // Tries closer together than the gap count as one, though the picture is still attempted.
    if (since(now, guard.last_ms) >= kTryGapMs) {
      guard.last_ms = now;
      guard.tries = saturating_inc(guard.tries);
    }

    std::optional<std::string> outcome;
    // The picture is no longer opened; its outcome stays empty and is recorded like a refusal.
    if (guard.deaths_past_the_bound >= kDeathLimit) {
      auto q = quarantine_picture(inbox, record.id, staged[i]);
      if (!q) return std::unexpected(std::move(q.error()));
      log::warn(kTarget,
                "a shared picture's tries kept going unanswered; it is quarantined and the rest "
                "files",
                {{"id", record.id}, {"at", static_cast<std::uint64_t>(i)}});
    } else {
      record.decode_failures[i] = guard;
      // The guard must reach disk before the attempt, or a process that dies in it would leave no
      // trace of the try.
      if (auto w = rewrite_record(record_path, record); !w) return std::unexpected(w.error());

      const std::optional<std::string> name =
          i < record.attachments.size() ? record.attachments[i].name : std::nullopt;
      auto tried = attempt(intake, vault_id, *looked_up, *policy, staged[i], name);
      if (!tried) {
        // An error returned by the attempt is an answer, so the earlier counts come back and this
        // try is not held against the picture.
        if (old) {
          record.decode_failures[i] = *old;
        } else {
          record.decode_failures.erase(i);
        }
        if (auto w = rewrite_record(record_path, record); !w) return std::unexpected(w.error());
        return std::unexpected(std::move(tried.error()));
      }
      if (!tried->placed) {
        auto q = quarantine_picture(inbox, record.id, staged[i]);
        if (!q) return std::unexpected(std::move(q.error()));
        log::warn(kTarget, "a shared image was refused and is not filed",
                  {{"id", record.id}, {"reason", tried->reason}});
      }
      outcome = std::move(tried->placed);
    }

    // The guard goes in the same rewrite that adds the outcome, since an empty outcome with a
    // guard beside it would read as unsettled.
    record.decode_failures.erase(i);
    // Indexes past the end are all pending and taken in ascending order, so this grows by one slot
    // and leaves no gap that would pass for a refusal.
    if (working.assets.size() <= i) working.assets.resize(i + 1);
    working.assets[i] = std::move(outcome);
    record.placed = working;
    // Saving after each picture means that a later failure does not make the next run store the
    // earlier ones again.
    if (auto w = rewrite_record(record_path, record); !w) return std::unexpected(w.error());
  }

  record.placed = working;
  return working.assets;
}

}  // namespace nolvi::features::files::capture
