#include <cstdlib>

#include "client/base/log.hpp"
#include "client/features/voice/recorder/recorder.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"

namespace nolvi::features::voice::recorder {

namespace {

constexpr std::size_t kThreadStack = 2u << 20;
constexpr std::string_view kTarget = "nolvi_client_lib::features::voice::recorder";

// Hands the kept samples to the live transcription. Once it is abandoned,
// gone or a minute behind, the hand-off is let go for the rest of the
// recording.
void feed_live(std::shared_ptr<transcribe::live::LiveHandoff>& live,
               std::span<const std::int16_t> kept) {
  using transcribe::live::LiveHandoff;
  using transcribe::live::LiveMessage;
  if (!live) return;
  if (live->abandoned.load()) {
    live.reset();
    return;
  }
  if (kept.empty()) return;
  const std::uint64_t queued = live->queued_samples.fetch_add(kept.size()) + kept.size();
  if (queued > LiveHandoff::kQueuedLimit) {
    log::warn(kTarget,
              "the live transcription fell a minute behind; the recording is transcribed when it "
              "stops");
    transcribe::live::abandon_live(*live, std::nullopt);
    live.reset();
    return;
  }
  LiveMessage audio{LiveMessage::Kind::Audio, {kept.begin(), kept.end()}, {}};
  if (!live->control || !live->control(std::move(audio))) live.reset();
}

}  // namespace

WriterOutcome run_recorder_thread(RecorderThreadStart start) {
  OggOpusWriter& writer = start.writer;
  // The meter's peak and window run on across chunks.
  std::uint32_t peak = 0;
  std::size_t window = 0;
  while (true) {
    std::optional<RecorderMessage> message = start.control.receive();
    if (!message || message->kind == RecorderMessage::Kind::Finish) {
      // Whoever asked to finish joins the thread and takes the outcome.
      return std::move(writer).finish();
    }
    if (message->kind == RecorderMessage::Kind::MicrophoneStopped) break;

    auto taken = writer.take(message->samples);
    if (!taken) {
      // The pages already synced stay; the file gets no end-of-stream page.
      WriterOutcome failed{writer.samples(), WriterStatus::Failed, std::move(taken.error())};
      start.completion(start.generation);
      return failed;
    }
    const std::size_t n = *taken;
    feed_live(start.live, std::span(message->samples).first(n));
    if (n > 0) {
      const std::uint64_t elapsed = writer.samples() / 48;
      const auto remaining =
          remaining_ms(writer.size_limit_bytes(), writer.bytes_on_disk(), writer.samples(),
                       writer.samples_on_disk(), writer.limit_reached());
      for (std::size_t i = 0; i < n; ++i) {
        peak = std::max<std::uint32_t>(
            peak, static_cast<std::uint32_t>(std::abs(static_cast<int>(message->samples[i]))));
        if (++window < kMeterWindow) continue;
        const MeterValues values{remaining, elapsed, peak_level(peak)};
        start.meter->write(values);
        start.emitter(recording_snapshot(start.asset_path, values), std::nullopt);
        window = 0;
        peak = 0;
      }
    }
    if (writer.limit_reached()) break;
  }
  // The recording ended by itself: finish the file, then let the recorder
  // stop and claim it.
  WriterOutcome outcome = std::move(writer).finish();
  start.completion(start.generation);
  return outcome;
}

WriterOutcome RecorderThread::join() {
  if (handle_.joinable()) handle_.join();
  if (outcome_ && *outcome_) return std::move(**outcome_);
  return {0, WriterStatus::Failed,
          CommandError::io(IoError(IoErrorKind::Other, "the recorder thread ended abnormally"))};
}

std::expected<RecorderThread, std::error_code> spawn_recorder_thread(RecorderThreadStart start) {
  auto outcome = std::make_shared<std::optional<WriterOutcome>>();
  auto owned = std::make_shared<RecorderThreadStart>(std::move(start));
  auto handle = base::diagnostics::spawn(
      "voice-recorder", [owned, outcome] { *outcome = run_recorder_thread(std::move(*owned)); },
      kThreadStack);
  if (!handle) return std::unexpected(handle.error());
  return RecorderThread(std::move(*handle), std::move(outcome));
}

}  // namespace nolvi::features::voice::recorder
