/*
 * Checks how a line's text is recognised as an embed, an audio embed or an image row, which
 * targets count as local files, and how image bytes are matched to a MIME type. The parsers take
 * the whole line and give an empty optional when it does not fit, so most tests pair accepted
 * lines with near misses.
 */
#include "markdown/embed.hpp"
#include "markdown/image_type.hpp"

#include <gtest/gtest.h>

namespace nolvi::markdown {
namespace {

using namespace embed;

// Only the last extension of the last path segment counts, in any letter case and with either
// slash. A name that is nothing but ".png" has no extension, and neither has a bare "png".
TEST(Embed, FileKindsByExtension) {
  EXPECT_TRUE(is_embeddable("notes/talk.vtt"));
  EXPECT_TRUE(is_embeddable("a/b.WEBP"));
  EXPECT_TRUE(is_embeddable("dir.x\\Photo.JPG"));
  EXPECT_FALSE(is_embeddable(".png"));
  EXPECT_FALSE(is_embeddable("png"));
  EXPECT_FALSE(is_embeddable("a/b.png.txt"));
  EXPECT_TRUE(extension_in("archive.tar.gz", std::array<std::string_view, 1>{"gz"}));
}

// A local target is relative, has no scheme or drive letter and no ".." segment. "..a" is an
// ordinary name, and a leading space does not hide the ".." that follows it.
TEST(Embed, LocalTargets) {
  for (std::string_view t : {"assets/a.png", "a b/c.mp3", "..a/b.png"})
    EXPECT_TRUE(is_local_target(t)) << t;
  for (std::string_view t :
       {"", "  ", "https://x/a.png", "HTTP://x", "file:///a", "data:image/png", "/abs.png",
        "\\share\\a.png", "C:/img.png", "a/../b.png", "..\\b.png", " ../a.mp3"}) {
    EXPECT_FALSE(is_local_target(t)) << t;
  }
}

// The embed must be the whole line, apart from a block id after it, which is left out of the
// result. The target keeps its letter case, though the extension matches in any case.
TEST(Embed, AudioEmbeds) {
  EXPECT_EQ(audio_embed("![[assets/Song.MP3]]"), "assets/Song.MP3");
  EXPECT_EQ(audio_embed("![[assets/voice-1.ogg]] ^v1"), "assets/voice-1.ogg");
  for (std::string_view c :
       {"![[assets/song.mp3#intro]]", "![[https://x.org/a.mp3]]", "![[../a.mp3]]",
        "Listen: ![[a.mp3]]", "[[a.mp3]]", "![[a.png]]", "![[a.mp3]] ![[b.mp3]]"}) {
    EXPECT_FALSE(audio_embed(c)) << c;
  }
}

// The expected values are target, fragment, shown text and block id. Without a "|" the shown text
// is all that stands between the brackets, so "#^b1" shows as it is and yields the id "b1".
TEST(Embed, WholeLineEmbeds) {
  EXPECT_EQ(parse_embed("![[Page#Heading|Shown]]"), (EmbedLine{"Page", "Heading", "Shown"}));
  EXPECT_EQ(parse_embed("![[Page]]"), (EmbedLine{"Page", std::nullopt, "Page"}));
  EXPECT_EQ(parse_embed("![[#^b1]]"), (EmbedLine{"", "^b1", "#^b1", "b1"}));
  EXPECT_EQ(parse_embed("![[Page#^x9|Shown]]"), (EmbedLine{"Page", "^x9", "Shown", "x9"}));
  // Only lower-case letters and digits make a block id.
  EXPECT_EQ(parse_embed("![[Page#^X9]]"), (EmbedLine{"Page", "^X9", "Page#^X9"}));
  EXPECT_FALSE(parse_embed("![[]]"));
  EXPECT_FALSE(parse_embed("**![[Page]]**"));
}

TEST(Embed, ImageRows) {
  struct Case {
    std::string content;
    // Empty means the line is no image row at all; SizeNone means it is one without a usable size.
    std::optional<ImageEmbed> want;
  };
  // The two forms differ in strictness. A bad size after "|" is dropped and the image kept, but a
  // bad attribute block rejects the line. The bracket form needs a known image extension, while
  // the other accepts "x.bin".
  const std::vector<Case> cases = {
      {"![[pic.png|640x480]]", ImageEmbed{"pic.png", "", SizeWidthHeight{640, 480}}},
      {"![[pic.png|640]]", ImageEmbed{"pic.png", "", SizeWidth{640}}},
      {"![[pic.png|0x10]]", ImageEmbed{"pic.png", "", SizeNone{}}},
      {"![[pic.png|big]]", ImageEmbed{"pic.png", "", SizeNone{}}},
      {"![[pic.png]] ^k2", ImageEmbed{"pic.png", "", SizeNone{}}},
      {"![[pic.bmp]]", std::nullopt},
      {"![[pic.png#x]]", std::nullopt},
      {"![cover](img/cover.webp){width=300 height=200}",
       ImageEmbed{"img/cover.webp", "cover", SizeWidthHeight{300, 200}}},
      {"![cover](img/cover.webp){width=300}",
       ImageEmbed{"img/cover.webp", "cover", SizeWidth{300}}},
      {"![cover](img/cover.webp)", ImageEmbed{"img/cover.webp", "cover", SizeNone{}}},
      {"![](img/x.bin)", ImageEmbed{"img/x.bin", "", SizeNone{}}},
      {"![cover](img/cover.webp){width=300px}", std::nullopt},
      {"![cover](img/cover.webp){width=0}", std::nullopt},
      {"![cover](C:/img/cover.webp)", std::nullopt},
      {"![cover](/img/cover.webp)", std::nullopt},
      {"![cover](a.png) tail", std::nullopt},
      {"see ![cover](a.png)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(image_row(c.content), c.want);
  }
  // The upper limit of 100000 is inclusive, and a sign is not accepted.
  EXPECT_EQ(parse_dimension("100000"), 100000u);
  EXPECT_FALSE(parse_dimension("100001"));
  EXPECT_FALSE(parse_dimension("+5"));
}

TEST(ImageType, SignaturesByContent) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view bytes;
    std::optional<std::string_view> mime;
  };
  // The sv suffix keeps the zero bytes in the RIFF samples; a plain C string would end at the
  // first one. Several samples stop one byte short of a match, and RIFF data counts only with WEBP
  // after the four length bytes.
  const std::vector<Case> cases = {
      {"\x89PNG\r\n\x1A\n"sv, "image/png"},
      {"\x89PNG\r\n\x1A"sv, std::nullopt},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"\xFF\xD8"sv, std::nullopt},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a..."sv, "image/gif"},
      {"GIF88a"sv, std::nullopt},
      {"RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "sv, std::nullopt},
      {"RIFF\x10\0\0\0WEB"sv, std::nullopt},
      {""sv, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(files::sniff_image_mime(c.bytes), c.mime);
  }
  EXPECT_TRUE(files::has_image_signature("image/png", "\x89PNG\r\n\x1A\n"sv));
  // The declared type must match exactly: upper case and the "image/jpg" spelling are refused even
  // though the bytes fit.
  EXPECT_FALSE(files::has_image_signature("image/PNG", "\x89PNG\r\n\x1A\n"sv));
  EXPECT_FALSE(files::has_image_signature("image/jpg", "\xFF\xD8\xFF"sv));
}

}  // namespace
}  // namespace nolvi::markdown
