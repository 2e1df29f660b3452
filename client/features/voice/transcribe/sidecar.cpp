/*
 * Writes and reads the WebVTT sidecar that holds a recording's transcript. On the way out, header
 * and segments become text in sidecar_text and are written atomically under the application's file
 * write lock, unless something already stands at that path. On the way in, the file is read up to
 * a size limit and parse_sidecar sorts its lines into blocks, passing over what it does not
 * understand instead of failing. Both directions share the header line, the cue settings and the
 * escaping, so a change to one side needs its counterpart on the other.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "client/base/diagnostics.hpp"
#include "client/base/json_strict.hpp"
#include "client/base/log.hpp"
#include "client/features/asset_files/asset_files.hpp"
#include "client/features/voice/player/player.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "text/text.hpp"

namespace nolvi::features::voice::transcribe {

namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::voice::transcribe::sidecar";
constexpr std::string_view kHeaderLine = "NOTE nolvi-voice";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Control characters (C0, DEL and C1) become spaces, then every "-->"
// becomes "->".
std::string clean(std::string_view value) {
  std::string spaced;
  spaced.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    char32_t cp = 0;
    const std::size_t n = text::decode_utf8(value, i, cp);
    // Decoded as code points because C1 characters take two bytes in UTF-8. A line break becomes a
    // space as well, which keeps a header value or a cue's text on its one line.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      spaced += ' ';
    } else {
      spaced.append(value.substr(i, n));
    }
    i += n;
  }
  std::string out;
  out.reserve(spaced.size());
  for (std::size_t i = 0; i < spaced.size();) {
    if (spaced.compare(i, 3, "-->") == 0) {
      out += "->";
      i += 3;
    } else {
      out += spaced[i++];
    }
  }
  return out;
}

// A single pass, so the ampersands it inserts are not escaped again: "a < b & c" becomes "a &lt; b
// &amp; c".
std::string escape(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// 3,723,004 ms gives 01:02:03.004. Hours have at least two digits and grow beyond that when
// needed.
std::string timestamp(std::uint64_t ms) {
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3'600'000, (ms % 3'600'000) / 60'000,
                     (ms % 60'000) / 1000, ms % 1000);
}

Result<std::string> sidecar_rel(std::string_view recording) {
  auto rel = asset_files::transcript_sidecar_path(recording);
  if (!rel) {
    return std::unexpected(
        CommandError::invalid_path(fmt::format("not a recording: {}", recording)));
  }
  return *rel;
}

// ---- reading

bool is_digits(std::string_view s) {
  // Empty text is refused here, so number() is not asked to read a field such as the middle one of
  // "1::2".
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits as a 64-bit number, saturating.
std::uint64_t number(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v * 10 + d cannot wrap. The caller must have checked the text
    // with is_digits.
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

// Accepts minutes, seconds and three-digit milliseconds, with hours in front if wanted:
// "01:02.500" is 62,500 ms. Anything else gives nothing.
std::optional<std::uint64_t> read_timestamp(std::string_view s) {
  const std::size_t dot = s.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view millis = s.substr(dot + 1);
  if (millis.size() != 3 || !is_digits(millis)) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = s.substr(0, dot);
  while (true) {
    const std::size_t colon = rest.find(':');
    // For the last field colon is npos, and substr then takes all that is left.
    fields.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (fields.size() != 2 && fields.size() != 3) return std::nullopt;
  for (std::string_view f : fields) {
    if (!is_digits(f)) return std::nullopt;
  }
  const std::uint64_t hours = fields.size() == 3 ? number(fields[0]) : 0;
  const std::uint64_t minutes = number(fields[fields.size() - 2]);
  const std::uint64_t seconds = number(fields.back());
  if (minutes >= 60 || seconds >= 60) return std::nullopt;
  // Minutes and seconds are below 60 here, so only the hours and the sums with them can overflow;
  // those stop at the largest value.
  return sat_add(sat_add(sat_mul(hours, 3'600'000), minutes * 60'000 + seconds * 1000),
                 number(millis));
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The results are views into `s` and must not outlive its text.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<float> read_confidence(std::string_view token) {
  if (!token.starts_with("confidence:")) return std::nullopt;
  // 11 is the length of "confidence:". The copy is needed because strtod reads up to a terminating
  // zero, which a view does not promise.
  const std::string value(token.substr(11));
  if (value.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(value.c_str(), &end);
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. Trailing
  // characters, as in "0.5x", are refused by the end pointer.
  if (end != value.c_str() + value.size() || !(v >= 0.0 && v <= 1.0)) return std::nullopt;
  // strtod also reads "inf", "nan" and hexadecimal forms; only decimal and
  // exponent notation count.
  for (char c : value) {
    // "0x1", for example, reads as 1 and passes the range check, but is refused here for its x.
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  return static_cast<float>(v);
}

// The line must contain "-->", which parse_sidecar checks before calling; the positions below
// depend on it.
std::optional<TranscriptSegment> read_timing(std::string_view line) {
  const std::size_t arrow = line.find("-->");
  const std::string_view start_text = text::trim_white_space(line.substr(0, arrow));
  std::string_view after = line.substr(arrow + 3);
  std::size_t i = 0;
  while (i < after.size() && is_space(after[i])) ++i;
  after.remove_prefix(i);
  std::size_t j = 0;
  while (j < after.size() && !is_space(after[j])) ++j;
  const std::string_view end_text = after.substr(0, j);
  const std::string_view settings = j < after.size() ? after.substr(j + 1) : std::string_view();
  auto start = read_timestamp(start_text);
  auto end = read_timestamp(end_text);
  // An end equal to the start is allowed, an earlier one is not.
  if (!start || !end || *end < *start) return std::nullopt;
  TranscriptSegment segment;
  segment.start_ms = *start;
  segment.end_ms = *end;
  const std::vector<std::string_view> words = tokens(settings);
  // Searched from the back, so the last readable confidence wins and an unreadable one after it is
  // passed over.
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    if (auto c = read_confidence(*it)) {
      segment.confidence = c;
      break;
    }
  }
  for (std::string_view w : words) {
    if (w == "paragraph:start") segment.paragraph = true;
  }
  return segment;
}

// `from` must not be empty, as the search would then never advance. Inserted text is not searched
// again.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    const std::size_t at = s.find(from, i);
    if (at == std::string::npos) break;
    out.append(s, i, at - i);
    out += to;
    i = at + from.size();
  }
  out.append(s, i);
  return out;
}

std::string clean_cue_line(std::string_view line) {
  std::string untagged;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A tag is dropped up to its closing bracket; a "<" with no ">" after it stays as text. Tags
    // go before the entities are decoded, so an escaped "&lt;b&gt;" survives as the text "<b>".
    if (line[i] == '<') {
      const std::size_t close = line.find('>', i + 1);
      if (close != std::string_view::npos) {
        i = close;
        continue;
      }
    }
    untagged += line[i];
  }
  untagged = replace_all(std::move(untagged), "&lt;", "<");
  untagged = replace_all(std::move(untagged), "&gt;", ">");
  untagged = replace_all(std::move(untagged), "&nbsp;", " ");
  // Decoded last: "&amp;lt;" must become "&lt;", and decoding the ampersand first would turn it
  // into "<".
  untagged = replace_all(std::move(untagged), "&amp;", "&");
  return std::string(text::trim_white_space(untagged));
}

TranscriptHeader read_header(const std::vector<std::string_view>& lines) {
  TranscriptHeader h;
  for (std::string_view line : lines) {
    // Split at the first colon, so a value may contain colons itself. Lines without a colon and
    // unknown keys are ignored, and a repeated key takes its last value.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = text::trim_white_space(line.substr(0, colon));
    const std::string value(text::trim_white_space(line.substr(colon + 1)));
    if (key == "engine") {
      h.engine = value;
    } else if (key == "model") {
      h.model = value;
    } else if (key == "digest") {
      h.digest = value;
    } else if (key == "language") {
      h.language = value;
    } else if (key == "os") {
      h.os = value;
    } else if (key == "captured-here") {
      h.captured_here = value == "true";
    } else if (key == "live") {
      h.live = value == "true";
    }
  }
  return h;
}

}  // namespace

std::string sidecar_text(const TranscriptHeader& header,
                         std::span<const TranscriptSegment> segments) {
  std::string out = "WEBVTT\n\n";
  out += kHeaderLine;
  out += "\nengine: " + clean(header.engine) + "\n";
  const std::pair<std::string_view, const std::optional<std::string>*> optional[] = {
      {"model", &header.model},
      {"digest", &header.digest},
      {"language", &header.language},
      {"os", &header.os}};
  for (const auto& [key, value] : optional) {
    if (*value) out += fmt::format("{}: {}\n", key, clean(**value));
  }
  // No line break follows: the next cue brings its own two, which end this line and leave the
  // blank line that closes the header block.
  out += header.captured_here ? "captured-here: true" : "captured-here: false";
  if (header.live) out += "\nlive: true";
  for (const TranscriptSegment& s : segments) {
    // read_timing refuses a cue that ends before it starts, so the end is raised to the start if
    // needed.
    out += "\n\n" + timestamp(s.start_ms) + " --> " + timestamp(std::max(s.start_ms, s.end_ms));
    if (s.confidence) out += fmt::format(" confidence:{:.2f}", *s.confidence);
    if (s.paragraph) out += " paragraph:start";
    // clean must come before escape, which turns ">" into an entity and would hide an arrow from
    // it.
    out += "\n" + escape(clean(s.text));
  }
  return out;
}

Transcript parse_sidecar(std::string_view bytes) {
  // `decoded` owns the text that the views in `collected` point into, so it must live until the
  // last finish().
  std::string decoded = base::json_strict::to_valid_utf8(bytes);
  std::string_view all = decoded;
  if (all.starts_with("\xEF\xBB\xBF")) all.remove_prefix(3);

  enum class Block : std::uint8_t { Idle, Skipped, Header, Cue };
  Transcript out;
  Block block = Block::Idle;
  std::vector<std::string_view> collected;
  TranscriptSegment cue;
  // Closes the open block and returns to Idle. It runs at a blank line, at a timing line and at
  // the end of the text. A cue without text is still added, with an empty string.
  auto finish = [&] {
    if (block == Block::Header) {
      out.header = read_header(collected);
    } else if (block == Block::Cue) {
      std::string joined;
      for (std::string_view line : collected) {
        // The lines of one cue are joined with single spaces; those left empty by the cleaning are
        // passed over.
        const std::string cleaned = clean_cue_line(line);
        if (cleaned.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += cleaned;
      }
      cue.text = std::move(joined);
      out.segments.push_back(std::move(cue));
      cue = {};
    }
    collected.clear();
    block = Block::Idle;
  };

  bool first = true;
  std::size_t at = 0;
  while (true) {
    const std::size_t nl = all.find('\n', at);
    std::string_view line = all.substr(at, nl == std::string_view::npos ? nl : nl - at);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (text::trim_white_space(line).empty()) {
      finish();
    } else if (line.find("-->") != std::string_view::npos) {
      finish();
      // Stands if the timing cannot be read: the lines below it are then passed over until a blank
      // line or the next timing line.
      block = Block::Skipped;
      if (auto timing = read_timing(line)) {
        cue = std::move(*timing);
        block = Block::Cue;
      }
    } else if (block == Block::Idle) {
      if (first && line.size() >= 6 && line.starts_with("WEBVTT")) {
        // The header line also begins with "NOTE ", so it must be tested before the general note.
        // A cue identifier matches none of these tests and leaves the block Idle, ready for its
        // timing line.
        block = Block::Skipped;
      } else if (text::trim_white_space_end(line) == kHeaderLine) {
        block = Block::Header;
      } else if (line == "NOTE" || line.starts_with("NOTE ") || line.starts_with("STYLE")) {
        block = Block::Skipped;
      }
    } else if (block == Block::Header || block == Block::Cue) {
      collected.push_back(line);
    }
    first = false;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  // sidecar_text ends without a blank line, so the last cue is closed here.
  finish();
  return out;
}

// Returns true if something already stood at the path and was left alone, false if the sidecar was
// written.
Result<bool> write_transcript_sidecar(platform::shell::App& app, const std::filesystem::path& root,
                                      std::string_view recording, const TranscriptHeader& header,
                                      std::span<const TranscriptSegment> segments) {
  auto rel = sidecar_rel(recording);
  if (!rel) return std::unexpected(std::move(rel.error()));
  auto path = kernel::fs::resolve_vault_path(root, *rel);
  if (!path) return std::unexpected(std::move(path.error()));
  auto lock = app.states().try_get<kernel::fs::FileWriteLock>();
  if (!lock) base::diagnostics::panic("the file write lock is not registered");
  // Held from the check to the end of the write, so no other holder of this lock can create the
  // file in between.
  auto held = lock->lock();
  if (!held) return std::unexpected(std::move(held.error()));
  struct stat st {};
  // lstat does not follow links, so even a link that leads nowhere counts as present.
  if (::lstat(path->c_str(), &st) == 0) return true;
  if (auto written = kernel::fs::write_atomic(*path, sidecar_text(header, segments), true);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  return false;
}

// An empty optional means that there is no sidecar; a file over the limit gives a Transcript
// without cues instead.
Result<std::optional<Transcript>> read_transcript_sidecar(const std::filesystem::path& root,
                                                          std::string_view recording) {
  auto rel = sidecar_rel(recording);
  if (!rel) return std::unexpected(std::move(rel.error()));
  // The resolved path serves as a check alone; the file is opened below from the root and the
  // relative path.
  if (auto path = kernel::fs::resolve_vault_path(root, *rel); !path) {
    return std::unexpected(std::move(path.error()));
  }
  auto file = player::open_recording_file(root, *rel, O_RDONLY);
  if (!file) {
    if (file.error().is_io(IoErrorKind::NotFound)) return std::optional<Transcript>();
    return std::unexpected(std::move(file.error()));
  }
  // One byte more than the limit is asked for, so a file of exactly kMaxSidecarBytes is parsed and
  // a longer one is noticed without reading all of it.
  auto bytes = kernel::fs::read_at_most(*file, kMaxSidecarBytes + 1);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() > kMaxSidecarBytes) {
    log::warn(kTarget, "a transcript sidecar is over 1 MiB; its cues are not read",
              {{"rel_path", std::string(recording)}});
    return std::optional<Transcript>(Transcript{});
  }
  return std::optional<Transcript>(
      parse_sidecar(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
}

// A missing file gets a reason of its own; every other error is carried along whole in host_error.
VoiceReasonSpec failure_reason_of(const CommandError& error) {
  if (error.kind() == CommandError::Kind::Io && error.is_io(IoErrorKind::NotFound)) {
    return VoiceReasonSpec::recording_not_here();
  }
  return VoiceReasonSpec::host_error(error.spec());
}

}  // namespace nolvi::features::voice::transcribe
