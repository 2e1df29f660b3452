#include "client/lib/clipper_host.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/kernel/paths.hpp"

namespace nolvi::lib::clipper_host {

namespace {

constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

// Writes everything or gives up quietly: the host ignores failures to write
// its diagnostics and its reply.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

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

// The capture inbox of the data root, when there is a data root: the data
// root is NOLVI_DATA when set, else the application folder's "vaults".
std::optional<std::filesystem::path> default_inbox_dir() {
  kernel::paths::LocationSources sources = kernel::paths::data_dir_sources();
  if (!sources.override_path && !sources.platform) return std::nullopt;
  return kernel::paths::resolve_data_dir(sources) / "inbox";
}

// Filing the clip into the inbox belongs to the capture feature, which is
// not part of this build: the clip is refused as not staged.
std::expected<void, std::string> stage_clip(const std::filesystem::path&, const ClipRequest&,
                                            std::string_view) {
  return std::unexpected(std::string("capture filing is not available in this build"));
}

}  // namespace

std::string_view refusal_name(ClipRefusal r) {
  switch (r) {
    case ClipRefusal::FrameTooLarge: return "FrameTooLarge";
    case ClipRefusal::Malformed: return "Malformed";
    case ClipRefusal::UnknownKind: return "UnknownKind";
    case ClipRefusal::BodyTooLarge: return "BodyTooLarge";
    case ClipRefusal::NothingToFile: return "NothingToFile";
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
  nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ClipRequest r;
  auto kind = j.find("kind");
  if (kind == j.end() || !kind->is_string()) return std::nullopt;
  r.kind = kind->get<std::string>();
  auto text = [&](const char* key, std::optional<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("url", r.url) || !text("title", r.title) || !text("body", r.body) ||
      !text("capturedAt", r.captured_at)) {
    return std::nullopt;
  }
  auto format = j.find("bodyFormat");
  if (format == j.end() || !format->is_string()) return std::nullopt;
  if (*format == "text") {
    r.body_format = BodyFormat::Text;
  } else if (*format == "markdown") {
    r.body_format = BodyFormat::Markdown;
  } else {
    return std::nullopt;
  }
  return r;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view first_char_class(std::string_view kind) {
  if (kind.empty()) return "none";
  unsigned char c = static_cast<unsigned char>(kind[0]);
  if (c >= 'a' && c <= 'z') return "lower";
  if (c >= 'A' && c <= 'Z') return "upper";
  if (c >= '0' && c <= '9') return "digit";
  if (c < 128) return "punct";
  return "non-ascii";
}

std::string capture_day(const std::optional<std::string>& captured_at) {
  if (captured_at && captured_at->size() >= 10) {
    std::string_view d = std::string_view(*captured_at).substr(0, 10);
    auto digits = [&](std::size_t from, std::size_t n) {
      int v = 0;
      for (std::size_t i = from; i < from + n; ++i) {
        if (d[i] < '0' || d[i] > '9') return -1;
        v = v * 10 + (d[i] - '0');
      }
      return v;
    };
    int y = digits(0, 4), m = digits(5, 2), day = digits(8, 2);
    if (d[4] == '-' && d[7] == '-' && y >= 0 && m >= 0 && day >= 0) {
      std::chrono::year_month_day ymd{std::chrono::year(y),
                                      std::chrono::month(static_cast<unsigned>(m)),
                                      std::chrono::day(static_cast<unsigned>(day))};
      if (ymd.ok()) return std::string(d);
    }
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

bool secure_random(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> mint_clip_id(bool (*fill)(std::uint8_t*, std::size_t)) {
  std::string id;
  while (id.size() < 12) {
    std::uint8_t draw[24];
    if (!fill(draw, sizeof draw)) return std::nullopt;
    for (std::uint8_t b : draw) {
      if (id.size() == 12) break;
      if (b < 252) id += kAlphabet[b % 36];
    }
  }
  return id;
}

std::optional<std::filesystem::path> inbox_folder(const std::filesystem::path& manifest_path) {
  std::filesystem::path parent = manifest_path.parent_path();
  if (!parent.empty()) {
    std::ifstream in(parent / (std::string(kHostName) + ".data-root"), std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad()) return std::filesystem::path(text) / "inbox";
    }
  }
  return default_inbox_dir();
}

int run(const std::filesystem::path& manifest_path, int in_fd, int out_fd, int err_fd) {
  std::optional<std::filesystem::path> inbox = inbox_folder(manifest_path);
  if (!inbox) {
    write_all(err_fd, "nolvi clipper: no inbox on this platform\n");
    return 1;
  }
  char len_bytes[4];
  if (!read_exact(in_fd, len_bytes, 4)) {
    write_all(err_fd, "nolvi clipper: no readable request frame\n");
    return 1;
  }
  auto byte = [&](int i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(len_bytes[i]));
  };
  std::uint32_t len = byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
  write_all(err_fd, fmt::format("nolvi clipper: frame bytes={}\n", len));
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
  write_all(err_fd, fmt::format("nolvi clipper: arm=clip url={} body_len={} format={}\n",
                                request->url.has_value(), request->body ? request->body->size() : 0,
                                request->body_format == BodyFormat::Text ? "Text" : "Markdown"));
  if (request->url && !request->url->starts_with("http://") &&
      !request->url->starts_with("https://")) {
    write_all(err_fd, "nolvi clipper: unclippable scheme refused\n");
    return refuse(ClipRefusal::NothingToFile, out_fd, err_fd);
  }
  const std::optional<std::string> id = mint_clip_id(&secure_random);
  if (!id) {
    write_all(err_fd, "nolvi clipper: no secure random source\n");
    return refuse(ClipRefusal::NotStaged, out_fd, err_fd);
  }
  const std::string day = capture_day(request->captured_at);
  if (auto staged = stage_clip(*inbox, *request, *id); !staged) {
    write_all(err_fd, fmt::format("nolvi clipper: staging failed: {}\n", staged.error()));
    return refuse(ClipRefusal::NotStaged, out_fd, err_fd);
  }
  write_all(err_fd, fmt::format("nolvi clipper: staged arm=clip day={}\n", day));
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["ok"] = true;
  reply["id"] = *id;
  reply["day"] = day;
  write_frame(out_fd, reply.dump());
  return 0;
}

}  // namespace nolvi::lib::clipper_host
