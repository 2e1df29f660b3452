/*
 * Cuts packets into segments of at most 255 bytes, gathers them into Ogg pages and writes each
 * finished page with its checksum. write_packet fills the pending segment table and body, and
 * flush_page turns them into one page and resets them for the next. Nothing reaches the file until
 * a page is flushed, and syncing is a separate call.
 */
#include <unistd.h>

#include <array>
#include <cerrno>

#include "client/features/voice/recorder/recorder.hpp"

namespace nolvi::features::voice::recorder {

namespace {

constexpr std::uint32_t kPolynomial = 0x04C11DB7;
constexpr std::size_t kMaxSegments = 255;
constexpr std::uint8_t kContinued = 0x01;
constexpr std::uint8_t kBeginning = 0x02;
constexpr std::uint8_t kEnd = 0x04;

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    // Each entry is the checksum of one byte, placed in the top bits and shifted out. For 1, seven
    // shifts reach 0x80000000 and the eighth leaves the polynomial itself, 0x04C11DB7.
    std::uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ kPolynomial : r << 1;
    table[i] = r;
  }
  return table;
}
constexpr auto kTable = make_table();

void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::uint32_t ogg_crc(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0;
  for (std::uint8_t b : bytes) crc = (crc << 8) ^ kTable[((crc >> 24) ^ b) & 0xff];
  return crc;
}

OggPageWriter::OggPageWriter(kernel::fs::UniqueFd file, std::uint32_t serial)
    : file_(std::move(file)), serial_(serial) {}

int OggPageWriter::write_packet(std::span<const std::uint8_t> packet, std::int64_t granule,
                                PacketEnd end) {
  std::size_t offset = 0;
  while (true) {
    if (segments_.size() == kMaxSegments) {
      // The table is full inside this packet: the next page continues it.
      if (int err = flush_page(false)) return err;
      continued_ = true;
    }
    // A segment shorter than 255 marks the packet's end, so a packet of 510 bytes is laced 255,
    // 255, 0, and an empty one gets a single 0.
    const std::size_t lace = std::min<std::size_t>(packet.size() - offset, 255);
    segments_.push_back(static_cast<std::uint8_t>(lace));
    body_.insert(body_.end(), packet.begin() + static_cast<std::ptrdiff_t>(offset),
                 packet.begin() + static_cast<std::ptrdiff_t>(offset + lace));
    offset += lace;
    if (lace < 255) break;
  }
  granule_ = granule;
  // A table filled exactly by the packet's end is flushed here; left for the next call, the loop
  // above would wrongly mark the following page as continued.
  if (end != PacketEnd::None || segments_.size() == kMaxSegments) {
    const int err = flush_page(end == PacketEnd::Stream);
    continued_ = false;
    return err;
  }
  return 0;
}

int OggPageWriter::flush_page(bool end_of_stream) {
  std::vector<std::uint8_t> page;
  page.reserve(27 + segments_.size() + body_.size());
  for (char c : std::string_view("OggS")) page.push_back(static_cast<std::uint8_t>(c));
  page.push_back(0);  // version
  std::uint8_t flags = 0;
  if (continued_) flags |= kContinued;
  if (sequence_ == 0) flags |= kBeginning;
  if (end_of_stream) flags |= kEnd;
  page.push_back(flags);
  // A page on which no packet ends still has -1 here, written as eight 0xff bytes.
  put_le(page, static_cast<std::uint64_t>(granule_), 8);
  put_le(page, serial_, 4);
  put_le(page, sequence_, 4);
  put_le(page, 0, 4);  // the checksum, computed over the page with this zero
  page.push_back(static_cast<std::uint8_t>(segments_.size()));
  page.insert(page.end(), segments_.begin(), segments_.end());
  page.insert(page.end(), body_.begin(), body_.end());
  const std::uint32_t crc = ogg_crc(page);
  // The checksum sits at byte 22, after 4 + 1 + 1 + 8 + 4 + 4 bytes of header, and is stored least
  // significant byte first.
  for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  segments_.clear();
  body_.clear();
  granule_ = -1;
  ++sequence_;
  const int err = kernel::fs::write_all(
      file_.get(), std::string_view(reinterpret_cast<const char*>(page.data()), page.size()));
  // position_ counts only the bytes of pages whose write succeeded.
  if (err == 0) position_ += page.size();
  return err;
}

int OggPageWriter::sync() { return ::fdatasync(file_.get()) == 0 ? 0 : errno; }

}  // namespace nolvi::features::voice::recorder
