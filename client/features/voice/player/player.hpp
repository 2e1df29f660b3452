#pragma once

// Playback of voice recordings: the Ogg Opus reader that decodes a
// recording into windows of 16-bit mono samples at 48,000 a second, the
// open readers of the front end behind their handles (`VoicePlayers`), and
// the commands `voice_audio_open`, `voice_audio_window` and
// `voice_audio_close`.
//
//   auto file = player::open_recording_file(root, "assets/voice-x.ogg", O_RDONLY);
//   auto reader = player::open_decoder(std::move(*file));   // none: not Ogg Opus
//   auto samples = player::decode_ogg_opus(**reader, 0, 1'000);
//   auto more = player::decode_ogg_opus(**reader, 1'000, 1'000);  // decodes on
//
// Windows that follow each other decode on from where the last one ended;
// any other window seeks by bisecting the file's pages and decodes 80 ms of
// pre-roll before its start. Sample positions are the stream's granule
// positions, the pre-skip included: t ms is pre-skip + 48 × t.
//
// Every file of a recording (the recording, its staging file, its sidecar)
// is opened by `open_recording_file`: regular files only, never through a
// link and never waiting, so a FIFO named like a recording can't hold a
// pool thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/kernel/fs/unique_fd.hpp"
#include "client/platform/shell/invocation.hpp"

struct OpusDecoder;

namespace nolvi::features::voice::player {

inline constexpr std::uint32_t kSampleRate = 48'000;
// At most this many readers are open at once for the front end.
inline constexpr std::size_t kMaxOpenPlayers = 64;
// A window is held whole in memory, and tiny Opus packets expand thousands
// of times, so a window is at most ten minutes long.
inline constexpr std::uint32_t kMaxWindowMs = 600'000;
// Twice the largest possible Ogg page: the step of the search for the
// stream's last page.
inline constexpr std::uint64_t kEndSearchStep = 130'614;
// 80 ms decoded before a window's start after a seek.
inline constexpr std::uint64_t kPreRoll = 3'840;
// 120 ms at 48 kHz, the longest Opus packet.
inline constexpr std::size_t kMaxFrame = 5'760;

// Opens the file `rel` of the vault at `root` with `access` (O_RDONLY or
// O_RDWR): no link in any component, O_NONBLOCK so that a FIFO never
// blocks the open, and refused (Io of kind invalid input, "not a regular
// file: {rel}") when it is not a regular file.
Result<kernel::fs::UniqueFd> open_recording_file(const std::filesystem::path& root,
                                                 std::string_view rel, int access);

// One Ogg page as read from a file.
struct OggPage {
  std::uint64_t offset = 0;   // of the capture pattern
  std::uint64_t length = 0;   // 27 + segment count + body length
  std::int64_t granule = -1;  // −1 when no packet ends on the page
  std::uint32_t serial = 0;
  std::uint8_t header_type = 0;
  std::vector<std::uint8_t> lacing;
  std::vector<std::uint8_t> body;
  std::uint64_t end() const { return offset + length; }
};

// The page at byte `offset` of a file of `file_length` bytes: none when
// fewer than 27 bytes remain, the pattern or version is wrong, the page
// runs past the end or its checksum does not match; an Io error when a read
// fails.
Result<std::optional<OggPage>> read_page_at(int fd, std::uint64_t offset,
                                            std::uint64_t file_length);

// The first valid page at or after `from` whose capture pattern starts
// before `limit`, in a file of `file_length` bytes.
Result<std::optional<OggPage>> find_page(int fd, std::uint64_t from, std::uint64_t limit,
                                         std::uint64_t file_length);

// One packet of the stream, with whether it closes its page (the last
// packet ending on a page that has a granule position) and that position.
struct OggPacket {
  std::vector<std::uint8_t> bytes;
  bool closes_page = false;
  std::int64_t granule = -1;
};

// The stream's packets in order from a byte offset. A packet continued
// from a page before the start is dropped; a damaged page is stepped over
// (the packet it cut is dropped) to the next valid page.
class OggPacketReader {
 public:
  OggPacketReader() = default;
  OggPacketReader(int fd, std::uint32_t serial, std::uint64_t file_length);
  // Starts afresh at `offset`: nothing pending, nothing continued.
  void reset(std::uint64_t offset);
  // The next packet; none at the end of the file.
  Result<std::optional<OggPacket>> next();
  bool has_read_page() const { return read_page_; }

 private:
  Result<bool> load_page();

  int fd_ = -1;
  std::uint32_t serial_ = 0;
  std::uint64_t file_length_ = 0;
  std::uint64_t offset_ = 0;
  std::optional<OggPage> page_;
  std::size_t segment_ = 0;  // next lacing value of the page
  std::size_t body_at_ = 0;  // its first byte in the body
  std::vector<std::uint8_t> partial_;
  bool in_packet_ = false;  // `partial_` holds the start of a packet
  bool read_page_ = false;
};

// A recording open for decoding. Move-only; owns its file and decoder.
class OggOpusReader {
 public:
  OggOpusReader(OggOpusReader&& other) noexcept;
  OggOpusReader& operator=(OggOpusReader&& other) noexcept;
  OggOpusReader(const OggOpusReader&) = delete;
  OggOpusReader& operator=(const OggOpusReader&) = delete;
  ~OggOpusReader();

  // ceil((end position − pre-skip) / 48).
  std::uint64_t duration_ms() const;
  std::uint16_t pre_skip() const { return pre_skip_; }
  std::uint8_t channels() const { return channels_; }
  std::uint64_t end_position() const { return end_position_; }

 private:
  OggOpusReader() = default;
  friend Result<std::optional<OggOpusReader>> open_decoder(kernel::fs::UniqueFd file);
  friend Result<std::vector<std::int16_t>> decode_ogg_opus(OggOpusReader& reader,
                                                           std::uint64_t from_ms,
                                                           std::uint32_t window_ms);
  Result<void> seek(std::uint64_t start);
  void place(std::uint64_t p, std::span<const std::int16_t> run, std::uint64_t start,
             std::uint64_t end, std::uint64_t n, std::vector<std::int16_t>& out);

  kernel::fs::UniqueFd file_;
  std::uint64_t file_length_ = 0;
  OggPacketReader packets_;
  OpusDecoder* decoder_ = nullptr;
  std::uint8_t channels_ = 1;
  std::uint16_t pre_skip_ = 0;
  std::uint32_t serial_ = 0;
  std::uint64_t audio_start_ = 0;
  std::uint64_t data_end_ = 0;
  std::uint64_t end_position_ = 0;
  std::vector<float> pcm_;
  std::vector<std::int16_t> mixed_;
  bool position_known_ = false;
  std::uint64_t position_ = 0;
  std::vector<std::int16_t> carry_;
  std::uint64_t carry_position_ = 0;
  bool continuation_ = false;
  std::uint64_t next_start_ = 0;
};

// A reader over `file`, none when it is not a playable Ogg Opus recording
// (the file is then closed), or an Io error.
Result<std::optional<OggOpusReader>> open_decoder(kernel::fs::UniqueFd file);

// The samples of [from_ms, from_ms + window_ms) up to the stream's end.
Result<std::vector<std::int16_t>> decode_ogg_opus(OggOpusReader& reader, std::uint64_t from_ms,
                                                  std::uint32_t window_ms);

// One decoded frame of `channels` values mixed to a sample: the mean times
// 32,768, rounded half away from zero, clamped to 16 bits.
std::int16_t mix_frame(std::span<const float> frame);

// The front end's open readers (a shared state registered at start-up).
class VoicePlayers {
 public:
  struct Player {
    std::mutex lock;
    OggOpusReader reader;
    explicit Player(OggOpusReader r) : reader(std::move(r)) {}
  };

  // Stores the reader under the next handle (never 0); Io "too many
  // recordings are open for playback; close one first" when 64 are open.
  Result<std::uint32_t> insert(OggOpusReader reader);
  std::shared_ptr<Player> find(std::uint32_t handle);
  void remove(std::uint32_t handle);

 private:
  std::mutex lock_;
  std::map<std::uint32_t, std::shared_ptr<Player>> players_;
  std::uint32_t last_handle_ = 0;
};

// The three playback commands, for the dispatcher.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::voice::player
