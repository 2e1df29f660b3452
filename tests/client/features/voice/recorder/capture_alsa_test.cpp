#include <alsa/asoundlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "client/features/voice/recorder/recorder.hpp"
#include "client/support/scoped_env.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::voice::recorder {
namespace {

namespace stdfs = std::filesystem;

// The real ALSA facility over alsa-lib's own plugins, named by a test
// `.asoundrc` in a temporary HOME: `default` is the `file` plugin reading
// known samples from `infile`, over the `null` device. No sound card is
// needed.
struct AlsaCapture : ::testing::Test {
  test::TempDir dir;
  stdfs::path home = dir.path() / "home";
  stdfs::path infile = dir.path() / "in.raw";
  std::optional<test::ScopedEnv> env;

  void use_asoundrc(std::string_view text) {
    stdfs::create_directories(home);
    std::ofstream(home / ".asoundrc") << text;
    env.emplace(std::initializer_list<std::pair<const char*, const char*>>{
        {"HOME", home.c_str()}, {"ALSA_CONFIG_PATH", nullptr}});
    // alsa-lib keeps its configuration between opens; read the new one.
    snd_config_update_free_global();
  }
  void TearDown() override { snd_config_update_free_global(); }
};

TEST_F(AlsaCapture, KnownSamplesArriveConvertedFromTheFilePlugin) {
  std::vector<std::int16_t> known(4'800);
  for (std::size_t i = 0; i < known.size(); ++i) {
    known[i] = static_cast<std::int16_t>((static_cast<int>(i) * 37) % 20'000 - 10'000);
  }
  std::ofstream(infile, std::ios::binary)
      .write(reinterpret_cast<const char*>(known.data()),
             static_cast<std::streamsize>(known.size() * 2));
  use_asoundrc(
      "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
      "  infile \"" +
      infile.string() + "\"\n  format \"raw\"\n}\n");

  Microphone microphone(platform::audio::alsa_facility());
  ASSERT_TRUE(microphone.probe());
  auto [sender, receiver] = control_channel();
  auto opened = microphone.open(SampleSink(sender), FaultHook(sender));
  ASSERT_TRUE(opened) << opened.error().text.value_or("no device");
  sender = ControlSender(nullptr);
  std::vector<std::int16_t> got;
  while (got.size() < known.size() - 1) {
    auto m = receiver.receive();
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->kind, RecorderMessage::Kind::Samples);
    got.insert(got.end(), m->samples.begin(), m->samples.end());
  }
  microphone.close();
  // Mono at 48 kHz: each sample comes out as it went in, one frame behind.
  got.resize(known.size() - 1);
  EXPECT_EQ(got, std::vector<std::int16_t>(known.begin(), known.end() - 1));
}

TEST_F(AlsaCapture, AMissingDeviceIsNoMicrophone) {
  use_asoundrc("pcm.!default {\n  type hw\n  card \"NoSuchCard\"\n}\n");
  Microphone microphone(platform::audio::alsa_facility());
  auto probed = microphone.probe();
  ASSERT_FALSE(probed);
  EXPECT_EQ(microphone_error(probed.error()).message(), "no microphone is available");
}

}  // namespace
}  // namespace nolvi::features::voice::recorder
