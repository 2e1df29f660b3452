#pragma once

// Embeds: the file kinds that can be shown in place (by extension), and the
// recognition of a whole-line embed, an audio embed and an image row.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nolvi::markdown::embed {

inline constexpr std::array<std::string_view, 6> IMAGE_EXTENSIONS = {"png", "jpg",  "jpeg",
                                                                     "gif", "webp", "svg"};
inline constexpr std::array<std::string_view, 8> AUDIO_EXTENSIONS = {"ogg", "opus", "oga",  "mp3",
                                                                     "m4a", "wav",  "flac", "aac"};
inline constexpr std::array<std::string_view, 1> TRANSCRIPT_EXTENSIONS = {"vtt"};

struct EmbedLine {
  std::string target;
  std::optional<std::string> fragment;
  std::string display;
  // The block id a fragment "^id" names (lower-case letters and digits);
  // none for a heading fragment or none at all.
  std::optional<std::string> anchor;
  friend bool operator==(const EmbedLine&, const EmbedLine&) = default;
};

struct SizeNone {
  friend bool operator==(const SizeNone&, const SizeNone&) = default;
};
struct SizeWidth {
  std::uint32_t width = 0;
  friend bool operator==(const SizeWidth&, const SizeWidth&) = default;
};
struct SizeWidthHeight {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const SizeWidthHeight&, const SizeWidthHeight&) = default;
};
using ImageSize = std::variant<SizeNone, SizeWidth, SizeWidthHeight>;

struct ImageEmbed {
  std::string target;
  std::string alt;
  ImageSize size;
  friend bool operator==(const ImageEmbed&, const ImageEmbed&) = default;
};

// The path's extension (after the file name's last '.', ASCII
// case-insensitive) is one of the list.
bool has_extension(std::string_view path, const std::string_view* list, std::size_t n);
template <std::size_t N>
bool extension_in(std::string_view path, const std::array<std::string_view, N>& list) {
  return has_extension(path, list.data(), N);
}

bool is_embeddable(std::string_view path);
bool is_local_target(std::string_view target);
std::optional<std::uint32_t> parse_dimension(std::string_view digits);
std::optional<EmbedLine> parse_embed(std::string_view content);
std::optional<std::string> audio_embed(std::string_view content);
std::optional<ImageEmbed> image_row(std::string_view content);

}  // namespace nolvi::markdown::embed
