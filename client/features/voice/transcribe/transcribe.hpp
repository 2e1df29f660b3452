#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/error/voice_reason_description.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/voice/voice.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/platform/shell/app.hpp"

// Speech-to-text around the transcription of one recording: the news that
// a recording's transcript changed ("voice://transcript"), the observer the
// transcription runner hands to the speech engine for a queued job, which
// keeps the job's progress in the cache store in steps of five percent, and
// the draft that grows while a recording is transcribed.
//
//   transcribe::JobObserver observer(app, cache, vault_id, "audio/r.ogg", activity,
//                                    /*records_progress=*/true);
//   observer.progress(37, 100);  // the activity sees 37/100; the row keeps 35
//
//   bool grew = transcribe::draft::take_segments(draft, batch, dictation,
//                                                job.guard_off, guard);
//
// The speech engine, its hallucination guard and its dictation pass are
// not here; their callers pass them in.
namespace nolvi::features::voice::transcribe {

inline constexpr std::string_view kTranscriptEvent = "voice://transcript";
inline constexpr std::string_view kProgressNotKept = "a transcription's progress was not kept";

// Where a job's progress is shown as background activity: the activity
// registry's entry for the job, held through its task's handle. Dropping it
// unfinished ends the entry as "ended unexpectedly".
class ActivityProgress {
 public:
  explicit ActivityProgress(activity::ActivityHandle task) : task_(std::move(task)) {}
  virtual ~ActivityProgress() = default;
  // Records (done, total) as the entry's progress; the registry thins the
  // announcements. Never fails.
  virtual void set_progress(std::uint32_t done, std::uint32_t total);
  // The task, for its producer to finish; none for a stand-in.
  const std::optional<activity::ActivityHandle>& task() const { return task_; }

 protected:
  // A stand-in without an entry (tests record what it is told).
  ActivityProgress() = default;

 private:
  std::optional<activity::ActivityHandle> task_;
};

namespace runner {

// Emits "voice://transcript" {"vaultId", "relPath"}; a failed emit is
// logged, not returned.
void emit_transcript_changed(platform::shell::App& app, std::string_view vault_id,
                             std::string_view rel_path);

}  // namespace runner

// What the speech engine reports to while it transcribes one queued job.
// The runner makes one per job it starts; it records progress only when the
// runner has just marked the job running (phase running, progress 0).
class JobObserver {
 public:
  JobObserver(platform::shell::App& app, kernel::cache_db::CacheDb& cache, std::string vault_id,
              std::string rel_path, std::shared_ptr<ActivityProgress> activity,
              bool records_progress);

  // `done` of `total`: the activity entry sees the pair; each new step of
  // five percent is written to a running row and announced. A step the
  // observer already took is not taken again, even when its write failed.
  // Never fails.
  void progress(std::uint32_t done, std::uint32_t total);

 private:
  platform::shell::App& app_;
  kernel::cache_db::CacheDb& cache_;
  std::string vault_id_;
  std::string rel_path_;
  std::shared_ptr<ActivityProgress> activity_;
  bool records_progress_;
  // Only for the step comparison; released before the store is touched.
  std::mutex step_lock_;
  std::uint32_t last_step_ = 0;
};

// One recognised span of speech as the engine delivers it.
struct TranscriptSegment {
  std::string text;
  std::optional<float> no_speech;
  std::optional<float> confidence;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool paragraph = false;

  friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

// ---------------------------------------------------------------------------
// The transcript sidecar: a WebVTT file beside the recording ("voice-x.ogg"
// has "voice-x.vtt"), written once and then only read.
//
//   bool existed = *transcribe::write_transcript_sidecar(app, root, "assets/r.ogg", header, segs);
//   auto transcript = transcribe::read_transcript_sidecar(root, "assets/r.ogg");  // none: no file

// Where a transcript came from.
struct TranscriptHeader {
  std::string engine;
  std::optional<std::string> model;
  std::optional<std::string> digest;
  std::optional<std::string> language;
  std::optional<std::string> os;
  bool captured_here = false;
  bool live = false;
  friend bool operator==(const TranscriptHeader&, const TranscriptHeader&) = default;
};

struct Transcript {
  std::vector<TranscriptSegment> segments;
  std::optional<TranscriptHeader> header;
  friend bool operator==(const Transcript&, const Transcript&) = default;
};

// A sidecar over this size reads as an empty transcript.
inline constexpr std::uint64_t kMaxSidecarBytes = 1'048'576;

// The sidecar's text: the signature, the "NOTE nolvi-voice" header block
// and one cue per segment; values cleaned of control characters and
// "-->", cue texts escaped.
std::string sidecar_text(const TranscriptHeader& header,
                         std::span<const TranscriptSegment> segments);
// The transcript a sidecar's bytes hold; never fails.
Transcript parse_sidecar(std::string_view bytes);

// Writes the sidecar of `recording` unless something is already there
// (true, nothing written), under `FileWriteLock`. InvalidPath "not a
// recording: {path}" for a path without an audio extension.
Result<bool> write_transcript_sidecar(platform::shell::App& app, const std::filesystem::path& root,
                                      std::string_view recording, const TranscriptHeader& header,
                                      std::span<const TranscriptSegment> segments);
// The sidecar of `recording`, none when there is none. A sidecar over
// 1 MiB is logged and read as an empty transcript without header.
Result<std::optional<Transcript>> read_transcript_sidecar(const std::filesystem::path& root,
                                                          std::string_view recording);

// The reason stored for a transcription whose host-side step failed: a
// missing file is "recording_not_here", anything else "host_error".
VoiceReasonSpec failure_reason_of(const CommandError& error);

namespace draft {

// The transcript shown while a recording is transcribed: the kept segments
// in arrival order (texts as received) and the lines shown for them.
struct Draft {
  std::vector<TranscriptSegment> segments;
  std::vector<std::string> lines;
};

// Whether a segment's trimmed text is one of the phantom phrases the engine
// makes up over silence.
using HallucinationGuard = std::function<bool(std::string_view trimmed)>;
// The dictation pass with its caller's settings: the draft's segments in,
// the rewritten segments to display out.
using DictationPass =
    std::function<std::vector<TranscriptSegment>(const std::vector<TranscriptSegment>&)>;

// Takes a batch into the draft: blank segments are dropped, and so are the
// ones the guard flags unless `guard_off`. When any was kept, the lines are
// rebuilt from the dictation pass over all kept segments (trimmed, blank
// ones left out) and the answer is true; otherwise the draft is unchanged.
bool take_segments(Draft& draft, std::span<const TranscriptSegment> batch,
                   const DictationPass& dictation, bool guard_off,
                   const HallucinationGuard& is_hallucination);

}  // namespace draft

// The names the speech engine is primed with, so that it spells the vault's
// page names as the vault does: those a recording's page links to (as its
// links show them), then the titles of the pages most linked to. These are
// the pieces that work on the index's rows; the caller reads the rows,
// counts the links and takes at most 200 names:
//
//   vocabulary::SeenSet seen;
//   auto names = vocabulary::link_names(page_links, index, popular_titles, seen);
//   while (auto name = names.next()) out.push_back(std::move(*name));
namespace vocabulary {

inline constexpr std::size_t kMinNameChars = 2;
inline constexpr std::size_t kMaxNameChars = 64;

// Two texts of one link row: (target, display) of the page's own links,
// (target, linking rel_path) of the vault's.
using LinkRowPair = std::pair<std::string, std::string>;

// The lower-cased names offered so far in one assembly.
using SeenSet = std::unordered_set<std::string>;

// A page and the number of links from non-template pages that reach it.
struct PopularPage {
  kernel::cache_db::PageRef page;
  std::uint64_t count = 0;
};

// Every (target, rel_path) row of the statement, in its order; the first
// row that can't be read, a NULL included, ends the read with its error.
Result<std::vector<LinkRowPair>> read_link_rows(sqlstore::Statement& st);
// The statement's next (target, display) row, a NULL display read as "";
// none after the last row.
Result<std::optional<LinkRowPair>> read_page_link(sqlstore::Statement& st);

// The candidate trimmed, when it has 2 to 64 characters and its lower-cased
// form is not in `seen` (where it is then added); else none.
std::optional<std::string> accept_name(std::string_view candidate, SeenSet& seen);

// Whether the page may lend its title: no template page, no journal day.
bool is_name_page(const kernel::cache_db::PageRef& page);

// Most linked first; equal counts by title, then rel_path (bytes). Stable.
void popularity_order(std::vector<PopularPage>& pages);

// The names, one at a time: from each of the page's links in order (a
// journal day gives none; an empty display gives the title of the page the
// target names; a display that is the target as written gives its last
// path segment; any other display is an alias and given whole), then the
// popular titles; each through `accept_name`. `index` is the page-name
// index over every page (`derived::page_name_index`). Everything given
// must outlive the sequence.
class LinkNames {
 public:
  LinkNames(std::span<const LinkRowPair> page_links, const kernel::cache_db::LinkTargets& index,
            std::span<const std::string> popular_titles, SeenSet& seen);
  std::optional<std::string> next();

 private:
  std::span<const LinkRowPair> page_links_;
  const kernel::cache_db::LinkTargets& index_;
  std::span<const std::string> popular_titles_;
  SeenSet& seen_;
  std::size_t next_link_ = 0;
  std::size_t next_title_ = 0;
};

LinkNames link_names(std::span<const LinkRowPair> page_links,
                     const kernel::cache_db::LinkTargets& index,
                     std::span<const std::string> popular_titles, SeenSet& seen);

inline constexpr std::size_t kMaxNames = 200;
inline constexpr std::string_view kNamesNotRead =
    "the vault's names were not read for transcription";

// The vault's names for the engine: the links of the note at `note_path`
// (when given), then the most linked page titles; at most 200. Never fails:
// a failure is logged as a warning and gives no names. An engine that takes
// no vocabulary gets none without the store being touched.
std::vector<std::string> vault_names(const VoiceEngine& engine, kernel::cache_db::CacheDb& cache,
                                     std::string_view vault_id,
                                     std::optional<std::string_view> note_path);

}  // namespace vocabulary

// ---------------------------------------------------------------------------
// Clean-up of what the engine heard, before it becomes a transcript: which
// 100 ms windows of the recording were quiet, the guard that drops what the
// engine invents (annotations such as "[Music]", stock phrases over
// silence), and spoken punctuation, which turns "comma" or "new paragraph"
// into marks and paragraph starts and leaves every text safe to place in a
// note. Queued and settled transcripts run them in that order:
//
//   live::LoudnessWindows windows;
//   live::push_loudness_samples(windows, pcm);
//   auto quiet = live::close_loudness_window(windows);
//   for (auto& s : heard) if (auto kept = guard::screen_segment(s, quiet))
//   screened.push_back(*kept); auto out = dictation::apply_spoken_punctuation(screened, "en-GB",
//   /*enabled=*/true);
namespace live {

inline constexpr std::size_t kLoudnessWindow = 4'800;  // 100 ms at 48 kHz

// Collects a recording's samples into windows; each closed window is true
// when it was quiet.
struct LoudnessWindows {
  std::vector<bool> windows;
  std::vector<std::int16_t> pending;
  std::uint64_t total = 0;
};

// Whether a window of that root mean square is quiet: below a thousandth
// of full scale (32.768), strictly.
bool is_quiet_rms(double rms);

void push_loudness_samples(LoudnessWindows& accumulator, std::span<const std::int16_t> samples);
// Closes the partial window (as a window of its own length) and gives the
// flags up.
std::vector<bool> close_loudness_window(LoudnessWindows& accumulator);

// How an engine's live session delivers text.
enum class LiveStreams : std::uint8_t { PerResult, PerUtterance, None };

// Whether a recording is transcribed while it is made: never without a
// live capability or one that streams nothing; else the `live` setting,
// and when that is unset only an engine that streams per result.
bool live_wanted(std::optional<LiveStreams> capability, std::optional<bool> live_setting);

}  // namespace live

namespace dictation {

enum class PhraseGuard : std::uint8_t { Always, FullStop, Numbers };

// One spoken command of a language: its words, and the mark it becomes
// (none: a paragraph break).
struct SpokenPhrase {
  std::string_view phrase;
  std::optional<std::string_view> mark;
  PhraseGuard guard = PhraseGuard::Always;
};

// The language's spoken commands (by its primary subtag: en, es, fr, de);
// empty for any other language.
std::span<const SpokenPhrase> phrase_table(std::string_view language);

// Spoken commands become marks and paragraph starts, the word after a
// sentence end is capitalised, and every text is sanitised. Unchanged (not
// even sanitised) when off or without a language.
std::vector<TranscriptSegment> apply_spoken_punctuation(std::span<const TranscriptSegment> segments,
                                                        std::optional<std::string_view> language,
                                                        bool enabled);

// The text made safe to place in a note as plain text: control characters
// become spaces, "[[" and "]]" lose their meaning, a trailing block anchor
// is escaped, and a text that would read as other markdown is escaped with
// a leading backslash, or dropped when even that does not help.
std::optional<std::string> sanitise_text(std::string_view text);
// Whether the text reads as itself both as a bullet's content and as a
// paragraph.
bool is_inert_text(std::string_view text);

}  // namespace dictation

namespace guard {

// Whether the text is nothing but bracketed annotations ("[Music]",
// "(laughs) [BLANK_AUDIO].").
bool is_annotation_only(std::string_view text);
// The segment sanitised, unless it is an annotation, empty, or a suspect
// (a likely non-speech one or a stock phrase) standing over quiet windows
// only.
std::optional<TranscriptSegment> screen_segment(const TranscriptSegment& segment,
                                                const std::vector<bool>& quiet);
// Sanitising alone, for jobs whose guard is off.
std::optional<TranscriptSegment> tidy_segment(const TranscriptSegment& segment);

}  // namespace guard

}  // namespace nolvi::features::voice::transcribe
