/*
 * Takes a voice recording from the shell's commands through its phases: open reserves a staging
 * file and places the journal embed, start hands the writer to a recorder thread fed by the
 * microphone, and stop or cancel joins that thread and settles the file. The phase is read and
 * changed under the recorder lock. Stop goes through Stopping, so the join and the file work run
 * without that lock while a new open is still refused. Where the recorder lock and the file write
 * lock are held together, the recorder lock is taken first.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <type_traits>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/capture/capture.hpp"
#include "client/features/files/journal.hpp"
#include "client/features/files/read.hpp"
#include "client/features/modules/modules.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/features/voice/recorder/recorder.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "client/features/voice/voice.hpp"
#include "client/kernel/device_offset.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"
#include "client/platform/trash/trash.hpp"
#include "markdown/splice.hpp"

namespace nolvi::features::voice::recorder {

namespace stdfs = std::filesystem;
namespace args = platform::shell::args;
using history::capture::Provenance;
using history::capture::RevisionKind;
using platform::shell::Invocation;
using platform::shell::Json;

namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::voice::recorder";
constexpr std::string_view kCommandsTarget =
    "nolvi_client_lib::features::voice::recorder::commands";
constexpr std::string_view kLiveTarget = "nolvi_client_lib::features::voice::transcribe::live";
// Numbers run from 0 up to and including this one, so a stem gets 10,000 tries before reserve_name
// gives up.
constexpr std::uint64_t kMaxCollisions = 9'999;
// The length of what recording_stem makes: 6 for "voice-", 8 for the date, 1 for the hyphen, 6 for
// the time. parse_recording_name expects its separator at this index, so the two must change
// together.
constexpr std::size_t kStemChars = 21;
// 2 MiB, for the thread on which spawn_self_stop runs the whole of stop_recording.
constexpr std::size_t kSelfStopStack = 2u << 20;

std::string embed_line(std::string_view asset_path) {
  return "![[" + std::string(asset_path) + "]]";
}

// "voice-" and the UTC time of `now` as YYYYMMDD-HHMMSS.
std::string recording_stem(std::chrono::system_clock::time_point now) {
  // Whole seconds: two recordings opened within the same second share a stem and are told apart by
  // the number reserve_name adds.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions: 10:15:00 UTC on 5 March 2024
  // has 124 and 2 and gives "voice-20240305-101500".
  return fmt::format("voice-{:04}{:02}{:02}-{:02}{:02}{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

CommandError io_error(int err, std::string_view what) {
  return CommandError::io(IoError::from_errno(err, what));
}

// The staging file of a free recording name in `assets`, opened through
// the folder so that neither the folder nor the file is reached through a
// link: (asset path, staging path, file).
struct Reserved {
  std::string asset_path;
  stdfs::path staging_path;
  // Carries the lock taken with flock, which lasts until the descriptor is closed; it is moved on
  // into the writer.
  kernel::fs::UniqueFd file;
};

// Tries one number after another until neither the final name nor its staging name is taken.
// Creating the staging file is what reserves the name, so two callers can't get the same one.
Result<Reserved> reserve_name(const stdfs::path& assets, const std::string& stem) {
  kernel::fs::UniqueFd dir(::open(assets.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(io_error(errno, assets.string()));
  for (std::uint64_t n = 0; n <= kMaxCollisions; ++n) {
    const std::string name = kernel::fs::numbered_file_name(stem, n, "ogg");
    struct stat st {};
    // The link itself is looked at, not its target, so even a dangling link counts as a taken
    // name.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    const std::string staging = ".nolvi-" + name;
    kernel::fs::UniqueFd file(::openat(dir.get(), staging.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) {
      // A staging file of that name is already there, perhaps from an interrupted recording: it is
      // left alone and the next number is tried. Other errors end the search.
      if (errno == EEXIST) continue;
      return std::unexpected(io_error(errno, (assets / staging).string()));
    }
    // Held for as long as the writer keeps the file open: the recovery of
    // interrupted recordings leaves a staging file it cannot lock.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::unlinkat(dir.get(), staging.c_str(), 0);
      return std::unexpected(io_error(err, (assets / staging).string()));
    }
    // The asset path names the final file, which doesn't exist yet:
    // "assets/voice-20240305-101500.ogg" is recorded into
    // "assets/.nolvi-voice-20240305-101500.ogg" until claim_recording puts it in place.
    return Reserved{"assets/" + name, assets / staging, std::move(file)};
  }
  return std::unexpected(CommandError::invalid_path("too many recording name collisions"));
}

// Writes the whole page over the version that `baseline` stands for and returns the hash of the
// new text, which the caller passes on as the baseline for the next edit.
Result<std::string> save_journal_note(files::PageWrites& writes, std::string_view vault_id,
                                      std::string_view note_path, std::string_view text,
                                      std::string_view baseline) {
  auto target = files::save::resolve_save_target(*writes.state, vault_id, note_path, baseline);
  if (!target) return std::unexpected(std::move(target.error()));
  auto saved =
      files::save::save_and_capture(writes, vault_id, note_path, text, *target, RevisionKind::Save,
                                    Provenance::observed(), files::WriteMode::Replace);
  if (!saved) return std::unexpected(std::move(saved.error()));
  // A refusal arrives as a value, not as an error, so it has to be checked apart; callers see it
  // as a stale write.
  if (std::holds_alternative<files::save::SaveRefusal>(*saved)) {
    return std::unexpected(CommandError::stale_write(std::string(note_path)));
  }
  // Runs after the save has succeeded, so the index never gets text that was refused.
  files::reindex_after_mutation(writes, vault_id, target->vault_root, note_path, text);
  return files::content_hash(text);
}

// Panics when nothing is registered, so callers use the result without a null check; the shared
// pointer keeps the recorder alive for the length of their work.
std::shared_ptr<VoiceRecorder> recorder_of(platform::shell::App& app) {
  auto recorder = app.states().try_get<VoiceRecorder>();
  if (!recorder) base::diagnostics::panic("the voice recorder is not registered");
  return recorder;
}

void trash_staging_file(const stdfs::path& staging) { discard_unopened_staging(staging); }

// An offset beyond UTC±14:00 is no real one; it counts as the nearest.
constexpr std::int32_t kMaxOffsetMinutes = 840;

}  // namespace

// With no app, no registered DeviceOffset or no known offset the minutes stay 0, and the day is
// reckoned in UTC.
std::string today_date(platform::shell::App* app, std::chrono::system_clock::time_point now) {
  std::int32_t minutes = 0;
  if (app != nullptr) {
    if (auto device = app->states().try_get<kernel::device_offset::DeviceOffset>()) {
      minutes = device->current().value_or(0);
    }
  }
  // An offset of 900 minutes becomes 840, one of -1000 becomes -840.
  minutes = std::clamp(minutes, -kMaxOffsetMinutes, kMaxOffsetMinutes);
  return features::capture::capture_day(std::nullopt, now, minutes);
}

Json OpenedRecording::to_json() const {
  Json out = Json::object();
  out["assetPath"] = asset_path;
  out["journalRelPath"] = journal_rel_path ? Json(*journal_rel_path) : Json(nullptr);
  out["journal"] = journal ? journal->to_json() : Json(nullptr);
  return out;
}

// The path goes through resolve_vault_path before anything is created, so a refused path leaves no
// folder behind. A folder that already exists is no error.
Result<stdfs::path> ensure_assets_dir(const stdfs::path& vault_root) {
  auto assets = kernel::fs::resolve_vault_path(vault_root, "assets");
  if (!assets) return std::unexpected(std::move(assets.error()));
  std::error_code ec;
  stdfs::create_directories(*assets, ec);
  if (ec) return std::unexpected(io_error(ec.value(), assets->string()));
  return *assets;
}

// Splits a recording's name into stem and collision number: "voice-20240305-101500-2.ogg" gives
// "voice-20240305-101500" and 2. When the part after the stem isn't a number, the whole name
// without ".ogg" comes back with 0, as it does for a name without a number.
std::pair<std::string, std::uint32_t> parse_recording_name(std::string_view name) {
  if (name.ends_with(".ogg")) name.remove_suffix(4);
  if (name.size() > kStemChars && name[kStemChars] == '-') {
    std::string_view digits = name.substr(kStemChars + 1);
    // from_chars takes no plus sign, so one is removed by hand: "+2" reads as 2, while "++2" is no
    // number.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t number = 0;
    // A character boundary: the byte before is ASCII "-" at index 21, so
    // the stem ends on one.
    const bool first_is_continuation =
        (static_cast<unsigned char>(name[kStemChars]) & 0xC0) == 0x80;
    // The end must be reached and the value must fit 32 bits: "2a" stops early and 4294967296 is
    // out of range, so both leave the name whole.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (!first_is_continuation && !digits.empty() && ec == std::errc() &&
        end == digits.data() + digits.size()) {
      return {std::string(name.substr(0, kStemChars)), number};
    }
  }
  return {std::string(name), 0};
}

// Makes sure the day's note holds the embed once and returns the note's path with the resulting
// text and hash. The caller must already hold the file write lock; `held` is passed on to the
// opening of the day as proof of that.
Result<std::pair<std::string, JournalPatch>> place_recording_embed(
    files::PageWrites& writes, std::string_view vault_id, std::string_view day,
    std::string_view asset_path, const kernel::fs::FileWriteLock::Guard& held) {
  auto note_path = files::journal::open_or_create_day(writes, vault_id, day,
                                                      files::journal::Deletions::Recreate, &held);
  if (!note_path) return std::unexpected(std::move(note_path.error()));
  auto note = files::read_note(*writes.state, vault_id, *note_path);
  if (!note) return std::unexpected(std::move(note.error()));
  const std::string embed = embed_line(asset_path);
  markdown::MarkdownPage& page = note->page;
  // An embed that is already there is not added again. Nothing is written then, and the patch
  // carries the text and hash of the note as it was read.
  for (const markdown::Block& block : page.blocks) {
    if (block.content == embed) {
      return std::pair{*note_path, JournalPatch{*note_path, page.to_markdown(), note->hash}};
    }
  }
  // Taken before the splice: it is both the place of the insertion, behind the last block, and the
  // start of the range whose depths are rebuilt. In a note of 3 blocks the embed becomes block 3
  // and the range is 3 to 4.
  const std::size_t at = page.blocks.size();
  markdown::Block block;
  block.content = embed;
  std::vector<markdown::SpliceEntry> edit;
  edit.push_back({markdown::SpliceEntry::Insert{at, std::move(block)}});
  if (auto done = page.splice_lines(edit); !done) {
    return std::unexpected(CommandError::editor(markdown::splice::describe(done.error())));
  }
  page.rebuild_depths(at, page.blocks.size());
  const std::string text = page.to_markdown();
  // The hash from the read is the baseline, so a note changed since then is refused instead of
  // overwritten.
  auto hash = save_journal_note(writes, vault_id, *note_path, text, note->hash);
  if (!hash) return std::unexpected(std::move(hash.error()));
  return std::pair{*note_path, JournalPatch{*note_path, text, *hash}};
}

// Goes from Idle to Opened, with the recorder lock held from the first check to the return, so two
// opens can't both find the recorder idle. Nothing is captured yet; the reply tells the caller
// which asset path to embed and, for a journal placement, what the note now holds.
Result<OpenedRecording> open_recording(VoiceRecorder& recorder, files::PageWrites& writes,
                                       std::string_view vault_id, const stdfs::path& vault_root,
                                       const Placement& placement, const RecordingEmitter& emitter,
                                       const Clock& now) {
  auto inner = recorder.lock();
  if (!std::holds_alternative<Idle>(inner->phase)) {
    return std::unexpected(CommandError::recording_in_progress());
  }
  // The note the caret is in is a page path like any other: checked before
  // anything is recorded for it.
  if (placement.kind == Placement::Kind::Caret) {
    if (auto page = kernel::fs::resolve_vault_path(vault_root, placement.rel_path); !page) {
      return std::unexpected(std::move(page.error()));
    }
  }
  // Comes before the folder and the file are made, so a missing microphone leaves nothing behind
  // in the vault.
  if (auto probed = inner->microphone.probe(); !probed) {
    return std::unexpected(microphone_error(probed.error()));
  }
  auto assets = ensure_assets_dir(vault_root);
  if (!assets) return std::unexpected(std::move(assets.error()));
  // One moment serves for the name, the journal day and the stored opening time. The name is in
  // UTC and the day follows the device's offset, so near midnight their dates can differ.
  const auto opened_at = now();
  auto reserved = reserve_name(*assets, recording_stem(opened_at));
  if (!reserved) return std::unexpected(std::move(reserved.error()));

  OpenedRecording reply{reserved->asset_path, std::nullopt, std::nullopt};
  std::optional<std::string> journal_path;
  // Steps after the staging file exists: a failure sends it to the trash.
  auto writer = [&]() -> Result<OggOpusWriter> {
    auto made = OggOpusWriter::create(std::move(reserved->file), inner->size_limit_bytes);
    if (!made) return made;
    // The embed comes after the writer because it is the last step that can fail: no error path
    // has to take it out of the note again.
    if (placement.kind == Placement::Kind::Journal) {
      const std::string day = today_date(writes.app, opened_at);
      // Released when this block ends, before a failure sends the staging file to the trash.
      auto held = writes.lock->lock();
      if (!held) return std::unexpected(std::move(held.error()));
      auto placed = place_recording_embed(writes, vault_id, day, reply.asset_path, held->second);
      if (!placed) return std::unexpected(std::move(placed.error()));
      journal_path = placed->first;
      reply.journal_rel_path = placed->first;
      reply.journal = std::move(placed->second);
    }
    return made;
  }();
  // By now the lambda has returned and its writer is destroyed, so the file isn't moved away under
  // an open writer.
  if (!writer) {
    trash_staging_file(reserved->staging_path);
    return std::unexpected(std::move(writer.error()));
  }

  // Counted up at opening, not at starting. The recorder thread is given this number, and a stop
  // that brings an older one changes nothing.
  ++inner->generation;
  // The note path is filled for both placements, but the journal path for a journal placement
  // alone; stop_recording relies on this to tell whether the embed is its own to rewrite.
  RecordingFile file{
      reply.asset_path, reserved->staging_path,
      RecordingOrigin{std::string(vault_id), vault_root,
                      journal_path ? *journal_path : placement.rel_path, journal_path},
      opened_at};
  inner->phase = Opened{std::move(file), std::move(*writer)};
  emitter(snapshot_of(inner->phase), std::nullopt);
  return reply;
}

namespace {

// The opened recording's key, peeked at before the live set-up.
struct OpenedKey {
  std::string vault_id;
  std::string asset_path;
  std::string note_path;
};

// The key of the recording the recorder holds in any phase but Idle.
std::optional<OpenedKey> peek_recording(VoiceRecorder& recorder) {
  // The key is made of copies, so it stays valid after the lock is released, though the phase may
  // have moved on by the time it is used.
  auto inner = recorder.lock();
  return std::visit(
      [](const auto& phase) -> std::optional<OpenedKey> {
        // Opened, Recording and Stopping all have a `file`, so one branch serves them; a new phase
        // without that member won't compile here.
        if constexpr (std::is_same_v<std::decay_t<decltype(phase)>, Idle>) {
          return std::nullopt;
        } else {
          return OpenedKey{phase.file.origin.vault_id, phase.file.asset_path,
                           phase.file.origin.note_path};
        }
      },
      inner->phase);
}

// Limited to Opened, the one phase a start accepts, so no live transcription is set up for a
// recording that is already running.
std::optional<OpenedKey> peek_opened(VoiceRecorder& recorder) {
  auto inner = recorder.lock();
  if (const auto* opened = std::get_if<Opened>(&inner->phase)) {
    return OpenedKey{opened->file.origin.vault_id, opened->file.asset_path,
                     opened->file.origin.note_path};
  }
  return std::nullopt;
}

// The start under the recorder lock, handing the live transcription (if
// one was set up) to the recorder thread.
Result<void> start_locked(VoiceRecorder& recorder, const RecordingEmitter& emitter,
                          const CompletionHook& completion,
                          std::shared_ptr<transcribe::live::LiveHandoff> live) {
  auto inner = recorder.lock();
  // Checked again here because the phase may have changed since peek_opened let go of the lock.
  if (std::holds_alternative<Recording>(inner->phase)) {
    return std::unexpected(CommandError::recording_in_progress());
  }
  if (!std::holds_alternative<Opened>(inner->phase)) {
    return std::unexpected(CommandError::no_recording());
  }
  auto [control, receiver] = control_channel();
  // Opened while the phase is still Opened: if the device fails, the recording keeps its file and
  // writer and the start can be tried again. Samples that arrive before the thread runs wait in
  // the channel.
  if (auto opened = inner->microphone.open(SampleSink(control), FaultHook(control)); !opened) {
    return std::unexpected(microphone_error(opened.error()));
  }
  Opened opened = std::move(std::get<Opened>(inner->phase));
  // The contents have just been moved out, so the phase must not stay Opened; Idle is also what
  // remains if the thread can't be started.
  inner->phase = Idle{};
  // Shared between the thread and the Recording phase, so it lives until both have let go of it.
  auto meter = std::make_shared<LevelMeter>();
  const std::string asset_path = opened.file.asset_path;
  auto thread =
      spawn_recorder_thread({std::move(receiver), std::move(opened.writer), asset_path, meter,
                             emitter, completion, inner->generation, std::move(live)});
  if (!thread) {
    // The staging file keeps its headers and the embed stays: the recovery
    // of interrupted recordings finds them.
    inner->microphone.close();
    emitter(RecorderSnapshot{}, std::nullopt);
    return std::unexpected(io_error(thread.error().value(), "starting the recorder thread"));
  }
  // Keeps a sender of its own, through which stop and cancel send Finish even after the microphone
  // and its senders are gone.
  inner->phase = Recording{std::move(control), std::move(opened.file), meter, std::move(*thread)};
  emitter(snapshot_of(inner->phase), std::nullopt);
  return {};
}

}  // namespace

// Sets up the live transcription first, without the recorder lock, then starts under it. A
// recording that was not in the Opened phase has no key; start_locked then decides which error to
// return.
Result<void> start_recording(platform::shell::App& app) {
  auto recorder = recorder_of(app);
  const std::optional<OpenedKey> key = peek_opened(*recorder);
  std::shared_ptr<transcribe::live::LiveHandoff> live;
  if (key) {
    std::optional<std::string> note;
    // An empty path means that no note is known and is passed on as none.
    if (!key->note_path.empty()) note = key->note_path;
    live = transcribe::live::set_up_live(app, key->vault_id, key->asset_path, std::move(note));
  }
  const RecordingEmitter emitter = recording_emitter(app);
  // Holds the app by reference, so the app must outlive the recorder thread. The generation ties
  // the stop to the recording that ended.
  const CompletionHook completion = [&app](std::uint64_t generation) {
    spawn_self_stop(app, generation);
  };
  Result<void> started = start_locked(*recorder, emitter, completion, std::move(live));
  // A live transcription started for a recording that did not start (or
  // another start's) is stopped.
  if (!started && key) {
    transcribe::live::stop_live_transcription(app, key->vault_id, key->asset_path);
  }
  return started;
}

// Changes the line that embeds `asset_path`: a text replaces it, none takes it out. The result has
// three forms: an error, an empty value when there was no line to change, or the patch of the
// written note.
Result<std::optional<JournalPatch>> rewrite_note_embed(files::PageWrites& writes,
                                                       std::string_view vault_id,
                                                       std::string_view note_path,
                                                       std::string_view asset_path,
                                                       std::optional<std::string> replacement) {
  auto rewrite =
      inbox::rewrite_embed_line(*writes.state, vault_id, note_path, asset_path, replacement);
  if (!rewrite) return std::unexpected(std::move(rewrite.error()));
  if (!*rewrite) return std::optional<JournalPatch>();
  // The baseline comes from the read that produced the new text, so an edit made in between isn't
  // overwritten.
  auto hash = files::write_page_locked(writes, vault_id, note_path, (*rewrite)->text,
                                       (*rewrite)->baseline, RevisionKind::Save,
                                       Provenance::observed(), files::WriteMode::Replace);
  if (!hash) return std::unexpected(std::move(hash.error()));
  return std::optional<JournalPatch>(
      JournalPatch{std::string(note_path), std::move((*rewrite)->text), *hash});
}

namespace {

// The claim: the audio goes into the vault, or a file without audio to the
// trash, under `FileWriteLock`.
Result<RecordingOutcome> claim_recording(files::PageWrites& writes, const RecordingFile& file,
                                         const std::optional<WriterOutcome>& audio) {
  // Held for this call alone. It is released before stop_recording goes on to rewrite the embed.
  auto held = writes.lock->lock();
  if (!held) return std::unexpected(std::move(held.error()));
  // Starts as HeadersOnly with a duration of 0, which is what stands when a recording was opened
  // but not started, or ended without a sample.
  RecordingOutcome out{
      file.origin.vault_id, file.asset_path, file.asset_path, RecordingOutcomeKind::HeadersOnly, 0,
      std::nullopt};
  if (audio && audio->samples > 0) {
    auto placed = inbox::place_audio(file.origin.vault_root, file.staging_path, file.asset_path);
    if (!placed) return std::unexpected(std::move(placed.error()));
    // The final path can differ from the one chosen at opening; opened_path keeps the old one, by
    // which the embed and the live job are found.
    out.asset_path = std::move(*placed);
    // A recording with samples is kept in the vault either way; the status decides whether it
    // counts as one with sound, and so whether it may be transcribed.
    out.outcome = audio->status == WriterStatus::Sound ? RecordingOutcomeKind::Claimed
                                                       : RecordingOutcomeKind::NoSound;
    // 48 samples make a millisecond at 48,000 per second, and a started one counts in full: 48
    // samples give 95 / 48 = 1, 49 give 96 / 48 = 2.
    out.duration_ms = (audio->samples + 47) / 48;
    return out;
  }
  auto trashed = platform::trash::move_to_trash(file.staging_path);
  if (!trashed) return std::unexpected(std::move(trashed.error()));
  return out;
}

}  // namespace

// Ends the recording, claims its file, hands it to transcription, updates the journal embed and
// goes back to Idle. Without a generation the call is the user's, and having nothing to stop is an
// error. With one it is a recording's own stop, and an empty result means that the recording was
// already dealt with. A file that can't be claimed is no error but an outcome of Failed.
Result<std::optional<RecordingOutcome>> stop_recording(platform::shell::App& app,
                                                       std::optional<std::uint64_t> generation) {
  auto recorder = recorder_of(app);
  const bool held_access = recorder->access().hold();
  // Gives the hold back on every way out, early returns included, and only if it was obtained.
  // Declared after `recorder`, it is destroyed before it.
  struct EndHold {
    VoiceRecorder& r;
    bool held;
    ~EndHold() {
      if (held) r.access().end_hold();
    }
  } end_hold{*recorder, held_access};
  const RecordingEmitter emitter = recording_emitter(app);

  RecordingFile file;
  std::optional<RecorderThread> thread;
  {
    auto inner = recorder->lock();
    // A newer recording has been opened since: a late stop of an earlier one must not end it.
    if (generation && *generation != inner->generation) return std::nullopt;
    if (auto* opened = std::get_if<Opened>(&inner->phase)) {
      file = std::move(opened->file);
    } else if (auto* recording = std::get_if<Recording>(&inner->phase)) {
      file = std::move(recording->file);
      // Closed before Finish is sent. The queue keeps its order, so samples already sent are
      // received ahead of Finish. The result of the send is ignored because the thread may have
      // ended by itself.
      inner->microphone.close();
      (void)recording->control.send({RecorderMessage::Kind::Finish, {}});
      // Moved out so that the join can wait until the lock is released; state requests are
      // answered in the meantime.
      thread = std::move(recording->thread);
    } else {
      // Idle or Stopping: another stop or a cancel came first. A self-stop has nothing left to do,
      // while the user is told so.
      if (generation) return std::nullopt;
      return std::unexpected(CommandError::no_recording());
    }
    // Dropping the phase drops the writer of an opened recording, the
    // control sender and the meter share of a running one.
    inner->phase = Stopping{file};
    emitter(snapshot_of(inner->phase), std::nullopt);
  }

  // Stays empty for a recording that was opened but not started; claim_recording treats that like
  // one with no samples.
  std::optional<WriterOutcome> audio;
  std::optional<CommandError> failure;
  if (thread) {
    audio = thread->join();
    if (audio->status == WriterStatus::Failed) {
      failure = audio->error
                    ? *audio->error
                    : CommandError::io(IoError(IoErrorKind::Other, "the recorder thread panicked"));
    }
  }
  auto writes = files::page_writes(app);
  // Prepared as Failed under the name given at opening, and replaced once the claim succeeds.
  // Whatever goes wrong before that, there is an outcome to report.
  RecordingOutcome outcome{
      file.origin.vault_id, file.asset_path, file.asset_path, RecordingOutcomeKind::Failed, 0,
      std::nullopt};
  // After a failed writer the claim is skipped, so the staging file stays where it is.
  if (!failure) {
    if (!writes) {
      failure = CommandError::io(IoError(IoErrorKind::Other, writes.error()));
    } else if (auto claimed = claim_recording(*writes, file, audio); !claimed) {
      failure = std::move(claimed.error());
    } else {
      outcome = std::move(*claimed);
    }
  }
  if (failure) {
    log::warn(kTarget, "a recording could not be claimed; recovery keeps it",
              {{"error", failure->message()}});
  }

  // A claimed recording with sound goes to transcription when that is
  // wanted: to the live transcription already hearing it, else the queue.
  auto runner = app.states().try_get<transcribe::runner::Transcriber>();
  bool wanted = false;
  // NoSound, HeadersOnly and Failed recordings are not transcribed, whatever the settings say.
  if (outcome.outcome == RecordingOutcomeKind::Claimed && runner) {
    if (auto state = app.states().try_get<kernel::config::AppState>()) {
      wanted = config::wants_transcription(*state);
    }
  }
  bool taken_live = false;
  if (wanted) {
    // Filled under the runner lock and used after it is released, so neither the event nor the
    // message to the live thread is sent with the lock held.
    std::shared_ptr<transcribe::live::LiveHandoff> handoff;
    std::uint64_t live_generation = 0;
    {
      auto held = runner->lock();
      auto& live = runner->inner().live;
      // The live job still goes by the path given at opening. The flag lets a job be claimed once.
      if (transcribe::runner::current_job_matches(runner->inner(), outcome.vault_id,
                                                  outcome.opened_path) &&
          !live->claimed_live) {
        // From here on the job goes by its final path, so a later look-up with the opened path no
        // longer matches if the file was renamed.
        live->path = outcome.asset_path;
        live->claimed_live = true;
        if (auto cache = app.states().try_get<kernel::cache_db::CacheDb>()) {
          kernel::cache_db::TranscriptJob row;
          row.phase = kernel::cache_db::TranscriptPhase::Running;
          row.captured_here = true;
          // A row that can't be stored is logged and no more: the live transcription goes on
          // without it.
          if (auto put = cache->put_transcript_job(outcome.vault_id, outcome.asset_path, row);
              !put) {
            log::warn(kLiveTarget, "a live transcript's running row was not kept",
                      {{"error", put.error().message()}, {"claimed_path", outcome.asset_path}});
          }
        }
        handoff = live->handoff;
        live_generation = live->generation;
      }
      // Notifies even when no job matched; whoever waits has to check the state again after
      // waking.
      runner->changed.notify_all();
    }
    if (handoff) {
      transcribe::runner::emit_transcript_changed(app, outcome.vault_id, outcome.asset_path);
      // Counts as delivered only if there is a control function and it accepts the message;
      // otherwise taken_live stays false and the recording is queued further down.
      const bool delivered =
          handoff->control &&
          handoff->control({transcribe::live::LiveMessage::Kind::Claimed, {}, outcome.asset_path});
      if (delivered) {
        taken_live = true;
      } else {
        // The live thread is gone: the slot goes back and the file is queued.
        (void)transcribe::runner::wake_worker(app, live_generation);
      }
    }
  }

  // For a caret placement there is no journal path, and the note is left to the caller.
  if (file.origin.journal_path && writes) {
    std::optional<std::optional<std::string>> change;  // outer: whether to touch the note
    // Without audio the embed would point at a file that is now in the trash, so its line is
    // removed.
    if (outcome.outcome == RecordingOutcomeKind::HeadersOnly) {
      change.emplace(std::nullopt);
    } else if (outcome.outcome != RecordingOutcomeKind::Failed &&
               outcome.asset_path != outcome.opened_path) {
      // The file was placed under another name, so the line has to follow it. If the name is
      // unchanged, or the claim failed, the note is not touched.
      change.emplace(embed_line(outcome.asset_path));
    }
    if (change) {
      auto patch = rewrite_note_embed(*writes, file.origin.vault_id, *file.origin.journal_path,
                                      file.asset_path, *change);
      if (!patch) {
        log::warn(kCommandsTarget, "a stopped recording's embed was not updated",
                  {{"error", patch.error().message()}, {"journal", *file.origin.journal_path}});
      } else if (!*patch) {
        // An embed that is no longer in the note isn't put back.
        log::info(kCommandsTarget, "a stopped recording's embed was already gone",
                  {{"journal", *file.origin.journal_path}});
      } else {
        outcome.journal = std::move(**patch);
      }
    }
  }

  {
    // The phase was Stopping until now, which kept a new recording from opening while the file was
    // claimed and the note rewritten. Idle, the release and the event with the outcome share one
    // hold of the lock, so no open can come between them.
    auto inner = recorder->lock();
    inner->phase = Idle{};
    recorder->access().release();
    emitter(RecorderSnapshot{}, outcome);
  }

  // The recorder is idle again before the recording waits in the queue.
  if (!wanted) {
    // Uses the opened path, since a job that was not claimed still goes by it. Does the same for a
    // recording whose claim failed.
    transcribe::live::stop_live_transcription(app, outcome.vault_id, outcome.opened_path);
  } else if (!taken_live) {
    // Reached when no live job took the recording, or its thread could not be told; the queue gets
    // the final path.
    std::optional<std::string> note;
    if (!file.origin.note_path.empty()) note = file.origin.note_path;
    if (auto queued = transcribe::runner::enqueue_transcription(
            app, outcome.vault_id, outcome.asset_path, std::move(note),
            transcribe::runner::pending_row(true, false));
        !queued) {
      log::warn(kCommandsTarget, "a claimed recording was not queued for transcription",
                {{"error", queued.error().message()}, {"asset_path", outcome.asset_path}});
    }
  }
  return std::optional<RecordingOutcome>(std::move(outcome));
}

// Runs the stop on a thread of its own because stop_recording joins the recorder thread, and a
// thread can't join itself. If the user's stop or a cancel got there first, the generation makes
// this one return empty and nothing is logged.
void spawn_self_stop(platform::shell::App& app, std::uint64_t generation) {
  auto started = base::diagnostics::spawn(
      std::nullopt,
      [&app, generation] {
        auto stopped = stop_recording(app, generation);
        if (!stopped) {
          log::warn(kCommandsTarget, "a recording that stopped itself was not settled",
                    {{"error", stopped.error().message()}});
        }
      },
      kSelfStopStack);
  if (!started) {
    // The recording stays Recording with its ended thread; the user's stop
    // joins it and claims the file.
    log::warn(kCommandsTarget, "a recording that stopped itself was not settled",
              {{"error", started.error().message()}});
    return;
  }
  // Nobody waits for this thread, so the app it refers to must outlive it.
  started->detach();
}

// Throws the recording away: its staging file goes to the trash even if it holds audio.
// `embed_removed` says that the caller has already taken the embed out of the note. Returns the
// vault and, for a journal recording, the changed note.
Result<Json> cancel_recording(platform::shell::App& app, bool embed_removed) {
  auto recorder = recorder_of(app);
  const RecordingEmitter emitter = recording_emitter(app);
  // Fetched before anything is changed, so a failure here leaves the recording running.
  auto writes = files::page_writes(app);
  if (!writes)
    return std::unexpected(CommandError::io(IoError(IoErrorKind::Other, writes.error())));

  // Read ahead because the file is moved out of the phase below and the live transcription is
  // stopped after the lock is released.
  const std::optional<OpenedKey> live_key = peek_recording(*recorder);
  RecordingFile file;
  std::optional<CommandError> trash_failure;
  std::optional<CommandError> lock_failure;
  {
    auto inner = recorder->lock();
    if (auto* opened = std::get_if<Opened>(&inner->phase)) {
      file = std::move(opened->file);
    } else if (auto* recording = std::get_if<Recording>(&inner->phase)) {
      file = std::move(recording->file);
      inner->microphone.close();
      (void)recording->control.send({RecorderMessage::Kind::Finish, {}});
      // Joins with the recorder lock held, unlike stop_recording, so nothing the recorder thread
      // does before it ends may take that lock. A failed last page is logged and no more, as the
      // file is discarded anyway.
      WriterOutcome last = recording->thread->join();
      if (last.status == WriterStatus::Failed && last.error) {
        log::warn(kTarget, "a cancelled recording's last page failed",
                  {{"error", last.error->message()}});
      }
    } else {
      return std::unexpected(CommandError::no_recording());
    }
    // Dropping the phase destroys the writer of a recording that was not started, before its file
    // is moved. A self-stop waiting for the lock then finds Idle and returns empty.
    inner->phase = Idle{};
    recorder->access().release();
    if (auto held = writes->lock->lock(); !held) {
      lock_failure = std::move(held.error());
    } else {
      if (auto trashed = platform::trash::move_to_trash(file.staging_path); !trashed) {
        trash_failure = std::move(trashed.error());
      }
      emitter(RecorderSnapshot{}, std::nullopt);
    }
  }
  // The live transcription of the recording is stopped whatever became of
  // its file.
  if (live_key) {
    transcribe::live::stop_live_transcription(app, live_key->vault_id, live_key->asset_path);
  }
  // Reported only now so that the live transcription is stopped first. On either failure the embed
  // stays in its note.
  if (lock_failure) return std::unexpected(std::move(*lock_failure));
  if (trash_failure) return std::unexpected(std::move(*trash_failure));

  Json journal = nullptr;
  if (!embed_removed) {
    // Unlike a stop, this looks in the caret's note too, through note_path, which is filled for
    // both placements. A failure is logged but the cancel still succeeds.
    auto patch = rewrite_note_embed(*writes, file.origin.vault_id, file.origin.note_path,
                                    file.asset_path, std::nullopt);
    if (!patch) {
      log::warn(kCommandsTarget, "a cancelled recording's embed stays in its note",
                {{"error", patch.error().message()}, {"note", file.origin.note_path}});
    } else if (!*patch) {
      log::info(kCommandsTarget, "a cancelled recording's embed was already gone",
                {{"note", file.origin.note_path}});
    } else if (file.origin.journal_path) {
      // For a caret placement the note is rewritten as well, but the reply says null.
      journal = (*patch)->to_json();
    }
  }
  Json out = Json::object();
  out["vaultId"] = file.origin.vault_id;
  out["journal"] = std::move(journal);
  return out;
}

// The staging file in use, through Stopping as well, when it may still be waiting for its claim;
// none when idle.
std::optional<stdfs::path> current_recording_path(VoiceRecorder& recorder) {
  auto inner = recorder.lock();
  // One overload per phase and no catch-all, so a phase added later must be handled here before
  // this compiles.
  struct Visit {
    std::optional<stdfs::path> operator()(const Idle&) const { return std::nullopt; }
    std::optional<stdfs::path> operator()(const Opened& o) const { return o.file.staging_path; }
    std::optional<stdfs::path> operator()(const Recording& r) const { return r.file.staging_path; }
    std::optional<stdfs::path> operator()(const Stopping& s) const { return s.file.staging_path; }
  };
  return std::visit(Visit{}, inner->phase);
}

namespace {

// Reads {"kind": "journal"} or {"kind": "caret", "relPath": "..."}. For a journal, relPath isn't
// looked at, even if given. The error is a bare text; voice_record_open adds the command and the
// argument's name.
std::expected<Placement, std::string> read_placement(const Json& v) {
  if (!v.is_object())
    return std::unexpected(args::invalid_type(v, "internally tagged enum Placement"));
  auto kind = v.find("kind");
  if (kind == v.end()) return std::unexpected("missing field `kind`");
  // The order matters: the index that read_variant returns is compared with 1 for journal below.
  static constexpr std::string_view kKinds[] = {"caret", "journal"};
  auto index = args::read_variant(*kind, kKinds);
  if (!index) return std::unexpected(std::move(index.error()));
  if (*index == 1) return Placement{Placement::Kind::Journal, {}};
  auto rel = v.find("relPath");
  if (rel == v.end()) return std::unexpected("missing field `relPath`");
  auto text = args::ArgReader<std::string>::read(*rel);
  if (!text) return std::unexpected(std::move(text.error()));
  return Placement{Placement::Kind::Caret, std::move(*text)};
}

void voice_record_open(Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto placement_arg = args::required<Json>(call, "placement");
  if (!placement_arg) return void(call.reply.reject(placement_arg.error()));
  auto placement = read_placement(*placement_arg);
  if (!placement) {
    return void(call.reply.reject(args::refusal(call.command, "placement", placement.error())));
  }
  auto writes = files::writes_or_reject(call);
  if (!writes) return;
  platform::shell::App& app = *call.app;
  auto done = platform::shell::run_blocking(call, [&]() -> Result<Json> {
    // The checks that need no microphone access come first, so a switched-off module or an unknown
    // vault doesn't lead to a request for it.
    if (!modules::enabled_modules(*writes->state).voice) {
      return std::unexpected(CommandError::module_off());
    }
    auto root = vaults::resolve_vault_root(*writes->state, *vault_id);
    if (!root) return std::unexpected(std::move(root.error()));
    auto recorder = recorder_of(app);
    {
      // Keeps a busy recorder from asking for access again. The lock is released before the
      // request, so open_recording has to check the phase once more.
      auto inner = recorder->lock();
      if (snapshot_of(inner->phase).phase != SnapshotPhase::Idle) {
        return std::unexpected(CommandError::recording_in_progress());
      }
    }
    if (auto granted = recorder->access().request(); !granted) {
      return std::unexpected(std::move(granted.error()));
    }
    auto opened =
        open_recording(*recorder, *writes, *vault_id, *root, *placement, recording_emitter(app),
                       [] { return std::chrono::system_clock::now(); });
    if (!opened) {
      // If another open won in between, the access now serves that recording and must stay; after
      // any other failure nobody needs it.
      if (opened.error().kind() != CommandError::Kind::RecordingInProgress)
        recorder->access().release();
      return std::unexpected(std::move(opened.error()));
    }
    return opened->to_json();
  });
  platform::shell::answer(call.reply, done);
}

void voice_record_start(Invocation&& call) {
  if (call.app == nullptr) return void(call.reply.reject("no application"));
  platform::shell::App& app = *call.app;
  auto done = platform::shell::run_blocking(call, [&]() -> Result<Json> {
    if (auto started = start_recording(app); !started) {
      return std::unexpected(std::move(started.error()));
    }
    return Json(nullptr);
  });
  platform::shell::answer(call.reply, done);
}

void voice_record_stop(Invocation&& call) {
  if (call.app == nullptr) return void(call.reply.reject("no application"));
  platform::shell::App& app = *call.app;
  auto done = platform::shell::run_blocking(call, [&]() -> Result<Json> {
    auto stopped = stop_recording(app, std::nullopt);
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    // An empty result belongs to stops that name a generation; it is answered like having no
    // recording, so the reply is never an empty success.
    if (!*stopped) return std::unexpected(CommandError::no_recording());
    return (*stopped)->to_json();
  });
  platform::shell::answer(call.reply, done);
}

void voice_record_cancel(Invocation&& call) {
  auto embed_removed = args::required<bool>(call, "embedRemoved");
  if (!embed_removed) return void(call.reply.reject(embed_removed.error()));
  if (call.app == nullptr) return void(call.reply.reject("no application"));
  platform::shell::App& app = *call.app;
  auto done = platform::shell::run_blocking(
      call, [&]() -> Result<Json> { return cancel_recording(app, *embed_removed); });
  platform::shell::answer(call.reply, done);
}

void voice_record_state(Invocation&& call) {
  if (call.app == nullptr) return void(call.reply.reject("no application"));
  platform::shell::App& app = *call.app;
  auto done = platform::shell::run_blocking(call, [&]() -> Result<Json> {
    auto recorder = recorder_of(app);
    // Waits while another command holds the recorder lock, so the snapshot shows a settled phase
    // and not one halfway through a change.
    auto inner = recorder->lock();
    return snapshot_of(inner->phase).to_json();
  });
  platform::shell::answer(call.reply, done);
}

// The names by which the shell calls the handlers, so renaming one here breaks its callers.
constexpr platform::shell::CommandBinding kCommands[] = {
    {"voice_record_open", &voice_record_open},   {"voice_record_start", &voice_record_start},
    {"voice_record_stop", &voice_record_stop},   {"voice_record_cancel", &voice_record_cancel},
    {"voice_record_state", &voice_record_state},
};

}  // namespace

// The span points into a table with static lifetime, so it may be kept.
std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::voice::recorder
