/*
 * Keeps the draft of a running dictation and paces the events that announce its changes.
 * append_heard supplies the punctuation pass and the annotation check, and take_segments filters
 * the batch, stores what is left and rebuilds the lines. emit_paced touches no draft: it works on
 * the Pacer alone, whose lock guards the last and the held emit. It either emits on the calling
 * thread or leaves the emit to one detached thread that sleeps until the interval is over.
 */
#include <thread>

#include "client/base/diagnostics.hpp"
#include "client/base/log.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "text/text.hpp"

namespace nolvi::features::voice::transcribe {

bool draft::take_segments(Draft& draft, std::span<const TranscriptSegment> batch,
                          const DictationPass& dictation, bool guard_off,
                          const HallucinationGuard& is_hallucination) {
  bool kept = false;
  for (const TranscriptSegment& segment : batch) {
    const std::string_view trimmed = text::trim_white_space(segment.text);
    if (trimmed.empty()) continue;
    if (!guard_off && is_hallucination(trimmed)) continue;
    // The draft keeps the text as heard; only its line is trimmed.
    draft.segments.push_back(segment);
    kept = true;
  }
  // A batch of blanks and rejected segments leaves the lines as they were and answers false.
  if (!kept) return false;

  // The pass gets every segment so far, not just this batch, so the lines are replaced; appending
  // would repeat the earlier ones.
  std::vector<std::string> lines;
  for (const TranscriptSegment& shown : dictation(draft.segments)) {
    const std::string_view line = text::trim_white_space(shown.text);
    if (!line.empty()) lines.emplace_back(line);
  }
  draft.lines = std::move(lines);
  return true;
}

bool draft::append_heard(Draft& draft, std::span<const TranscriptSegment> heard,
                         std::optional<std::string_view> language, bool spoken_punctuation,
                         bool guard_off) {
  return take_segments(
      draft, heard,
      [&](const std::vector<TranscriptSegment>& all) {
        return dictation::apply_spoken_punctuation(all, language, spoken_punctuation);
      },
      guard_off, [](std::string_view trimmed) { return guard::is_annotation_only(trimmed); });
}

namespace {

constexpr std::string_view kDraftTarget = "nolvi_client_lib::features::voice::transcribe::draft";

}  // namespace

void draft::emit_paced(platform::shell::App& app, const std::shared_ptr<Pacer>& pacer,
                       std::string_view vault_id, std::string_view rel_path) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point due;
  {
    std::lock_guard hold(pacer->lock);
    const Clock::time_point now = Clock::now();
    if (!pacer->last_emit || now - *pacer->last_emit >= pacer->interval) {
      pacer->last_emit = now;
      pacer->held_emit.reset();
      due = Clock::time_point{};
    } else {
      due = *pacer->last_emit + pacer->interval;
      // That moment is already held, so this update rides on its emit. With a 500 ms interval and
      // an emit at 1000, updates at 1100 and 1300 both come to 1500, and only the first starts a
      // thread.
      if (pacer->held_emit == due) return;
      pacer->held_emit = due;
    }
  }
  if (due == Clock::time_point{}) {
    runner::emit_transcript_changed(app, vault_id, rel_path);
    return;
  }
  auto started = base::diagnostics::spawn(
      std::string("voice-draft-emit"),
      [&app, pacer, due, vault = std::string(vault_id), path = std::string(rel_path)] {
        std::this_thread::sleep_until(due);
        {
          std::lock_guard hold(pacer->lock);
          // A direct emit cleared the held one while this thread slept, or a later one took its
          // place; emitting here too would break the interval.
          if (pacer->held_emit != due) return;
          pacer->held_emit.reset();
          pacer->last_emit = Clock::now();
        }
        runner::emit_transcript_changed(app, vault, path);
      });
  if (!started) {
    // The held emit stays set: the next update after the interval emits.
    log::debug(kDraftTarget, "a held draft waits for the next emit",
               {{"error", started.error().message()}});
    return;
  }
  started->detach();
}

}  // namespace nolvi::features::voice::transcribe
