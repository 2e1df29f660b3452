/*
 * Encodes 16-bit samples to Opus and writes them to an Ogg file within a size limit. create writes
 * and syncs the two headers; take then gathers samples in pcm_, encode_frame turns each full frame
 * into a packet in pending_, and flush_pages writes and syncs a page of them. finish consumes the
 * writer, pads the last frame and writes the end-of-stream page. Space for that page is kept free
 * all along, which is what decides when the limit is reached.
 */
#include <opus/opus.h>

#include <cmath>

#include <fmt/format.h>

#include "client/features/voice/recorder/recorder.hpp"

namespace nolvi::features::voice::recorder {

namespace {

constexpr std::int32_t kBitrate = 32'000;
constexpr std::size_t kMaxPacketBytes = 1'275;
// Compared with the root mean square of the raw 16-bit values, not of the scaled floats: a steady
// 32 counts as silence, a steady 33 as sound.
constexpr double kSilenceRms = 32.768;  // 0.001 of full scale

CommandError opus_failure(std::string_view call, int code) {
  return CommandError::io(
      IoError(IoErrorKind::Other, fmt::format("{} failed with libopus error {}", call, code)));
}

CommandError write_failure(int err, std::string_view what) {
  return CommandError::io(IoError::from_errno(err, what));
}

// Numbers go low byte first, so a rate of 48,000 is written as 80 BB 00 00. The second 1 is the
// channel count and must match the one given to opus_encoder_create. The pre-skip has two bytes
// and must fit in them.
std::vector<std::uint8_t> identification_header() {
  std::vector<std::uint8_t> h = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
  h.push_back(kPreSkip & 0xff);
  h.push_back(kPreSkip >> 8);
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(kSampleRate >> (8 * i)));
  h.insert(h.end(), {0, 0, 0});  // output gain, channel mapping family
  return h;
}

std::vector<std::uint8_t> comment_header() {
  // The 5 is the byte length of the vendor text and must change with it; the last four zeros say
  // that no comments follow.
  return {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 5, 0, 0, 0, 'n', 'o', 'l', 'v', 'i', 0, 0, 0, 0};
}

}  // namespace

Result<OggOpusWriter> OggOpusWriter::create(kernel::fs::UniqueFd file,
                                            std::uint64_t size_limit_bytes) {
  int err = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &err);
  if (encoder == nullptr || err != OPUS_OK) {
    if (encoder != nullptr) opus_encoder_destroy(encoder);
    return std::unexpected(opus_failure("opus_encoder_create", err));
  }
  // From here the writer owns the encoder, so the early returns below free it through the
  // destructor.
  OggOpusWriter writer(encoder, OggPageWriter(std::move(file), kStreamSerial), size_limit_bytes);
  if (int e = opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE)); e != OPUS_OK) {
    return std::unexpected(opus_failure("opus_encoder_ctl(OPUS_SET_SIGNAL)", e));
  }
  // A constant bit rate keeps packets the same size, 80 bytes for 20 ms at this rate, which
  // page_size relies on to predict a packet not yet encoded.
  if (int e = opus_encoder_ctl(encoder, OPUS_SET_VBR(0)); e != OPUS_OK) {
    return std::unexpected(opus_failure("opus_encoder_ctl(OPUS_SET_VBR)", e));
  }
  if (int e = opus_encoder_ctl(encoder, OPUS_SET_BITRATE(kBitrate)); e != OPUS_OK) {
    return std::unexpected(opus_failure("opus_encoder_ctl(OPUS_SET_BITRATE)", e));
  }
  OggPageWriter& pages = *writer.pages_;
  if (int e = pages.write_packet(identification_header(), 0, PacketEnd::Page)) {
    return std::unexpected(write_failure(e, "writing a recording's headers"));
  }
  if (int e = pages.write_packet(comment_header(), 0, PacketEnd::Page)) {
    return std::unexpected(write_failure(e, "writing a recording's headers"));
  }
  if (int e = pages.sync()) return std::unexpected(write_failure(e, "syncing a recording"));
  writer.bytes_on_disk_ = pages.position();
  return writer;
}

OggOpusWriter::OggOpusWriter(OpusEncoder* encoder, OggPageWriter pages,
                             std::uint64_t size_limit_bytes)
    : encoder_(encoder), pages_(std::move(pages)), size_limit_bytes_(size_limit_bytes) {
  pcm_.reserve(kFrameSamples);
  pending_.reserve(kPacketsPerPage + 1);
}

// Assignment destroys the encoder it finds, so encoder_ must already be null by its default
// initializer.
OggOpusWriter::OggOpusWriter(OggOpusWriter&& other) noexcept { *this = std::move(other); }

OggOpusWriter& OggOpusWriter::operator=(OggOpusWriter&& other) noexcept {
  if (this == &other) return *this;
  if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
  pcm_ = std::move(other.pcm_);
  pending_ = std::move(other.pending_);
  encoder_ = std::exchange(other.encoder_, nullptr);
  channels_ = other.channels_;
  pages_ = std::move(other.pages_);
  // A moved-from optional still holds a value, so it is emptied explicitly.
  other.pages_.reset();
  size_limit_bytes_ = other.size_limit_bytes_;
  packets_encoded_ = other.packets_encoded_;
  samples_ = other.samples_;
  samples_on_disk_ = other.samples_on_disk_;
  bytes_on_disk_ = other.bytes_on_disk_;
  sum_squares_ = other.sum_squares_;
  limit_reached_ = other.limit_reached_;
  return *this;
}

OggOpusWriter::~OggOpusWriter() {
  if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

Result<void> OggOpusWriter::encode_frame() {
  std::uint8_t packet[kMaxPacketBytes];
  const int frame = static_cast<int>(pcm_.size() / channels_);
  const opus_int32 n = opus_encode_float(encoder_, pcm_.data(), frame, packet, sizeof packet);
  if (n < 0) return std::unexpected(opus_failure("opus_encode_float", n));
  pending_.emplace_back(packet, packet + n);
  ++packets_encoded_;
  pcm_.clear();
  return {};
}

// Size of a page with the pending packets plus `extra` more, each assumed as large as the largest
// pending one. A packet costs its bytes and one lacing byte per started run of 255: 50 packets of
// 80 bytes make 27 + 50 * 81 = 4,077, and one more makes 4,158.
std::uint64_t OggOpusWriter::page_size(std::size_t extra) const {
  std::uint64_t size = 27;
  std::uint64_t largest = 0;
  for (const auto& p : pending_) {
    size += p.size() + p.size() / 255 + 1;
    largest = std::max<std::uint64_t>(largest, p.size());
  }
  return size + extra * (largest + largest / 255 + 1);
}

Result<void> OggOpusWriter::flush_pages(PacketEnd end, std::optional<std::uint64_t> granule_cap) {
  const std::size_t p = pending_.size();
  for (std::size_t k = 0; k < p; ++k) {
    // The position after this packet, counted in samples from the first frame: with 100 packets
    // encoded and 50 pending, the first gets 51 frames and the last 100.
    std::uint64_t granule = (packets_encoded_ - p + k + 1) * kFrameSamples;
    if (granule_cap && granule > *granule_cap) granule = *granule_cap;
    const PacketEnd kind = k + 1 == p ? end : PacketEnd::None;
    if (int e = pages_->write_packet(pending_[k], static_cast<std::int64_t>(granule), kind)) {
      pending_.clear();
      return std::unexpected(write_failure(e, "writing a recording's page"));
    }
  }
  pending_.clear();
  if (int e = pages_->sync()) return std::unexpected(write_failure(e, "syncing a recording"));
  bytes_on_disk_ = pages_->position();
  // Holds because pages are flushed when pcm_ has just been encoded, so no sample is still waiting
  // in it.
  samples_on_disk_ = samples_;
  return {};
}

// Returns how many samples were kept. Once the limit is reached the rest are dropped, and the
// caller must use only that first part.
Result<std::size_t> OggOpusWriter::take(std::span<const std::int16_t> samples) {
  std::size_t taken = 0;
  for (std::int16_t s : samples) {
    if (limit_reached_) break;
    sum_squares_ += static_cast<double>(s) * s;
    ++samples_;
    ++taken;
    pcm_.push_back(static_cast<float>(s) / 32768.0f);
    if (pcm_.size() < kFrameSamples) continue;
    if (auto encoded = encode_frame(); !encoded) return std::unexpected(std::move(encoded.error()));
    if (pending_.size() != kPacketsPerPage) continue;
    // A page is written only when a last page of one more packet still fits
    // after it; otherwise these packets wait for that last page.
    if (page_size(0) + bytes_on_disk_ + page_size(1) <= size_limit_bytes_) {
      if (auto written = flush_pages(PacketEnd::Page, std::nullopt); !written) {
        return std::unexpected(std::move(written.error()));
      }
    } else {
      limit_reached_ = true;
    }
  }
  return taken;
}

WriterOutcome OggOpusWriter::finish() && {
  OggOpusWriter self = std::move(*this);  // closes the file and the encoder on the way out
  if (self.samples_ == 0) return {0, WriterStatus::NoSound, std::nullopt};
  // Rounds up to whole frames and counts the pre-skip, since the encoder's delay pushes the last
  // samples into later output; the missing input is filled with silence.
  const std::uint64_t needed = (self.samples_ + kPreSkip + kFrameSamples - 1) / kFrameSamples;
  while (self.packets_encoded_ < needed) {
    self.pcm_.resize(kFrameSamples, 0.0f);
    if (auto encoded = self.encode_frame(); !encoded) {
      return {self.samples_, WriterStatus::Failed, std::move(encoded.error())};
    }
  }
  // The cap lets a player cut off the padding. With 960-sample frames and a pre-skip of 312, 1,000
  // samples need two packets, and the last position is 1,312 instead of 1,920.
  if (auto written = self.flush_pages(PacketEnd::Stream, self.samples_ + kPreSkip); !written) {
    return {self.samples_, WriterStatus::Failed, std::move(written.error())};
  }
  const double rms = std::sqrt(self.sum_squares_ / static_cast<double>(self.samples_));
  return {self.samples_, rms < kSilenceRms ? WriterStatus::NoSound : WriterStatus::Sound,
          std::nullopt};
}

}  // namespace nolvi::features::voice::recorder
