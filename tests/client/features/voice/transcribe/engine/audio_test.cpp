/*
 * Checks the error texts of the speech engine and the arithmetic that prepares a recording for it.
 * Samples at 48 kHz become 16 kHz floats, long sound is cut into chunks at quiet places, and a
 * short piece is padded before decoding. The chunk offsets then serve to place preview segments in
 * the whole recording and to weigh progress, so the later tests rest on the same sample counts as
 * the cutting test.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "client/features/voice/transcribe/engine/engine.hpp"

namespace nolvi::features::voice::transcribe::engine {
namespace {

using audio::Chunk;

TEST(SpeechError, DisplaysAndRecordsItsReason) {
  auto failed = SpeechError::failed(VoiceReasonSpec::engine_failed("x"));
  EXPECT_EQ(failed.display(), "transcription failed: the speech engine failed: x");
  auto unavailable = SpeechError::unavailable(VoiceReasonSpec::model_not_downloaded());
  EXPECT_EQ(unavailable.display(), "the model is not downloaded yet");
  EXPECT_EQ(unavailable.to_reason(), VoiceReasonSpec::model_not_downloaded());
  EXPECT_EQ(SpeechError::cancelled().display(), "transcription was cancelled");
  EXPECT_EQ(SpeechError::cancelled().to_reason(),
            VoiceReasonSpec::engine_failed("the decoder was cancelled"));
}

TEST(AudioPreparation, ConvertsGroupsOfThreeToFullScaleFloats) {
  const std::int16_t in[] = {3, 6, 9, 300};
  auto out = audio::to_engine_samples(in);
  // Four samples make one group of three and a rest of one, which is averaged over its own length:
  // (3 + 6 + 9) / 3 = 6, then 300 / 1, each divided by 32768.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], 18.0F / (3 * 32768.0F));
  EXPECT_EQ(out[1], 300.0F / 32768.0F);
  const std::int16_t extremes[] = {-32768, -32768, -32768, 32767, 32767, 32767};
  out = audio::to_engine_samples(extremes);
  EXPECT_EQ(out[0], -1.0F);
  EXPECT_LT(out[1], 1.0F);
  EXPECT_GT(out[1], 0.9999F);
}

TEST(AudioPreparation, PadsShortRunsToOnePointOneSeconds) {
  std::vector<float> samples(3200, 0.5F);  // 0.2 s
  audio::pad(samples);
  // 1.1 s at 16 kHz is 17,600 samples; the zeros go after the sound, and a longer run keeps its
  // size.
  ASSERT_EQ(samples.size(), 17'600u);
  EXPECT_EQ(samples[3199], 0.5F);
  EXPECT_EQ(samples[3200], 0.0F);
  std::vector<float> longer(20'000, 0.5F);
  audio::pad(longer);
  EXPECT_EQ(longer.size(), 20'000u);
}

TEST(AudioPreparation, CutsAtTheQuietestFrame) {
  EXPECT_TRUE(audio::cut_chunks({}).empty());
  // 300 s at 16 kHz still fits in one chunk; a single sample more forces a cut.
  std::vector<float> exact(4'800'000, 0.1F);
  EXPECT_EQ(audio::cut_chunks(exact), (std::vector<Chunk>{{0, 4'800'000}}));
  exact.push_back(0.1F);
  EXPECT_EQ(audio::cut_chunks(exact).size(), 2u);

  // 400 s of sound, silent only between 281.0 s and 281.2 s.
  std::vector<float> loud(6'400'000);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = std::sin(static_cast<float>(i)) * 0.5F;
  for (std::size_t i = 4'496'000; i < 4'499'200; ++i) loud[i] = 0.0F;
  // The cut falls 800 samples (50 ms) after the silence starts at 4,496,000, and the next chunk
  // begins exactly where the last one ended.
  EXPECT_EQ(audio::cut_chunks(loud), (std::vector<Chunk>{{0, 4'496'800}, {4'496'800, 6'400'000}}));

  // Equal loudness everywhere: the earliest frame, 270.05 s, 540.1 s...
  std::vector<float> silence(16'000 * 700, 0.0F);
  // Each cut lies 270 s plus 800 samples after the previous one; the 2,558,400 samples left at the
  // end are under 300 s and stay whole.
  EXPECT_EQ(audio::cut_chunks(silence),
            (std::vector<Chunk>{{0, 4'320'800}, {4'320'800, 8'641'600}, {8'641'600, 11'200'000}}));
}

TEST(AudioPreparation, HalfASecondIsOneChunkPaddedToOnePointOneSeconds) {
  const std::vector<std::int16_t> input(24'000, 900);  // 0.5 s at 48 kHz
  const std::vector<float> samples = audio::to_engine_samples(input);
  const std::vector<Chunk> chunks = audio::cut_chunks(samples);
  ASSERT_EQ(chunks, (std::vector<Chunk>{{0, 8'000}}));
  std::vector<float> piece(samples.begin() + chunks[0].start, samples.begin() + chunks[0].end);
  audio::pad(piece);
  EXPECT_EQ(piece.size(), 17'600u);
}

TEST(AudioPreparation, PreviewTimesCountFromTheStartOfTheRecording) {
  // Evenly loud sound: the second chunk starts at 270.05 s.
  const std::vector<Chunk> chunks = audio::cut_chunks(std::vector<float>(16'000 * 700, 0.0F));
  ASSERT_EQ(chunks.size(), 3u);
  struct Case {
    std::size_t chunk;
    std::int64_t t0, t1;  // centiseconds of the chunk
    std::uint64_t start_ms, end_ms;
  };
  // Sample offsets divided by 16 give milliseconds, and centiseconds count ten each: 4,320,800 /
  // 16 = 270,050, plus 2,500 gives 272,550.
  const Case cases[] = {
      {1, 0, 250, 270'050, 272'550},
      {0, 0, 250, 0, 2'500},
      {2, -5, 3, 540'100, 540'130},  // a negative time reads as the chunk's start
  };
  for (const auto& c : cases) {
    const TranscriptSegment s = audio::preview_segment(chunks[c.chunk], " \n heard  ", c.t0, c.t1);
    EXPECT_EQ(s.start_ms, c.start_ms) << c.chunk;
    EXPECT_EQ(s.end_ms, c.end_ms) << c.chunk;
    EXPECT_EQ(s.text, "heard");
    EXPECT_FALSE(s.no_speech.has_value());
    EXPECT_FALSE(s.confidence.has_value());
  }
}

TEST(AudioPreparation, OverallProgressWeighsChunksByLength) {
  const std::vector<Chunk> chunks = {{0, 4'500'000}, {4'500'000, 5'000'000}};
  // Half of 4,500,000 samples out of 5,000,000 is 45 percent; half of the second chunk adds 5 to
  // the 90 already done. An index past the last chunk means all done.
  EXPECT_EQ(audio::overall_progress(chunks, 0, 50), 45u);
  EXPECT_EQ(audio::overall_progress(chunks, 1, 0), 90u);
  EXPECT_EQ(audio::overall_progress(chunks, 1, 50), 95u);
  EXPECT_EQ(audio::overall_progress(chunks, 2, 0), 100u);
  EXPECT_EQ(audio::overall_progress(chunks, 0, 250), 90u);  // clamped to 100
  EXPECT_EQ(audio::overall_progress({}, 0, 50), 0u);
}

}  // namespace
}  // namespace nolvi::features::voice::transcribe::engine
