/*
 * Reads Ogg pages from a recording, joins their segments into Opus packets and decodes those into
 * windows of mono samples. `open_decoder` checks the first page, finds where the audio starts and
 * ends, and returns a reader that owns the file and the libopus decoder. `decode_ogg_opus` goes on
 * from the carried samples of the last window or calls `seek`, then pulls packets until the window
 * is full, while `place` splits each decoded run between window and carry. Decoder, packet
 * position and carry change as windows are decoded, so calls on one reader must not overlap.
 */
#include <fcntl.h>
#include <opus/opus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "client/features/voice/player/player.hpp"
#include "client/features/voice/recorder/recorder.hpp"
#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::features::voice::player {

namespace {

constexpr std::uint64_t kHeaderBytes = 27;
constexpr std::size_t kSearchChunk = 16'384;
constexpr std::uint8_t kContinued = 0x01;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturating sums and products: a huge start time ends at kMax, past any stream end, and gives an
// empty window instead of wrapping round to a valid position.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

template <class T>
T le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<T>(v);
}

// Reads exactly `n` bytes at `offset`: false when the file ends first.
Result<bool> read_exact(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t n) {
  // pread may return fewer bytes than asked, so the loop goes on from `done`. An `n` of 0 succeeds
  // without a read, as for a page with no segments.
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return std::unexpected(CommandError::io(IoError::from_errno(errno, "reading a recording")));
    }
    if (got == 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

CommandError opus_failure(std::string_view call, int code) {
  return CommandError::io(
      IoError(IoErrorKind::Other, fmt::format("{} failed with libopus error {}", call, code)));
}

Result<OpusDecoder*> make_decoder(std::uint8_t channels) {
  int err = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(kSampleRate, channels, &err);
  if (decoder == nullptr || err != OPUS_OK) {
    if (decoder != nullptr) opus_decoder_destroy(decoder);
    return std::unexpected(opus_failure("opus_decoder_create", err));
  }
  return decoder;
}

}  // namespace

Result<kernel::fs::UniqueFd> open_recording_file(const std::filesystem::path& root,
                                                 std::string_view rel, int access) {
  auto fd =
      kernel::fs::open_in_vault(root, rel, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!fd) return fd;
  struct stat st {};
  // The type is checked on the open descriptor, not on the path, so the file checked is the file
  // returned even if the name changes meanwhile.
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(CommandError::io(IoError::from_errno(errno, std::string(rel))));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(CommandError::io(
        IoError(IoErrorKind::InvalidInput, fmt::format("not a regular file: {}", rel))));
  }
  return fd;
}

Result<std::optional<OggPage>> read_page_at(int fd, std::uint64_t offset,
                                            std::uint64_t file_length) {
  if (offset > file_length || file_length - offset < kHeaderBytes) return std::nullopt;
  std::uint8_t header[kHeaderBytes];
  auto got = read_exact(fd, offset, header, kHeaderBytes);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got || std::memcmp(header, "OggS", 4) != 0 || header[4] != 0) return std::nullopt;
  const std::size_t segments = header[26];
  if (file_length - offset < kHeaderBytes + segments) return std::nullopt;
  OggPage page;
  page.lacing.resize(segments);
  got = read_exact(fd, offset + kHeaderBytes, page.lacing.data(), segments);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::nullopt;
  std::uint64_t body = 0;
  for (std::uint8_t l : page.lacing) body += l;
  if (file_length - offset - kHeaderBytes - segments < body) return std::nullopt;
  page.body.resize(body);
  got = read_exact(fd, offset + kHeaderBytes + segments, page.body.data(), body);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::nullopt;

  const std::uint32_t stored = le<std::uint32_t>(header + 22, 4);
  // The checksum covers the page with its own field zeroed, so the stored value is taken out
  // first. Packet data that merely looks like a page header fails here, which lets `find_page` try
  // each match of the pattern.
  std::memset(header + 22, 0, 4);
  std::vector<std::uint8_t> whole(header, header + kHeaderBytes);
  whole.insert(whole.end(), page.lacing.begin(), page.lacing.end());
  whole.insert(whole.end(), page.body.begin(), page.body.end());
  if (recorder::ogg_crc(whole) != stored) return std::nullopt;

  page.offset = offset;
  page.length = kHeaderBytes + segments + body;
  page.header_type = header[5];
  page.granule = le<std::int64_t>(header + 6, 8);
  page.serial = le<std::uint32_t>(header + 14, 4);
  return page;
}

Result<std::optional<OggPage>> find_page(int fd, std::uint64_t from, std::uint64_t limit,
                                         std::uint64_t file_length) {
  std::vector<std::uint8_t> chunk;
  std::uint64_t p = from;
  while (p < limit && p < file_length && file_length - p >= 4) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(kSearchChunk, file_length - p));
    chunk.resize(size);
    auto got = read_exact(fd, p, chunk.data(), size);
    if (!got) return std::unexpected(std::move(got.error()));
    if (!*got) return std::nullopt;
    for (std::size_t i = 0; i + 4 <= size && p + i < limit; ++i) {
      if (std::memcmp(chunk.data() + i, "OggS", 4) != 0) continue;
      auto page = read_page_at(fd, p + i, file_length);
      if (!page) return std::unexpected(std::move(page.error()));
      if (*page) return page;
    }
    if (size < 4) break;
    // Chunks overlap by three bytes so that a pattern split between two is seen: the last offset
    // tested in a full chunk is 16,380, and `p` moves on by 16,381.
    p += size - 3;
    if (size < kSearchChunk) break;  // the chunk reached the end of the file
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- packets

OggPacketReader::OggPacketReader(int fd, std::uint32_t serial, std::uint64_t file_length)
    : fd_(fd), serial_(serial), file_length_(file_length) {}

void OggPacketReader::reset(std::uint64_t offset) {
  offset_ = offset;
  page_.reset();
  segment_ = 0;
  body_at_ = 0;
  partial_.clear();
  in_packet_ = false;
}

// The next page of the stream into `page_`; false at the end of the file.
Result<bool> OggPacketReader::load_page() {
  while (true) {
    auto page = read_page_at(fd_, offset_, file_length_);
    if (!page) return std::unexpected(std::move(page.error()));
    if (!*page) {
      // Damage: step to the next valid page, dropping the packet it cut.
      auto found = find_page(fd_, offset_ + 1, file_length_, file_length_);
      if (!found) return std::unexpected(std::move(found.error()));
      if (!*found) return false;
      page = std::move(found);
      partial_.clear();
      in_packet_ = false;
    }
    offset_ = (*page)->end();
    read_page_ = true;
    if ((*page)->serial != serial_) continue;
    const bool continued = ((*page)->header_type & kContinued) != 0;
    page_ = std::move(**page);
    segment_ = 0;
    body_at_ = 0;
    // A page that doesn't continue a packet means the rest of the pending one is lost; its bytes
    // must not be joined to the next packet.
    if (!continued && in_packet_) {
      partial_.clear();
      in_packet_ = false;
    }
    // With lacing 255, 255, 40, 100, the first three values (550 bytes) belong to the cut packet
    // and reading starts at the 100-byte one. If the values are all 255, `in_packet_` stays false
    // and the next continued page is skipped the same way.
    if (continued && !in_packet_) {
      // The start of this packet is on a page before where reading began.
      while (segment_ < page_->lacing.size()) {
        const std::uint8_t l = page_->lacing[segment_++];
        body_at_ += l;
        if (l < 255) break;
      }
    }
    return true;
  }
}

Result<std::optional<OggPacket>> OggPacketReader::next() {
  while (true) {
    if (!page_ || segment_ >= page_->lacing.size()) {
      auto loaded = load_page();
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      if (!*loaded) return std::nullopt;
      continue;
    }
    const std::size_t count = page_->lacing.size();
    while (segment_ < count) {
      const std::uint8_t l = page_->lacing[segment_++];
      partial_.insert(partial_.end(), page_->body.begin() + static_cast<std::ptrdiff_t>(body_at_),
                      page_->body.begin() + static_cast<std::ptrdiff_t>(body_at_ + l));
      body_at_ += l;
      in_packet_ = true;
      // 255 says the packet goes on, across pages if need be: 255, 255, 10 is one packet of 520
      // bytes, and 255, 0 is one of exactly 255. `partial_` keeps the bytes while the outer loop
      // loads the next page.
      if (l == 255) continue;
      OggPacket packet;
      packet.bytes = std::move(partial_);
      partial_.clear();
      in_packet_ = false;
      // Is another packet ending later on this page?
      bool last = true;
      for (std::size_t k = segment_; k < count; ++k) {
        if (page_->lacing[k] < 255) {
          last = false;
          break;
        }
      }
      packet.granule = page_->granule;
      // A page's granule is the position after the last packet ending on it. With lacing 100, 255,
      // 20, 255 that is the second packet (275 bytes); the final 255 begins one that ends on a
      // later page.
      packet.closes_page = last && page_->granule != -1;
      return packet;
    }
  }
}

// ---------------------------------------------------------------- reader

OggOpusReader::OggOpusReader(OggOpusReader&& other) noexcept { *this = std::move(other); }

// Frees its own decoder, then takes the other's and leaves null behind, so that no decoder is
// destroyed twice. `packets_` holds the bare descriptor that `file_` owns, so the two have to move
// together. The move constructor runs through here too; a new field must be added by hand.
OggOpusReader& OggOpusReader::operator=(OggOpusReader&& other) noexcept {
  if (this == &other) return *this;
  if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
  file_ = std::move(other.file_);
  file_length_ = other.file_length_;
  packets_ = other.packets_;
  decoder_ = std::exchange(other.decoder_, nullptr);
  channels_ = other.channels_;
  pre_skip_ = other.pre_skip_;
  serial_ = other.serial_;
  audio_start_ = other.audio_start_;
  data_end_ = other.data_end_;
  end_position_ = other.end_position_;
  pcm_ = std::move(other.pcm_);
  mixed_ = std::move(other.mixed_);
  position_known_ = other.position_known_;
  position_ = other.position_;
  carry_ = std::move(other.carry_);
  carry_position_ = other.carry_position_;
  continuation_ = other.continuation_;
  next_start_ = other.next_start_;
  return *this;
}

OggOpusReader::~OggOpusReader() {
  if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
}

// `open_decoder` keeps `end_position_` at or above `pre_skip_`, so the difference can't wrap. 49
// samples give (49 + 47) / 48 = 2 ms, 48 give 1.
std::uint64_t OggOpusReader::duration_ms() const { return (end_position_ - pre_skip_ + 47) / 48; }

Result<std::optional<OggOpusReader>> open_decoder(kernel::fs::UniqueFd file) {
  const int fd = file.get();
  const off_t length = ::lseek(fd, 0, SEEK_END);
  if (length < 0) {
    return std::unexpected(CommandError::io(IoError::from_errno(errno, "reading a recording")));
  }
  const auto file_length = static_cast<std::uint64_t>(length);
  auto first = read_page_at(fd, 0, file_length);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return std::nullopt;
  const std::vector<std::uint8_t>& head = (*first)->body;
  if (head.size() < 19 || std::memcmp(head.data(), "OpusHead", 8) != 0 || head[8] > 15 ||
      (head[9] != 1 && head[9] != 2) || head[18] != 0) {
    return std::nullopt;
  }
  OggOpusReader r;
  r.channels_ = head[9];
  r.pre_skip_ = le<std::uint16_t>(head.data() + 10, 2);
  r.serial_ = (*first)->serial;
  r.file_length_ = file_length;

  // The audio starts at the first page of the stream past the headers.
  std::uint64_t at = (*first)->end();
  while (true) {
    auto page = read_page_at(fd, at, file_length);
    if (!page) return std::unexpected(std::move(page.error()));
    // A page with granule −1 also ends the scan, since a long audio packet may begin on it, and so
    // does an unreadable page, which `load_page` steps over later.
    if (!*page || ((*page)->serial == r.serial_ && (*page)->granule != 0)) break;
    at = (*page)->end();
  }
  r.audio_start_ = at;

  // The stream's last page with a granule position, from the end back.
  std::optional<OggPage> last;
  // Walks back in steps and keeps the last match of a step. In a 300,000-byte file with audio from
  // 500, the steps start at 169,386, 38,772 and 500. `limit` bounds where a page starts, not where
  // it ends, so one that crosses into the step before is still found.
  std::uint64_t w =
      std::max(r.audio_start_,
               file_length > kEndSearchStep ? file_length - kEndSearchStep : std::uint64_t{0});
  std::uint64_t limit = file_length;
  while (true) {
    std::uint64_t p = w;
    while (true) {
      auto page = find_page(fd, p, limit, file_length);
      if (!page) return std::unexpected(std::move(page.error()));
      if (!*page) break;
      p = (*page)->end();
      if ((*page)->serial == r.serial_ && (*page)->granule != -1) last = std::move(**page);
    }
    if (last || w <= r.audio_start_) break;
    limit = w;
    w = w - r.audio_start_ > kEndSearchStep ? w - kEndSearchStep : r.audio_start_;
  }
  if (last) {
    r.end_position_ = std::max<std::uint64_t>(
        static_cast<std::uint64_t>(std::max<std::int64_t>(last->granule, 0)), r.pre_skip_);
    r.data_end_ = last->end();
  } else {
    r.end_position_ = r.pre_skip_;
    r.data_end_ = r.audio_start_;
  }
  // A packet takes at least one lacing byte and decodes to at most 5,760 samples, so 1,000 bytes
  // of pages hold no more than 5,760,000. A last granule that claims more is refused, since window
  // sizes are derived from it. An overflowing product exceeds any position and passes. A stream
  // without audio compares 0 with 0 and opens with no duration.
  std::uint64_t room = 0;
  if (!__builtin_mul_overflow(r.data_end_ - r.audio_start_, std::uint64_t{kMaxFrame}, &room) &&
      room < r.end_position_ - r.pre_skip_) {
    return std::nullopt;
  }

  auto decoder = make_decoder(r.channels_);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  r.decoder_ = *decoder;
  r.pcm_.resize(static_cast<std::size_t>(r.channels_) * kMaxFrame);
  r.mixed_.reserve(kMaxFrame);
  r.file_ = std::move(file);
  r.packets_ = OggPacketReader(r.file_.get(), r.serial_, file_length);
  r.packets_.reset(r.audio_start_);
  return std::optional<OggOpusReader>(std::move(r));
}

std::int16_t mix_frame(std::span<const float> frame) {
  double sum = 0;
  for (float v : frame) sum += v;
  const double mean = sum / static_cast<double>(frame.size());
  const double scaled = std::round(mean * 32768.0);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

// Bisects by byte offset for the last page whose granule is at or before the target, then restarts
// decoding there. With pre-skip 312 and a window at 1,000 ms, `start` is 48,312 and the target
// 44,472. The range shrinks each round: `hi` falls to `mid`, or `lo` moves past the page found.
// This relies on granules that rise through the file.
Result<void> OggOpusReader::seek(std::uint64_t start) {
  const std::uint64_t target = start > kPreRoll ? start - kPreRoll : 0;
  std::uint64_t lo = audio_start_;
  std::uint64_t hi = data_end_;
  std::optional<std::uint64_t> best;
  const int fd = file_.get();
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    auto page = find_page(fd, mid, hi, data_end_);
    while (page && *page && ((*page)->serial != serial_ || (*page)->granule == -1)) {
      page = find_page(fd, (*page)->end(), hi, data_end_);
    }
    if (!page) return std::unexpected(std::move(page.error()));
    if (!*page || static_cast<std::uint64_t>((*page)->granule) > target) {
      hi = mid;
    } else {
      best = (*page)->offset;
      lo = (*page)->end();
    }
  }
  // A fresh decoder brings no state from the old place. It is made before the old one is freed, so
  // on failure the reader still holds a valid decoder.
  auto decoder = make_decoder(channels_);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  opus_decoder_destroy(decoder_);
  decoder_ = *decoder;
  packets_.reset(best.value_or(audio_start_));
  carry_.clear();
  // A granule tells where its page ends, not where it starts, so after a jump to `best` the
  // position is unknown until that page's last packet is decoded. From `audio_start_` it counts
  // from 0.
  position_known_ = !best;
  position_ = 0;
  return {};
}

// Splits a run covering positions p to p + k: what lies before `start` is dropped, what lies
// before `end` goes to `out`, the rest to the carry. A run of 960 at 48,000 with a window from
// 48,312 to 48,512 gives 312 dropped, 200 out and 448 carried at 48,512. The clamps keep p ≤ lo ≤
// hi ≤ p + k, so a run wholly past the window is carried whole.
void OggOpusReader::place(std::uint64_t p, std::span<const std::int16_t> run, std::uint64_t start,
                          std::uint64_t end, std::uint64_t n, std::vector<std::int16_t>& out) {
  const std::uint64_t k = run.size();
  const std::uint64_t lo = std::min(p + k, std::max(p, start));
  const std::uint64_t hi = std::min(p + k, std::max(end, lo));
  const std::uint64_t room = n - std::min<std::uint64_t>(n, out.size());
  const std::uint64_t take = std::min(hi - lo, room);
  out.insert(out.end(), run.begin() + static_cast<std::ptrdiff_t>(lo - p),
             run.begin() + static_cast<std::ptrdiff_t>(lo - p + take));
  if (hi < p + k) {
    if (carry_.empty()) carry_position_ = hi;
    carry_.insert(carry_.end(), run.begin() + static_cast<std::ptrdiff_t>(hi - p), run.end());
  }
}

Result<std::vector<std::int16_t>> decode_ogg_opus(OggOpusReader& r, std::uint64_t from_ms,
                                                  std::uint32_t window_ms) {
  const std::uint64_t start = sat_add(r.pre_skip_, sat_mul(48, from_ms));
  const std::uint64_t end = std::min(r.end_position_, sat_add(start, sat_mul(48, window_ms)));
  if (end <= start) return std::vector<std::int16_t>{};
  const std::uint64_t n = end - start;
  // The flag is cleared before any decoding and set again only at the end, so a window that fails
  // midway makes the next call seek rather than go on from a half-moved decoder.
  const bool continued = std::exchange(r.continuation_, false) && r.next_start_ == start;
  if (!continued) {
    if (auto sought = r.seek(start); !sought) return std::unexpected(std::move(sought.error()));
  }

  std::vector<std::int16_t> out;
  out.reserve(static_cast<std::size_t>(n));
  if (!r.carry_.empty()) {
    // Moved out first because `place` may refill the carry: with 1 ms windows, a 960-sample frame
    // is handed on 48 samples at a time.
    std::vector<std::int16_t> carry = std::move(r.carry_);
    r.carry_.clear();
    r.place(r.carry_position_, carry, start, end, n, out);
  }
  while (out.size() < n && !(r.position_known_ && r.position_ >= end)) {
    auto packet = r.packets_.next();
    if (!packet) return std::unexpected(std::move(packet.error()));
    if (!*packet) {
      if (!r.packets_.has_read_page()) {
        return std::unexpected(CommandError::io(
            IoError(IoErrorKind::InvalidData, "the recording holds no readable Ogg page")));
      }
      break;
    }
    const std::vector<std::uint8_t>& bytes = (*packet)->bytes;
    const int decoded = opus_decode_float(r.decoder_, bytes.empty() ? nullptr : bytes.data(),
                                          static_cast<opus_int32>(bytes.size()), r.pcm_.data(),
                                          static_cast<int>(kMaxFrame), 0);
    if (decoded < 0) {
      return std::unexpected(CommandError::io(
          IoError(IoErrorKind::InvalidData,
                  fmt::format("opus_decode_float failed with libopus error {}", decoded))));
    }
    const bool closes = (*packet)->closes_page;
    const auto granule = static_cast<std::uint64_t>(std::max<std::int64_t>((*packet)->granule, 0));
    if (r.position_known_) {
      r.mixed_.clear();
      for (int i = 0; i < decoded; ++i) {
        r.mixed_.push_back(mix_frame(std::span<const float>(
            r.pcm_.data() + static_cast<std::size_t>(i) * r.channels_, r.channels_)));
      }
      // Placed before the position moves on, since `position_` is where this run starts. On a
      // page's last packet the granule replaces the running count, so a shift left by a dropped
      // packet is corrected there.
      r.place(r.position_, r.mixed_, start, end, n, out);
      r.position_ = closes ? granule : r.position_ + static_cast<std::uint64_t>(decoded);
    } else if (closes) {
      // The packet that closes the first page after a seek fixes the position of the one that
      // follows; its own samples and those before it are thrown away.
      r.position_known_ = true;
      r.position_ = granule;
    }
  }
  r.continuation_ = true;
  r.next_start_ = end;
  return out;
}

}  // namespace nolvi::features::voice::player
