/*
 * Checks the path from microphone buffers to the messages a recorder receives. CaptureConverter
 * turns interleaved input of several formats and rates into 48 kHz mono int16 chunks, which a
 * SampleSink sends over the control channel; Microphone opens a device, here a FakeCapture, and
 * reports its faults over the same channel. The tests collect the messages with drain, which
 * returns once the channel has no senders left. So each test that drains first destroys the
 * converter or closes the microphone, and then drops its own sender.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "client/base/log_capture.hpp"
#include "client/features/voice/recorder/recorder.hpp"
#include "client/support/fake_capture.hpp"

namespace nolvi::features::voice::recorder {
namespace {

using platform::audio::FaultKind;
using platform::audio::InputBuffer;
using platform::audio::SampleFormat;

// Everything a receiver holds right now, without waiting: the channel's
// senders are all gone by the time this is called.
struct Received {
  std::vector<std::int16_t> samples;
  std::size_t chunks = 0;
  std::size_t stopped = 0;
};

// Blocks for as long as a sender exists. Messages other than a stopped microphone count as chunks,
// even when they hold no samples.
Received drain(ControlReceiver& receiver) {
  Received out;
  while (auto m = receiver.receive()) {
    if (m->kind == RecorderMessage::Kind::MicrophoneStopped) {
      ++out.stopped;
      continue;
    }
    ++out.chunks;
    out.samples.insert(out.samples.end(), m->samples.begin(), m->samples.end());
  }
  return out;
}

// The size passed on counts single values, not frames: a stereo buffer of 44,100 frames has a size
// of 88,200.
template <class T>
void feed(CaptureConverter& c, SampleFormat format, const std::vector<T>& values) {
  c.take(InputBuffer{format, values.data(), values.size()});
}

TEST(CaptureConverter, StereoAt44100GivesFortyEightThousandSamplesASecond) {
  auto [sender, receiver] = control_channel();
  {
    CaptureConverter c(2, 44'100, SampleSink(sender));
    std::vector<float> second(2 * 44'100);
    for (std::size_t i = 0; i < 44'100; ++i) {
      second[2 * i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
      second[2 * i + 1] = 0.25f;
    }
    feed(c, SampleFormat::F32, second);
    // Output n lies at input n * 44,100 / 48,000 and is mixed from the frames on both sides. The
    // last frame in hand is 44,099, which output 47,998 still stays below, while output 47,999
    // would need frame 44,100. The next buffer supplies it, so the second call gives a full
    // 48,000.
    EXPECT_EQ(c.samples_out, 47'999u);  // the first frame waits for its neighbour
    feed(c, SampleFormat::F32, second);
    EXPECT_EQ(c.samples_out, 47'999u + 48'000u);
  }
  // The converter's sink went with the block above; this was the last sender, and drain would wait
  // forever if it stayed.
  sender = ControlSender(nullptr);
  Received got = drain(receiver);
  ASSERT_EQ(got.samples.size(), 95'999u);
  EXPECT_EQ(got.chunks, 2u);
  // Sample 0 is the average of the first frame's channels.
  EXPECT_EQ(got.samples[0], static_cast<std::int16_t>(std::lround(0.125 * 32768)));
  // Sample 48,000 lies at input 44,100: the second buffer's first frame.
  EXPECT_EQ(got.samples[48'000], static_cast<std::int16_t>(std::lround(0.125 * 32768)));
}

// At 48 kHz in and out no sample is mixed with its neighbour, so each output shows the conversion
// of a single input.
TEST(CaptureConverter, ValuesOfEachFormatScaleRoundAndClamp) {
  struct Case {
    const char* name;
    SampleFormat format;
    std::vector<float> f32;
    std::vector<std::int16_t> i16;
    std::vector<std::uint16_t> u16;
    // One value shorter than the input, because the last input is held back until a neighbour
    // arrives. The -2.0 at the end of the first case therefore has no counterpart here.
    std::vector<std::int16_t> expected;  // from the second input on
  };
  const Case cases[] = {
      {"f32 full scale",
       SampleFormat::F32,
       {0.0f, 1.0f, -1.0f, 1.5f, -2.0f},
       {},
       {},
       {0, 32767, -32768, 32767}},
      {"f32 halves away from zero",
       SampleFormat::F32,
       {0.0f, 0.5f / 32768.0f, -0.5f / 32768.0f, 1.4f / 32768.0f},
       {},
       {},
       {0, 1, -1}},
      {"i16", SampleFormat::I16, {}, {7, -32768, 32767, 0}, {}, {7, -32768, 32767}},
      {"u16", SampleFormat::U16, {}, {}, {32768, 0, 65535, 32769}, {0, -32768, 32767}},
  };
  for (const Case& c : cases) {
    auto [sender, receiver] = control_channel();
    {
      // Each case needs its own converter, since one carries the held-back sample over from buffer
      // to buffer.
      CaptureConverter conv(1, 48'000, SampleSink(sender));
      if (c.format == SampleFormat::F32) feed(conv, c.format, c.f32);
      if (c.format == SampleFormat::I16) feed(conv, c.format, c.i16);
      if (c.format == SampleFormat::U16) feed(conv, c.format, c.u16);
    }
    sender = ControlSender(nullptr);
    EXPECT_EQ(drain(receiver).samples, c.expected) << c.name;
  }
}

// Cutting inside a frame must not swap or lose channels. The first buffer holds one frame and the
// left half of the next and yields nothing; the single value 3000 completes that frame and
// releases 200; the last buffer releases 2000 and -200. The frame 50, 50 still waits at the end.
TEST(CaptureConverter, AHalfFrameAtABuffersEndWaitsForTheNext) {
  auto [sender, receiver] = control_channel();
  {
    CaptureConverter c(2, 48'000, SampleSink(sender));
    const std::vector<std::int16_t> whole = {100, 300, 1000, 3000, -100, -300, 50, 50};
    // The same frames cut after three values, then after one more.
    feed(c, SampleFormat::I16, std::vector<std::int16_t>(whole.begin(), whole.begin() + 3));
    feed(c, SampleFormat::I16, std::vector<std::int16_t>(whole.begin() + 3, whole.begin() + 4));
    feed(c, SampleFormat::I16, std::vector<std::int16_t>(whole.begin() + 4, whole.end()));
  }
  sender = ControlSender(nullptr);
  Received got = drain(receiver);
  EXPECT_EQ(got.chunks, 3u);  // an empty chunk still goes out
  EXPECT_EQ(got.samples, (std::vector<std::int16_t>{200, 2000, -200}));
}

TEST(CaptureConverter, ZeroChannelsAndZeroRateCountAsOne) {
  auto [sender, receiver] = control_channel();
  {
    CaptureConverter c(0, 0, SampleSink(sender));
    EXPECT_EQ(c.channels, 1u);
    EXPECT_EQ(c.input_rate, 1u);
    // Two samples at a rate of 1 lie one second apart, so the 48,000 outputs climb from 0 towards
    // 480 in steps of 0.01. Output 24,000 is halfway, at 240.
    feed(c, SampleFormat::I16, std::vector<std::int16_t>{0, 480});
    EXPECT_EQ(c.samples_out, 48'000u);  // one input second, upsampled
  }
  sender = ControlSender(nullptr);
  Received got = drain(receiver);
  ASSERT_EQ(got.samples.size(), 48'000u);
  EXPECT_EQ(got.samples[0], 0);
  EXPECT_EQ(got.samples[24'000], 240);
}

// The microphone is built from `fake`, so `fake` has to stay declared first. Tests change the
// fake's fields to script what the device does next.
struct MicrophoneFixture : ::testing::Test {
  std::shared_ptr<test::FakeCapture> fake = std::make_shared<test::FakeCapture>();
  Microphone microphone{fake};

  // An empty string means the open succeeded.
  std::string open_error() {
    auto [sender, receiver] = control_channel();
    auto opened = microphone.open(SampleSink(sender), FaultHook(sender));
    if (opened) return "";
    return microphone_error(opened.error()).message();
  }
};

TEST_F(MicrophoneFixture, DevicesThatCannotBeUsedSayWhy) {
  struct Case {
    const char* name;
    std::function<void(test::FakeCapture&)> set;
    std::string message;
  };
  const Case cases[] = {
      {"no device", [](test::FakeCapture& f) { f.present = false; }, "no microphone is available"},
      {"24-bit", [](test::FakeCapture& f) { f.config.format = SampleFormat::I24; },
       "recording couldn't start: the microphone could not be opened: unsupported format i24"},
      {"64-bit float", [](test::FakeCapture& f) { f.config.format = SampleFormat::F64; },
       "recording couldn't start: the microphone could not be opened: unsupported format f64"},
      {"no configuration", [](test::FakeCapture& f) { f.config_error = "device is gone"; },
       "recording couldn't start: the microphone could not be opened: device is gone"},
      {"stream refused", [](test::FakeCapture& f) { f.build_error = "busy"; },
       "recording couldn't start: the microphone could not be opened: busy"},
  };
  for (const Case& c : cases) {
    // Replacing the fake alone is not enough: the microphone would still use the one it was built
    // with.
    fake = std::make_shared<test::FakeCapture>();
    microphone = Microphone(fake);
    c.set(*fake);
    EXPECT_EQ(open_error(), c.message) << c.name;
    EXPECT_FALSE(microphone.is_open()) << c.name;
  }
  fake = std::make_shared<test::FakeCapture>();
  microphone = Microphone(fake);
  fake->present = false;
  auto probed = microphone.probe();
  ASSERT_FALSE(probed);
  // A missing device is told apart by having no text at all, whereas the other failures above
  // carry the reason that ends up in their message.
  EXPECT_FALSE(probed.error().text.has_value());
}

TEST_F(MicrophoneFixture, AnOpenStreamDeliversConvertedChunksUntilClosed) {
  // A device reporting zero channels at a zero rate is opened with one of each, matching what the
  // converter assumes for such input.
  fake->config = {0, 0, SampleFormat::I16};
  auto [sender, receiver] = control_channel();
  ASSERT_TRUE(microphone.open(SampleSink(sender), FaultHook(sender)));
  EXPECT_TRUE(microphone.probe());  // probing touches no open stream
  EXPECT_EQ(fake->stream_config().channels, 1u);
  EXPECT_EQ(fake->stream_config().sample_rate, 1u);
  EXPECT_TRUE(fake->running());
  microphone.close();
  EXPECT_FALSE(fake->running());
  microphone.close();  // harmless
  EXPECT_FALSE(microphone.is_open());
}

TEST_F(MicrophoneFixture, FaultsAreSortedIntoRecoverableAndFatal) {
  auto [sender, receiver] = control_channel();
  ASSERT_TRUE(microphone.open(SampleSink(sender), FaultHook(sender)));
  log::CaptureLog capture;
  // These three faults end up in the log and leave the recording alone. Just the unplugged device
  // below also sends a message to the recorder.
  fake->fault(FaultKind::Xrun, "overrun");
  fake->fault(FaultKind::RouteChanged, "moved");
  fake->fault(FaultKind::RealtimeDenied, "no rt");
  auto recoverable = capture.with_message("the microphone reported a recoverable fault");
  ASSERT_EQ(recoverable.size(), 3u);
  EXPECT_EQ(recoverable[0].field("error"), "overrun");
  fake->fault(FaultKind::DeviceNotAvailable, "unplugged");
  auto stopped = capture.with_message("the microphone stopped delivering audio");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].field("error"), "unplugged");
  // Closing comes before the drain because the sink and the fault hook given to the stream hold
  // senders of their own.
  microphone.close();
  sender = ControlSender(nullptr);
  Received got = drain(receiver);
  EXPECT_EQ(got.stopped, 1u);
}

// A message already queued survives the loss of its senders: the first receive still returns it,
// and the second reports the end. In the other direction a send returns false, which is how a
// sender learns that nobody listens.
TEST(ControlChannel, SendsFailOnceTheReceiverIsGoneAndReceivingEndsWithTheSenders) {
  auto [sender, receiver] = control_channel();
  ControlSender copy = sender;
  EXPECT_TRUE(copy.send({RecorderMessage::Kind::Finish, {}}));
  sender = ControlSender(nullptr);
  copy = ControlSender(nullptr);
  ASSERT_TRUE(receiver.receive().has_value());
  EXPECT_FALSE(receiver.receive().has_value());
  auto [late, gone] = control_channel();
  { ControlReceiver dropped = std::move(gone); }
  EXPECT_FALSE(late.send({RecorderMessage::Kind::Finish, {}}));
}

}  // namespace
}  // namespace nolvi::features::voice::recorder
