/*
 * Works out where one recording's transcript stands and turns that snapshot into JSON for the
 * front end. `transcript_state` gathers the facts in order: settings and vault, the runner's live
 * slot, the stored job row, the sidecar and, when those leave it open, the recording's first bytes
 * and the engine's readiness. A recording still being heard ends the walk early; otherwise a
 * waiting or running row outranks the sidecar, and the sidecar outranks any other row. With a
 * sidecar, its segments are cleaned and numbered first, then compared with the blocks around the
 * recording's embed in the note, which tells Ready from Done. The runner's slots are shared with
 * other threads, so they are read under its lock and copied out.
 */
#include <fcntl.h>

#include <algorithm>
#include <chrono>

#include "client/base/diagnostics.hpp"
#include "client/features/files/read.hpp"
#include "client/features/modules/modules.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/features/voice/player/player.hpp"
#include "client/features/voice/recorder/recorder.hpp"
#include "client/features/voice/transcribe/engine/engine.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "client/kernel/fs/read.hpp"
#include "markdown/embed.hpp"
#include "markdown/parse.hpp"
#include "text/text.hpp"

namespace nolvi::features::voice::transcribe {
namespace {

namespace cache_db = kernel::cache_db;
using platform::shell::Json;
using Kind = TranscriptPhase::Kind;

constexpr std::string_view kOggMagic = "OggS";
// A segment this long is taken as found when a block merely contains it:
// shorter ones ("Yes.", "OK") turn up in unrelated lines.
constexpr std::size_t kContainedChars = 12;

// These names go out as the "phase" value in the JSON, so changing one changes what the front end
// receives. The switch has no default, which lets a compiler warn when a new kind is left out; the
// last return covers only a value outside the enum.
std::string_view phase_name(Kind kind) {
  switch (kind) {
    case Kind::None: return "none";
    case Kind::Listening: return "listening";
    case Kind::Pending: return "pending";
    case Kind::Running: return "running";
    case Kind::Ready: return "ready";
    case Kind::Done: return "done";
    case Kind::Failed: return "failed";
    case Kind::Unavailable: return "unavailable";
    case Kind::NoSpeech: return "no-speech";
  }
  return "none";
}

Json reason_json(const std::optional<VoiceReasonSpec>& reason) {
  return reason ? Json(reason->serialize_with_failure()) : Json(nullptr);
}

// An empty optional becomes null, so its key is still present in the object.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Both halves must match, since two vaults can hold the same relative path.
bool same_key(std::string_view a_vault, std::string_view a_path, std::string_view b_vault,
              std::string_view b_path) {
  return a_vault == b_vault && a_path == b_path;
}

// The kinds whose transcript is looked for among the block's children; for any other host it is
// looked for after the subtree.
bool is_list_kind(markdown::BlockKind kind) {
  return kind == markdown::BlockKind::Bullet || kind == markdown::BlockKind::Ordered ||
         kind == markdown::BlockKind::Task;
}

// Whether the recording's first bytes are an Ogg page's. Opened without
// following a link and without waiting on a FIFO; anything that isn't a
// readable regular file under the vault is no Ogg file.
bool looks_like_ogg(const std::filesystem::path& root, std::string_view rel_path) {
  auto file = player::open_recording_file(root, rel_path, O_RDONLY);
  if (!file) return false;
  auto head = kernel::fs::read_at_most(*file, kOggMagic.size());
  // The length test must come first: the comparison below reads four bytes from `head` whatever
  // its size.
  if (!head || head->size() < kOggMagic.size()) return false;
  return std::equal(kOggMagic.begin(), kOggMagic.end(), head->begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// What the runner holds of the recording, read under its lock.
struct RunnerView {
  // The live slot holds the recording and it is still being recorded.
  std::optional<runner::LiveJob> listening;
  // The live slot holds the recording, stopped and claimed.
  bool claimed_live = false;
};

// The live job is copied while the lock is held, so the caller can move fields out of the view
// later without touching the runner. The lock ends with this function, before the caller goes on
// to the cache store.
RunnerView look_at_live_slot(runner::Transcriber& runner, std::string_view vault_id,
                             std::string_view rel_path) {
  auto held = runner.lock();
  const auto& live = runner.inner().live;
  RunnerView view;
  if (live && same_key(live->vault_id, live->path, vault_id, rel_path)) {
    if (live->claimed_live) {
      view.claimed_live = true;
    } else {
      view.listening = *live;
    }
  }
  return view;
}

// The "running" phase's fields from the row and the runner.
TranscriptPhase running_phase(runner::Transcriber& runner, std::string_view vault_id,
                              std::string_view rel_path, std::optional<std::uint32_t> progress) {
  TranscriptPhase phase;
  phase.kind = Kind::Running;
  phase.progress = progress;
  // Takes the runner lock itself, and the mutex is not recursive, so a caller must not already
  // hold it.
  auto held = runner.lock();
  const auto& inner = runner.inner();
  // The row and the runner are read at different moments, so the runner may no longer hold the job
  // the row calls running. Then only the row's progress is reported, and the elapsed time and
  // draft stay empty.
  if (inner.running &&
      same_key(inner.running->job.vault_id, inner.running->job.path, vault_id, rel_path)) {
    const auto elapsed = runner::Clock::now() - inner.running->started;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Clamped before the cast, because a negative count would turn into a huge unsigned number.
    phase.elapsed_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    phase.draft = inner.running->draft.lines;
  } else if (inner.live && same_key(inner.live->vault_id, inner.live->path, vault_id, rel_path)) {
    // A live job has no start time to measure from, so the draft is given and `elapsed_ms` stays
    // empty, which becomes null in the JSON.
    phase.draft = inner.live->draft.lines;
  }
  return phase;
}

TranscriptPhase with_reason(Kind kind, VoiceReasonSpec reason) {
  TranscriptPhase phase;
  phase.kind = kind;
  phase.reason = std::move(reason);
  return phase;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "né" is
// three bytes, 6E C3 A9, and counts as 2. This keeps the containment limit the same for accented
// and plain text.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

// Only the keys of the current kind are written, so a field filled for another kind does not show
// up in the JSON.
Json TranscriptPhase::to_json() const {
  Json out = Json::object();
  out["phase"] = phase_name(kind);
  switch (kind) {
    case Kind::Listening:
      out["heard"] = heard;
      out["volatile"] = volatile_text;
      // `busy` leaves under the key "pending", which is a flag of the listening phase and not the
      // phase of that name.
      out["pending"] = busy;
      break;
    case Kind::Pending: out["awaiting_model"] = awaiting_model; break;
    case Kind::Running:
      out["progress"] = optional_json(progress);
      out["elapsed_ms"] = optional_json(elapsed_ms);
      out["draft"] = draft;
      break;
    case Kind::Failed:
    case Kind::Unavailable: out["reason_spec"] = reason_json(reason); break;
    case Kind::None:
    case Kind::Ready:
    case Kind::Done:
    case Kind::NoSpeech: break;
  }
  return out;
}

// Every top-level key is written on each call, with null for a missing value, so a reader need not
// test for absent keys.
Json TranscriptState::to_json() const {
  Json out = Json::object();
  out["phase"] = phase.to_json();
  Json views = Json::array();
  for (const SegmentView& s : segments) {
    Json v = Json::object();
    v["text"] = s.text;
    v["start_ms"] = s.start_ms;
    v["end_ms"] = s.end_ms;
    v["doubtful"] = s.doubtful;
    v["paragraph"] = s.paragraph;
    views.push_back(std::move(v));
  }
  out["segments"] = std::move(views);
  if (provenance) {
    Json p = Json::object();
    p["engine"] = provenance->engine;
    p["model"] = optional_json(provenance->model);
    p["capturedHere"] = provenance->captured_here;
    out["provenance"] = std::move(p);
  } else {
    out["provenance"] = nullptr;
  }
  out["recordedAtMs"] = optional_json(recorded_at_ms);
  out["operationId"] = optional_json(operation_id);
  out["canTranscribe"] = can_transcribe;
  out["canInsert"] = can_insert;
  out["autoCommit"] = auto_commit;
  return out;
}

std::vector<SegmentView> display_segments(std::span<const TranscriptSegment> segments) {
  std::vector<SegmentView> out;
  out.reserve(segments.size());
  // A paragraph start that has not yet reached a kept segment. For A, then a blank segment flagged
  // as a start, then B unflagged, the blank one is skipped but `mark` stays set, so A gets
  // paragraph 0 and B gets 1. Numbers therefore rise without gaps, which the paragraph matching
  // relies on.
  bool mark = false;
  std::uint32_t paragraph = 0;
  for (const TranscriptSegment& segment : segments) {
    mark = mark || segment.paragraph;
    auto text = dictation::sanitise_text(segment.text);
    if (!text) continue;
    // The first kept segment opens paragraph 0 whatever its mark.
    if (mark && !out.empty()) ++paragraph;
    mark = false;
    // A segment without a confidence is not doubtful, and neither is one at exactly 0.5.
    out.push_back(SegmentView{std::move(*text), segment.start_ms, segment.end_ms,
                              segment.confidence && *segment.confidence < 0.5F, paragraph});
  }
  return out;
}

std::optional<std::int64_t> recorded_at_ms(std::string_view rel_path) {
  const std::size_t slash = rel_path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  if (!name.ends_with(".ogg")) return std::nullopt;
  const std::string stem = recorder::parse_recording_name(name).first;
  // "voice-" YYYYMMDD "-" HHMMSS
  constexpr std::string_view kPrefix = "voice-";
  // The exact length is 6 + 15 = 21 characters. Checking it first keeps the index of the inner
  // dash and the 15-character view below within the string.
  if (stem.size() != kPrefix.size() + 15 || !stem.starts_with(kPrefix) ||
      stem[kPrefix.size() + 8] != '-') {
    return std::nullopt;
  }
  // Positions 0 to 7 hold the date, 8 the dash and 9 to 14 the time. The view points into `stem`,
  // which must outlive it.
  const std::string_view digits(stem.data() + kPrefix.size(), 15);
  // Accepts digits only, so a sign or a space in a field makes the whole name unreadable as a
  // time.
  auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int n = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      const char c = digits[i];
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const auto year = number(0, 4);
  const auto month = number(4, 2);
  const auto day = number(6, 2);
  const auto hour = number(9, 2);
  const auto minute = number(11, 2);
  const auto second = number(13, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // `ok()` refuses days the calendar lacks, such as 20250230. A leap second written as 60 is
  // refused as well.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // For 20250301-081500 this is 20,148 days, or 1,740,787,200 seconds; adding 29,700 for 08:15:00
  // gives 1,740,816,900, returned as 1,740,816,900,000 ms.
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t seconds =
      static_cast<std::int64_t>(days) * 86'400 + *hour * 3'600 + *minute * 60 + *second;
  return seconds * 1'000;
}

std::optional<std::size_t> commit::find_audio_embed(std::span<const markdown::Block> blocks,
                                                    std::string_view rel_path) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const markdown::Block& block = blocks[i];
    // Relies on the declaration order of `BlockKind`: whatever is declared after Paragraph is
    // skipped. Reordering that enum would change which blocks can host an embed.
    if (static_cast<std::uint8_t>(block.kind) >
        static_cast<std::uint8_t>(markdown::BlockKind::Paragraph)) {
      continue;
    }
    auto target = markdown::embed::audio_embed(block.content);
    if (target && *target == rel_path) return i;
  }
  return std::nullopt;
}

// `index` must name an existing block. With depths 1, 2, 3, 1 and index 0 the answer is 3: the
// blocks at 1 and 2 are deeper, and the one at 3 ends the subtree.
std::size_t commit::end_of_subtree(std::span<const markdown::Block> blocks, std::size_t index) {
  const std::uint32_t depth = blocks[index].depth;
  std::size_t end = index + 1;
  while (end < blocks.size() && blocks[end].depth > depth) ++end;
  return end;
}

std::vector<std::string> commit::transcript_paragraphs(std::span<const SegmentView> pieces) {
  std::vector<std::string> joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Comparing with the previous piece is enough because equal paragraph numbers stand next to
    // each other. Numbers 0, 0, 1 give two texts, the first joined from two pieces.
    if (i == 0 || pieces[i].paragraph != pieces[i - 1].paragraph) {
      joined.push_back(pieces[i].text);
    } else {
      joined.back() += ' ';
      joined.back() += pieces[i].text;
    }
  }
  for (std::string& text : joined) {
    // The pieces were cleaned one by one, but joining makes a new text that may read as markdown
    // where its parts did not, so it is cleaned again.
    if (auto clean = dictation::sanitise_text(text)) text = std::move(*clean);
  }
  return joined;
}

bool transcript_follows_embed(std::span<const markdown::Block> blocks, std::size_t embed,
                              std::span<const SegmentView> segments) {
  const markdown::Block& host = blocks[embed];
  // Paragraphs are numbered from 0, so the last segment's number plus one is their count: 0, 0, 1
  // gives 2. No segments give 0, and the answer is then false.
  const std::size_t wanted = segments.empty() ? 0 : segments.back().paragraph + 1;
  const bool under_item = is_list_kind(host.kind);
  const std::size_t subtree_end = commit::end_of_subtree(blocks, embed);
  const std::size_t start = under_item ? embed + 1 : subtree_end;

  // Whether a block has the shape a transcript paragraph would have under this host: a direct
  // child of a list item, a quote of the same quote depth, or a paragraph at the host's own depth.
  auto counts = [&](const markdown::Block& b) {
    if (under_item) return b.depth == host.depth + 1;
    if (host.kind == markdown::BlockKind::Quote) {
      return b.depth == host.depth && b.kind == markdown::BlockKind::Quote &&
             b.quote_depth == host.quote_depth;
    }
    return b.depth == host.depth && b.kind == markdown::BlockKind::Paragraph;
  };
  // Counts the unbroken run of fitting blocks from `start`, at most one per paragraph. The first
  // block of another shape ends it, so text further down the note is not taken for the transcript.
  std::size_t places = 0;
  while (places < wanted && start + places < blocks.size() && counts(blocks[start + places])) {
    ++places;
  }

  // One whole paragraph in its place is enough, so a transcript whose other paragraphs were edited
  // still counts as inserted.
  if (places > 0) {
    const std::vector<std::string> paragraphs = commit::transcript_paragraphs(segments);
    for (std::size_t k = 0; k < std::min(places, paragraphs.size()); ++k) {
      if (blocks[start + k].content == paragraphs[k]) return true;
    }
  }
  // Next come single segments, each compared only with the block at its own paragraph's place.
  // This still finds a paragraph that was partly rewritten, as long as one segment survives in it.
  for (const SegmentView& segment : segments) {
    if (segment.paragraph >= places) continue;
    const std::string& content = blocks[start + segment.paragraph].content;
    if (content == segment.text) return true;
    if (scalar_count(segment.text) >= kContainedChars &&
        content.find(segment.text) != std::string::npos) {
      return true;
    }
  }
  if (under_item) {
    // The transcript moved out from under the item, one segment a block.
    for (std::size_t j = 0; j < segments.size() && subtree_end + j < blocks.size(); ++j) {
      const markdown::Block& b = blocks[subtree_end + j];
      // A shallower block belongs to an outer level of the list, so the search stops there.
      if (b.depth < host.depth) break;
      if (b.content == segments[j].text) return true;
    }
  }
  return false;
}

// Every failure on the way answers false, so the caller shows the transcript as Ready and not Done
// when the note can't be read or no longer embeds the recording.
bool transcript_in_note(const std::filesystem::path& root, std::string_view note_path,
                        std::string_view rel_path, std::span<const SegmentView> segments) {
  if (!vaults::resolve_note_path(root, note_path)) return false;
  auto text = files::read_text(root, note_path);
  if (!text) return false;
  const markdown::MarkdownPage page = markdown::parse::parse_page(*text);
  auto embed = commit::find_audio_embed(page.blocks, rel_path);
  if (!embed) return false;
  return transcript_follows_embed(page.blocks, *embed, segments);
}

Result<TranscriptState> transcript_state(platform::shell::App& app, std::string_view vault_id,
                                         std::string_view rel_path, std::string_view note_path) {
  auto state = app.states().try_get<kernel::config::AppState>();
  // A missing registration is a start-up mistake and not something the caller can handle, so it
  // panics, while unreadable settings or an unknown vault come back as errors.
  if (!state) base::diagnostics::panic("the application state is not registered");
  const bool voice_on = modules::enabled_modules(*state).voice;
  auto settings = config::read_voice_config(*state);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto root = vaults::lookup_vault_path(*state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));

  TranscriptState out;
  out.recorded_at_ms = recorded_at_ms(rel_path);

  // `runner` and `row` are filled only when voice is on. A row therefore implies a runner, which
  // is why the code below may use `runner` wherever it has found one.
  std::shared_ptr<runner::Transcriber> runner;
  std::optional<cache_db::TranscriptJob> row;
  bool claimed_live = false;
  if (voice_on) {
    runner = app.states().try_get<runner::Transcriber>();
    if (!runner) base::diagnostics::panic("the transcription runner is not registered");
    RunnerView view = look_at_live_slot(*runner, vault_id, rel_path);
    if (view.listening) {
      out.phase.kind = Kind::Listening;
      out.phase.heard = std::move(view.listening->draft.lines);
      out.phase.volatile_text = std::move(view.listening->volatile_text);
      out.phase.busy = view.listening->busy;
      out.operation_id = std::move(view.listening->operation_id);
      // Returns before the store and the sidecar are read; the three permission flags stay false
      // while the recording is being heard.
      return out;
    }
    claimed_live = view.claimed_live;
    auto cache = app.states().try_get<cache_db::CacheDb>();
    if (!cache) base::diagnostics::panic("the cache database is not registered");
    auto stored = cache->transcript_job(vault_id, rel_path);
    if (!stored) return std::unexpected(std::move(stored.error()));
    row = std::move(*stored);
  }

  // Read even when voice is off, so an existing transcript is still shown; it just can't be
  // inserted then.
  auto sidecar = read_transcript_sidecar(*root, rel_path);
  if (!sidecar) return std::unexpected(std::move(sidecar.error()));

  // These are the stored row's phases from the cache store, a different type from this namespace's
  // `TranscriptPhase`, which is what the front end sees.
  constexpr auto kPending = cache_db::TranscriptPhase::Pending;
  constexpr auto kRunning = cache_db::TranscriptPhase::Running;
  const bool working = row && (row->phase == kPending || row->phase == kRunning);
  auto readiness = [&] {
    return engine::engine_readiness(runner->engine(), *settings, locale::interface_language(app));
  };
  bool probed = false;
  std::optional<engine::Readiness> ready;
  // The test that opens the recording comes last, so the file is touched only when there is
  // neither a transcript nor a job under way. `probed` being true means `ready` holds a value, and
  // the permission check at the end depends on that.
  if (voice_on && !*sidecar && !working && looks_like_ogg(*root, rel_path)) {
    probed = true;
    ready = readiness();
  }
  auto unusable_reason = [&]() -> std::optional<VoiceReasonSpec> {
    if (ready && ready->kind == engine::Readiness::Kind::Unusable) return ready->reason;
    return std::nullopt;
  };

  if (row && row->phase == kPending) {
    out.phase.kind = Kind::Pending;
    // The probe above is skipped while a job is working, so the engine is asked here whether the
    // job is waiting for its model.
    out.phase.awaiting_model = readiness().kind == engine::Readiness::Kind::AwaitingModel;
  } else if (row && row->phase == kRunning) {
    out.phase = running_phase(*runner, vault_id, rel_path, row->progress);
  } else if (*sidecar) {
    out.segments = display_segments((*sidecar)->segments);
    out.phase.kind =
        transcript_in_note(*root, note_path, rel_path, out.segments) ? Kind::Done : Kind::Ready;
    if (const auto& header = (*sidecar)->header) {
      out.provenance = Provenance{header->engine, header->model, header->captured_here};
    }
  } else if (row) {
    switch (row->phase) {
      case cache_db::TranscriptPhase::Failed:
        if (row->reason) out.phase = with_reason(Kind::Failed, *row->reason);
        break;
      case cache_db::TranscriptPhase::Unavailable: {
        // The reason stored with the row wins; the engine's present one only fills in when the row
        // has none.
        auto reason = row->reason ? row->reason : unusable_reason();
        if (reason) out.phase = with_reason(Kind::Unavailable, std::move(*reason));
        break;
      }
      case cache_db::TranscriptPhase::NoSpeech: out.phase.kind = Kind::NoSpeech; break;
      default: break;
    }
  } else if (auto reason = unusable_reason()) {
    out.phase = with_reason(Kind::Unavailable, std::move(*reason));
  }

  if (working) out.operation_id = runner::runner_operation_id(*runner, vault_id, rel_path);
  // A failed or no-speech row does not prevent another attempt, and neither does an engine
  // awaiting its model. A claimed live recording does, because the runner's live slot still holds
  // it.
  out.can_transcribe = probed && ready->kind != engine::Readiness::Kind::Unusable &&
                       ready->kind != engine::Readiness::Kind::NotReady && !claimed_live;
  out.can_insert = voice_on && out.phase.kind == Kind::Ready;
  // The offer to insert without asking needs a row still waiting for its commit. Once that row is
  // gone, a Ready transcript can still be inserted, but only on request.
  out.auto_commit = out.can_insert && settings->transcribe_on_record && row &&
                    row->phase == cache_db::TranscriptPhase::AwaitingCommit;
  return out;
}

}  // namespace nolvi::features::voice::transcribe
