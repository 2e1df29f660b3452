#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/kernel/fs/unique_fd.hpp"

struct OpusEncoder;

// The Ogg page writer: one logical stream on a file, pages numbered from 0,
// each with the serial number and its checksum, a page's granule position
// that of the last packet ending on it; and the Ogg Opus writer over it,
// which encodes 20 ms packets and writes and syncs one page per second of
// audio.
namespace nolvi::features::voice::recorder {

// The largest recording file, in bytes.
inline constexpr std::uint64_t kSizeLimitBytes = 26'214'400;

// Every recording's one logical Ogg stream has this serial number.
inline constexpr std::uint32_t kStreamSerial = 0x2D9B4F63;
inline constexpr std::uint32_t kPreSkip = 312;
inline constexpr std::size_t kFrameSamples = 960;
inline constexpr std::size_t kPacketsPerPage = 50;

// The Ogg page checksum: polynomial 0x04C11DB7, most significant bit first,
// initial value 0, no final XOR.
std::uint32_t ogg_crc(std::span<const std::uint8_t> bytes);

enum class PacketEnd : std::uint8_t { None, Page, Stream };

class OggPageWriter {
 public:
  OggPageWriter(kernel::fs::UniqueFd file, std::uint32_t serial);
  // Adds a packet with its granule position; `end` completes the page (with
  // Stream, the page carries the end-of-stream flag). A page also ends by
  // itself when its segment table is full. Returns 0 or an errno value.
  int write_packet(std::span<const std::uint8_t> packet, std::int64_t granule, PacketEnd end);
  // Flushes the file to stable storage; 0 or an errno value.
  int sync();
  std::uint64_t position() const { return position_; }

 private:
  int flush_page(bool end_of_stream);

  kernel::fs::UniqueFd file_;
  std::uint32_t serial_;
  std::uint32_t sequence_ = 0;
  std::uint64_t position_ = 0;
  std::vector<std::uint8_t> segments_;
  std::vector<std::uint8_t> body_;
  std::int64_t granule_ = -1;  // of the last packet completed on the page
  bool continued_ = false;     // the page starts inside a packet
};

// ---------------------------------------------------------------------------
// The Ogg Opus writer.

enum class WriterStatus : std::uint8_t { Sound, NoSound, Failed };

// What became of a recording's audio.
struct WriterOutcome {
  std::uint64_t samples = 0;
  WriterStatus status = WriterStatus::NoSound;
  std::optional<CommandError> error;  // Failed only
};

class OggOpusWriter {
 public:
  // Creates the encoder (48 kHz mono, VoIP, voice, constant 32 kbit/s) and
  // writes and syncs the two header pages (96 bytes). Fails with Io naming
  // the libopus call or the write.
  static Result<OggOpusWriter> create(kernel::fs::UniqueFd file, std::uint64_t size_limit_bytes);

  OggOpusWriter(OggOpusWriter&& other) noexcept;
  OggOpusWriter& operator=(OggOpusWriter&& other) noexcept;
  OggOpusWriter(const OggOpusWriter&) = delete;
  OggOpusWriter& operator=(const OggOpusWriter&) = delete;
  ~OggOpusWriter();

  // Takes samples in order until the size limit is reached; encodes every
  // full 20 ms frame and writes a page for each 50 packets that still
  // leaves room for a last page of 51. Gives how many were taken.
  Result<std::size_t> take(std::span<const std::int16_t> samples);
  // Pads the last frame (and the pre-skip) with silence, writes the
  // end-of-stream page at granule samples + 312 and closes the file. A
  // writer with no samples writes nothing more.
  WriterOutcome finish() &&;

  // The size of a page of the pending packets and `extra` more as large as
  // the largest of them.
  std::uint64_t page_size(std::size_t extra) const;

  std::uint64_t samples() const { return samples_; }
  std::uint64_t samples_on_disk() const { return samples_on_disk_; }
  std::uint64_t bytes_on_disk() const { return bytes_on_disk_; }
  std::uint64_t size_limit_bytes() const { return size_limit_bytes_; }
  bool limit_reached() const { return limit_reached_; }

 private:
  OggOpusWriter(OpusEncoder* encoder, OggPageWriter pages, std::uint64_t size_limit_bytes);
  Result<void> encode_frame();
  Result<void> flush_pages(PacketEnd end, std::optional<std::uint64_t> granule_cap);

  std::vector<float> pcm_;
  std::vector<std::vector<std::uint8_t>> pending_;
  OpusEncoder* encoder_ = nullptr;
  std::uint32_t channels_ = 1;
  std::optional<OggPageWriter> pages_;
  std::uint64_t size_limit_bytes_ = kSizeLimitBytes;
  std::uint64_t packets_encoded_ = 0;
  std::uint64_t samples_ = 0;
  std::uint64_t samples_on_disk_ = 0;
  std::uint64_t bytes_on_disk_ = 0;
  double sum_squares_ = 0;
  bool limit_reached_ = false;
};

}  // namespace nolvi::features::voice::recorder
