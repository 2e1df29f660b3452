#include "client/kernel/diagnostics/frontend_log.hpp"

#include <array>

#include <fmt/format.h>

#include "client/base/diagnostics.hpp"

namespace nolvi::kernel::diagnostics {

using platform::shell::Invocation;
namespace args = platform::shell::args;

log::Level to_log_level(FrontendLevel level) {
  switch (level) {
    case FrontendLevel::Error: return log::Level::Error;
    case FrontendLevel::Warn: return log::Level::Warn;
    case FrontendLevel::Info: break;
  }
  return log::Level::Info;
}

namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte,
// which is then copied alone).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Decodes the scalar value of a well-formed sequence, else -1.
long decode(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  for (std::size_t i = 1; i < s.size(); ++i) {
    if ((b(i) & 0xC0) != 0x80) return -1;
  }
  switch (s.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_control(long cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::string log_safe_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len =
        std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    std::string_view seq = text.substr(i, len);
    long cp = decode(seq);
    if (cp < 0) {
      len = 1;
      seq = text.substr(i, 1);
      cp = static_cast<unsigned char>(text[i]);
    }
    std::string piece;
    if (cp == '\n') {
      piece = "\\n";
    } else if (cp == '\r') {
      piece = "\\r";
    } else if (cp == '\t') {
      piece = "\\t";
    } else if (is_control(cp)) {
      piece = fmt::format("\\u{{{:x}}}", cp);
    } else {
      piece = seq;
    }
    if (out.size() + piece.size() > max_bytes) {
      out += fmt::format("…[truncated {} bytes]", text.size() - i);
      return out;
    }
    out += piece;
    i += len;
  }
  return out;
}

void log_frontend(FrontendLevel level, std::string_view message,
                  const std::optional<std::string>& source) {
  const log::Level lv = to_log_level(level);
  // A filtered-out event formats nothing.
  if (!log::enabled(lv, base::diagnostics::kTarget)) return;
  log::emit(
      lv, base::diagnostics::kTarget, log_safe_text(message, kMaxMessageBytes),
      {{"source", log_safe_text(source ? *source : std::string("frontend"), kMaxSourceBytes)}});
}

void log_frontend_command(Invocation&& call) {
  auto level = args::required<FrontendLevel>(call, "level");
  if (!level) {
    call.reply.reject(level.error());
    return;
  }
  auto message = args::required<std::string>(call, "message");
  if (!message) {
    call.reply.reject(message.error());
    return;
  }
  auto source = args::optional<std::string>(call, "source");
  if (!source) {
    call.reply.reject(source.error());
    return;
  }
  log_frontend(*level, *message, *source);
  call.reply.resolve(nullptr);
}

}  // namespace nolvi::kernel::diagnostics

namespace nolvi::platform::shell::args {

std::expected<kernel::diagnostics::FrontendLevel, std::string>
ArgReader<kernel::diagnostics::FrontendLevel>::read(const Json& v) {
  static constexpr std::array<std::string_view, 3> kNames = {"error", "warn", "info"};
  auto index = read_variant(v, kNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<kernel::diagnostics::FrontendLevel>(*index);
}

}  // namespace nolvi::platform::shell::args
