/*
 * Handles one clip request per process run: run reads a length-prefixed frame, has
 * read_clip_request parse it, builds a capture record and stages it in the inbox. A refusal is
 * still an answered request, so refuse sends a reply frame and gives status 0; a missing inbox or
 * an incomplete frame gives status 1 and no reply. Only frames may go to out_fd, because the
 * browser reads that stream as length-prefixed messages, so diagnostics go to err_fd.
 */
#include "client/lib/clipper_host.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/base/json_strict.hpp"

namespace nolvi::lib::clipper_host {

namespace {

namespace capture = features::capture;
namespace clipper = features::clipper;
namespace json = base::json_strict;

// Writes everything or gives up quietly: the host ignores failures to write
// its diagnostics and its reply.
void write_all(int fd, std::string_view text) {
  // write may take only part of the text, so the loop drops what was written and goes on with the
  // rest; a call interrupted by a signal is repeated.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Fails on end of input as well as on an error, even when some bytes have already arrived. A count
// of zero succeeds without reading.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void write_frame(int fd, std::string_view payload) {
  // The length goes out lowest byte first: 300 is 0x012C and becomes 2C 01 00 00. It counts the
  // payload only, without these four bytes.
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  char len[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                 static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  std::string frame(len, 4);
  frame.append(payload);
  write_all(fd, frame);
}

int refuse(ClipRefusal r, int out_fd, int err_fd) {
  write_all(err_fd, fmt::format("nolvi clipper: refused {}\n", refusal_name(r)));
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["ok"] = false;
  reply["code"] = refusal_code(r);
  reply["reason"] = refusal_reason(r);
  write_frame(out_fd, reply.dump());
  return 0;
}

}  // namespace

std::string_view refusal_name(ClipRefusal r) {
  switch (r) {
    case ClipRefusal::FrameTooLarge: return "FrameTooLarge";
    case ClipRefusal::Malformed: return "Malformed";
    case ClipRefusal::UnknownKind: return "UnknownKind";
    case ClipRefusal::BodyTooLarge: return "BodyTooLarge";
    case ClipRefusal::NothingToFile: return "NothingToFile";
    // NotStaged shares the final return with values outside the enum, so the function has a result
    // for them too. refusal_code and refusal_reason work the same way.
    case ClipRefusal::NotStaged: break;
  }
  return "NotStaged";
}

std::string_view refusal_code(ClipRefusal r) {
  switch (r) {
    case ClipRefusal::FrameTooLarge: return "frame_too_large";
    case ClipRefusal::Malformed: return "malformed";
    case ClipRefusal::UnknownKind: return "unknown_kind";
    case ClipRefusal::BodyTooLarge: return "body_too_large";
    case ClipRefusal::NothingToFile: return "nothing_to_file";
    case ClipRefusal::NotStaged: break;
  }
  return "not_staged";
}

std::string_view refusal_reason(ClipRefusal r) {
  switch (r) {
    case ClipRefusal::FrameTooLarge: return "the request is too large";
    case ClipRefusal::Malformed: return "the request could not be read";
    case ClipRefusal::UnknownKind: return "unknown request kind";
    case ClipRefusal::BodyTooLarge: return "the clipped selection is too large";
    case ClipRefusal::NothingToFile: return "there is nothing to clip on this page";
    case ClipRefusal::NotStaged: break;
  }
  return "the clip could not be staged";
}

std::optional<ClipRequest> read_clip_request(std::string_view payload) {
  auto value = json::parse(payload);
  if (!value || !value->as_object()) return std::nullopt;
  ClipRequest r;
  bool seen[6] = {};
  constexpr std::string_view kFields[6] = {"kind", "url",        "title",
                                           "body", "bodyFormat", "capturedAt"};
  // Runs parallel to kFields, so the two must keep the same order. The null slots, 0 for kind and
  // 4 for bodyFormat, are the fields handled by their own branches below.
  std::optional<std::string>* texts[6] = {nullptr, &r.url,  &r.title,
                                          &r.body, nullptr, &r.captured_at};
  for (const json::Member& m : *value->as_object()) {
    std::size_t i = 0;
    while (i < 6 && kFields[i] != m.key) ++i;
    if (i == 6) continue;  // not ours
    // A repeated key is refused even if its first value was null, because seen records the key and
    // not the value.
    if (seen[i]) return std::nullopt;
    seen[i] = true;
    const std::string* text = m.value.as_string();
    if (texts[i]) {
      // For these four fields null means the same as leaving the field out; kind and bodyFormat
      // must be strings when given.
      if (!text && !m.value.is_null()) return std::nullopt;
      if (text) *texts[i] = *text;
    } else if (i == 0) {
      if (!text) return std::nullopt;
      r.kind = *text;
    } else {
      const auto format = text ? capture::body_format_from_text(*text) : std::nullopt;
      if (!format) return std::nullopt;
      r.body_format = *format;
    }
  }
  if (!seen[0]) return std::nullopt;
  return r;
}

std::string_view first_char_class(std::string_view kind) {
  if (kind.empty()) return "none";
  // Through unsigned char, a UTF-8 lead byte such as 0xC3 is 195 and reaches "non-ascii"; as a
  // signed char it would be negative and pass the test for below 128. Spaces and control
  // characters count as "punct".
  unsigned char c = static_cast<unsigned char>(kind[0]);
  if (c >= 'a' && c <= 'z') return "lower";
  if (c >= 'A' && c <= 'Z') return "upper";
  if (c >= '0' && c <= '9') return "digit";
  if (c < 128) return "punct";
  return "non-ascii";
}

int run(const std::filesystem::path& manifest_path, int in_fd, int out_fd, int err_fd) {
  std::optional<std::filesystem::path> inbox = clipper::inbox_folder(manifest_path);
  if (!inbox) {
    write_all(err_fd, "nolvi clipper: no inbox on this platform\n");
    return 1;
  }
  char len_bytes[4];
  if (!read_exact(in_fd, len_bytes, 4)) {
    write_all(err_fd, "nolvi clipper: no readable request frame\n");
    return 1;
  }
  // The step through unsigned char prevents sign extension: a byte 0x80 must give 0x80, not
  // 0xFFFFFF80, which would set the higher bytes of the length.
  auto byte = [&](int i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(len_bytes[i]));
  };
  std::uint32_t len = byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
  write_all(err_fd, fmt::format("nolvi clipper: frame bytes={}\n", len));
  // Tested before the buffer is allocated, since four bytes can announce almost 4 GiB. A length of
  // exactly 1048576 is still accepted.
  if (len > kMaxFrame) return refuse(ClipRefusal::FrameTooLarge, out_fd, err_fd);

  std::string payload(len, '\0');
  if (!read_exact(in_fd, payload.data(), len)) {
    write_all(err_fd, "nolvi clipper: request frame ended early\n");
    return 1;
  }
  std::optional<ClipRequest> request = read_clip_request(payload);
  if (!request) return refuse(ClipRefusal::Malformed, out_fd, err_fd);
  if (request->kind != "clip") {
    write_all(err_fd, fmt::format("nolvi clipper: kind refused len={} first={}\n",
                                  scalar_count(request->kind), first_char_class(request->kind)));
    return refuse(ClipRefusal::UnknownKind, out_fd, err_fd);
  }
  // Logs whether there is a URL, the body's size and its format, but none of the page's content.
  write_all(err_fd, fmt::format("nolvi clipper: arm=clip url={} body_len={} format={}\n",
                                request->url.has_value(), request->body ? request->body->size() : 0,
                                capture::body_format_name(request->body_format)));
  // A request without a URL passes; one with another scheme, such as file:, is refused before an
  // id is minted.
  if (request->url && !request->url->starts_with("http://") &&
      !request->url->starts_with("https://")) {
    write_all(err_fd, "nolvi clipper: unclippable scheme refused\n");
    return refuse(ClipRefusal::NothingToFile, out_fd, err_fd);
  }
  // The same id goes into the record, names it to stage_record and is returned in the reply.
  const std::optional<std::string> id = capture::mint_capture_id();
  if (!id) {
    write_all(err_fd, "nolvi clipper: no secure random source\n");
    return refuse(ClipRefusal::NotStaged, out_fd, err_fd);
  }
  capture::CaptureRecord record;
  record.id = *id;
  record.url = request->url;
  record.title = request->title;
  record.body = request->body;
  record.body_format = request->body_format;
  record.captured_at = request->captured_at;
  if (!capture::fileable_text(record)) return refuse(ClipRefusal::NothingToFile, out_fd, err_fd);
  // The day is used only for the log line and the reply.
  const std::string day = clipper::capture_day(record.captured_at);
  std::string json;
  if (!capture::write_capture_record(record, json)) {
    return refuse(ClipRefusal::NotStaged, out_fd, err_fd);
  }
  // Measured on the serialised record, so the title, the URL and the field names use up the limit
  // along with the body. 65536 bytes pass and 65537 are refused.
  if (json.size() > kMaxRecord) {
    write_all(err_fd, fmt::format("nolvi clipper: record bytes={} refused\n", json.size()));
    return refuse(ClipRefusal::BodyTooLarge, out_fd, err_fd);
  }
  if (auto staged = clipper::stage_record(*inbox, *id, json); !staged) {
    write_all(err_fd,
              fmt::format("nolvi clipper: staging failed: {}\n", staged.error().spec().name()));
    return refuse(ClipRefusal::NotStaged, out_fd, err_fd);
  }
  // Reached only once staging has succeeded, so a reply with ok set to true means the record was
  // staged.
  write_all(err_fd, fmt::format("nolvi clipper: staged arm=clip day={}\n", day));
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["ok"] = true;
  reply["id"] = *id;
  reply["day"] = day;
  write_frame(out_fd, reply.dump());
  return 0;
}

}  // namespace nolvi::lib::clipper_host
