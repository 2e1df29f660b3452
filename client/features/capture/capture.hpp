#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/base/random.hpp"
#include "client/error/command_error.hpp"
#include "markdown/page.hpp"

// Captures: one captured item (a web clip, a shared note with pictures)
// waiting in the capture inbox as a JSON record, and the blocks it becomes
// when it is filed into a page.
//
//   auto id = capture::mint_capture_id();
//   CaptureRecord r{.id = *id, .url = ..., .body = ...};
//   if (!capture::fileable_text(r)) ... nothing to file
//   std::string json;
//   capture::write_capture_record(r, json);
//   auto back = capture::read_capture_record(json);   // equal to r
//
// The clipper host writes records; the inbox drain reads them and files
// `compose_capture`'s lead and children under the journal day's page.
// Everything here is pure: no file is read or written.
namespace nolvi::features::capture {

// ---- Records ----

enum class BodyFormat : std::uint8_t { Text, Markdown };

// "text" or "markdown".
std::string_view body_format_text(BodyFormat format);
// "Text" or "Markdown", the form diagnostics name it by.
std::string_view body_format_name(BodyFormat format);
// Only the two written forms, matched exactly.
std::optional<BodyFormat> body_format_from_text(std::string_view text);

struct StagedAttachment {
  std::string file;  // relative to the inbox: "<id>/<name>"
  std::optional<std::string> name;
  friend bool operator==(const StagedAttachment&, const StagedAttachment&) = default;
};

struct Placed {
  std::string vault_id;
  std::vector<std::optional<std::string>> assets;  // per attachment index
  friend bool operator==(const Placed&, const Placed&) = default;
};

struct DecodeFailures {
  std::uint32_t tries = 0;
  std::uint64_t first_ms = 0;
  std::uint64_t last_ms = 0;
  bool unanswered = false;
  std::uint32_t deaths_past_the_bound = 0;
  friend bool operator==(const DecodeFailures&, const DecodeFailures&) = default;
};

struct CaptureRecord {
  std::string id;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> note;
  std::optional<std::string> body;
  BodyFormat body_format = BodyFormat::Text;
  std::optional<std::string> captured_at;
  std::vector<StagedAttachment> attachments;
  std::optional<Placed> placed;
  std::map<std::uint64_t, DecodeFailures> decode_failures;  // by attachment index
  friend bool operator==(const CaptureRecord&, const CaptureRecord&) = default;
};

// Appends the record's compact JSON to `out`. Fails (with the reason) only
// when a text is not well-formed UTF-8; `out` is then unchanged.
std::expected<void, std::string> write_capture_record(const CaptureRecord& record,
                                                      std::string& out);

// Reads one record. Unknown fields are ignored; a field given twice, a value
// of the wrong type, a missing required field, a body format other than the
// two written forms, a decode-failure key that is not a decimal index, or
// anything but white space after the object is refused with the reason.
std::expected<CaptureRecord, std::string> read_capture_record(std::string_view json);

// ---- Ids ----

inline constexpr std::size_t kCaptureIdLength = 12;

using base::RandomFill;
using base::secure_random;

// Twelve characters of "0123456789abcdefghijklmnopqrstuvwxyz", drawn 24
// random bytes at a time; bytes of 252 and above are skipped so that every
// character is equally likely. None when the random source fails.
std::optional<std::string> mint_capture_id(RandomFill fill = &secure_random);

// The day a capture files into: the date the first ten bytes of
// `captured_at` spell ("YYYY-MM-DD", a real date), else the day of `now` at
// the device's UTC offset in minutes (UTC while none is known).
std::string capture_day(const std::optional<std::string>& captured_at,
                        std::chrono::system_clock::time_point now,
                        std::optional<std::int32_t> offset_minutes);

// ---- Capture to page ----

// The indentation and line ending of the page that receives a capture.
struct PageStyle {
  bool spaces = true;
  std::uint8_t width = 2;
  bool crlf = false;
  friend bool operator==(const PageStyle&, const PageStyle&) = default;
};

inline constexpr std::size_t kMaxChildren = 400;

struct CaptureBlocks {
  std::string lead;                       // without the capture anchor
  std::vector<markdown::Block> children;  // depth 1 or deeper, at most 400
};

// The lead and children a record files into a page of `style`, with the
// vault paths of its placed pictures; none when it files nothing (its id is
// no anchor id, or no lead candidate can be made safe).
std::optional<CaptureBlocks> compose_capture(const CaptureRecord& record, const PageStyle& style,
                                             const std::vector<std::string>& picture_paths);

// The lead of the record composed for the default style without pictures;
// none when the record holds nothing to file.
std::optional<std::string> fileable_text(const CaptureRecord& record);

// " ^" and the id, when the id reads back as a block anchor.
std::optional<std::string> capture_anchor(std::string_view id);

// Files the record at the end of `page`: the lead with its capture anchor
// as a new top-level block, then the children, indented and ended as the
// page writes its lines (a page without text takes the default style).
// Answers the index of the lead. Refused, with the page's blocks
// unchanged, by Editor "capture `{id}` has nothing to file" or "`{id}` is
// not a well-formed block-anchor id". The page is edited in place: Editor
// "edit index {i} out of bounds (document has {n} blocks)", which appending
// at the end never meets, would leave the blocks spliced before it.
Result<std::size_t> append_capture(markdown::MarkdownPage& page, const CaptureRecord& record,
                                   const std::vector<std::string>& picture_paths);

// Line tools. A control character is U+0000..U+001F or U+007F..U+009F;
// white space is Unicode White_Space.
bool is_web_url(std::string_view text);
std::string flatten_line(std::string_view text);
std::string link_label(std::string_view text);
std::string escape_link_destination(std::string_view text);
std::string percent_encode_char(char32_t cp);
// The text before a trailing " ^id" and the anchor "^id".
std::optional<std::pair<std::string_view, std::string_view>> split_trailing_anchor(
    std::string_view text);
std::vector<std::string> note_lines(std::string_view note);
std::vector<std::string> plain_body_lines(std::string_view body);

// Whether "- " text suffix reads back as exactly one plain top-level bullet
// holding text and suffix.
bool survives_as_bullet(std::string_view text, std::string_view suffix);
// The text, or the text behind a backslash, whichever first survives as a
// bullet with the suffix; none when neither does.
std::optional<std::string> make_safe(std::string_view text, std::string_view suffix);
// Appends the text as a plain depth-1 bullet when it can be made safe, else
// drops it with a warning naming `label`.
void push_child(std::vector<markdown::Block>& children, std::string_view label,
                std::string_view text);

// The conversion of a markdown body into children.
namespace body {

struct Converted {
  std::vector<markdown::Block> children;
  std::vector<std::size_t> sources;  // per child: the body block it came from
};

Converted convert_blocks(const std::vector<markdown::Block>& blocks,
                         const std::vector<bool>& flatten, const PageStyle& style);
// The first 400 children; a longer list is cut with a warning.
void cap_blocks(std::vector<markdown::Block>& children);
// None when every child reads back unchanged under a lead bullet in a page
// of `style`, else the positions of those that do not.
std::optional<std::vector<std::size_t>> verify_children(
    const std::vector<markdown::Block>& children, const PageStyle& style);
markdown::Block text_child(std::string_view text);
std::string reencode_link_destinations(std::string_view text, markdown::BlockKind kind);
std::vector<markdown::Block> line_children(std::string_view text);
// The children of a whole markdown body, by the three passes; none at all
// when no pass reads back.
std::vector<markdown::Block> body_children(std::string_view body, const PageStyle& style);

}  // namespace body

}  // namespace nolvi::features::capture
