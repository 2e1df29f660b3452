/*
 * Checks the scaled copies made of vault pictures: their file names, their pixel sizes, when none
 * is made, and how their cache is reused and pruned. The fixture keeps sources in the vault and
 * renditions under a separate data folder, so a test can look at the cache by itself. Most cases
 * put() a generated picture, ask rendition() for a data URL and decode its header with
 * from_data_url(). The pruning test calls the pruner directly on files with chosen sizes and
 * times.
 */
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "client/features/assets/assets.hpp"
#include "client/support/child_process.hpp"
#include "client/support/command_fixture.hpp"
#include "client/support/pictures.hpp"

namespace nolvi::features::assets::rendition {
namespace {

namespace fs = std::filesystem;
namespace pics = test::pictures;
namespace image = platform::image;

TEST(RenditionName, DigestCeilingAndFormat) {
  const pics::Bytes abc = pics::text("abc");
  // SHA-256("abc") in URL-safe base64 without padding.
  EXPECT_EQ(rendition_name(abc, 64, Format::Jpeg),
            "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0-64.jpg");
  // A 32-byte digest takes 43 base64 characters without padding, so what follows position 43 is
  // the ceiling and the extension.
  EXPECT_EQ(rendition_name(abc, 800, Format::Png).substr(43), "-800.png");
  // Data URLs keep the padding that file names drop: two bytes end in one "=", four bytes in two.
  EXPECT_EQ(data_url(Format::Png, pics::text("ab")), "data:image/png;base64,YWI=");
  EXPECT_EQ(data_url(Format::Jpeg, pics::text("abcd")), "data:image/jpeg;base64,YWJjZA==");
}

// Decodes the bytes of a data URL.
pics::Bytes from_data_url(const std::string& url, std::string_view mime) {
  const std::string head = "data:" + std::string(mime) + ";base64,";
  // The function returns a value, so the fatal ASSERT macros, which need a void function, cannot
  // be used here.
  EXPECT_TRUE(url.starts_with(head)) << url.substr(0, 40);
  const std::string_view b64 = std::string_view(url).substr(head.size());
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  pics::Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  // Each character adds six bits, and a byte is taken off the top as soon as eight are waiting.
  // For "YWI=", Y and W (24 and 22) give 1558 with 12 bits, and 1558 >> 4 is 97, "a"; I (8) leads
  // to "b", and the two bits left at "=" are dropped. Older bits stay in acc, but the cast to one
  // byte cuts them off.
  for (char c : b64) {
    if (c == '=') break;
    acc = (acc << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

class Renditions : public test::CommandFixture {
 public:
  Renditions() {
    fs::create_directories(vault());
    use_config("version = 1\n\n[[vaults]]\nid = \"v1\"\nname = \"Notes\"\npath = \"" +
               vault().string() + "\"\n");
  }
  fs::path vault() const { return tmp() / "vault"; }
  fs::path data() const { return tmp() / "data"; }
  fs::path cache() const { return data() / "v1/renditions"; }
  void put(const std::string& rel, const pics::Bytes& bytes) {
    fs::create_directories((vault() / rel).parent_path());
    std::ofstream(vault() / rel, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // An error is recorded as a test failure and then also answers nullopt, so nullopt in a passing
  // test means that no rendition was made. Cases that expect an error call image_rendition()
  // directly.
  std::optional<std::string> rendition(std::string_view rel, std::uint32_t ceiling) {
    auto made = image_rendition(state(), data(), "v1", rel, ceiling);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : std::nullopt;
  }
  std::vector<std::string> cached() const {
    std::vector<std::string> names;
    // With the error code a missing cache folder gives an empty list instead of throwing. The
    // names are sorted because directory order is unspecified.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache(), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Renditions, AJpegIsScaledOnceThenReadFromTheCache) {
  put("assets/photo.jpg", pics::jpeg(pics::gradient(3000, 2000)));
  auto url = rendition("assets/photo.jpg", 800);
  ASSERT_TRUE(url);
  const pics::Bytes jpeg = from_data_url(*url, "image/jpeg");
  auto header = image::read_header(jpeg);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->format, image::Format::Jpeg);
  EXPECT_EQ(header->width, 800u);
  // 2000 x 800 / 3000 is 533.3, which ends up as 533.
  EXPECT_EQ(header->height, 533u);
  ASSERT_EQ(cached().size(), 1u);
  EXPECT_TRUE(cached()[0].ends_with("-800.jpg"));
  // The cache holds copies of private pictures, so its folder is open to the owner alone.
  EXPECT_EQ(fs::status(cache()).permissions() & fs::perms::all, fs::perms::owner_all);

  // The second answer is the cached file's bytes: replace them to see it.
  const fs::path file = cache() / cached()[0];
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "cached";
  // "Y2FjaGVk" is base64 for "cached". The bytes come back as they are, though they are no JPEG,
  // so the cached file was neither decoded nor made again.
  EXPECT_EQ(rendition("assets/photo.jpg", 800), "data:image/jpeg;base64,Y2FjaGVk");
}

TEST_F(Renditions, CeilingsAreClampedAndSmallSourcesAnswerNull) {
  put("assets/wide.jpg", pics::jpeg(pics::gradient(200, 100)));
  // A ceiling of 10 is raised to 64, so this call and the next share one cached file whose name
  // ends in "-64.jpg".
  ASSERT_TRUE(rendition("assets/wide.jpg", 10));
  ASSERT_TRUE(rendition("assets/wide.jpg", 64));
  ASSERT_EQ(cached().size(), 1u);
  EXPECT_TRUE(cached()[0].ends_with("-64.jpg"));
  EXPECT_EQ(rendition("assets/wide.jpg", 200), std::nullopt);  // no wider than the ceiling
  EXPECT_EQ(rendition("assets/wide.jpg", 5000), std::nullopt);

  put("assets/a.png", pics::png(pics::gradient(100, 50, 4)));
  // A PNG source gives a PNG rendition, and 100 x 50 under a ceiling of 64 becomes 64 x 32.
  auto png = rendition("assets/a.png", 64);
  ASSERT_TRUE(png);
  auto header = image::read_header(from_data_url(*png, "image/png"));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, 64u);
  EXPECT_EQ(header->height, 32u);
}

// Only the signature and a header announcing `w` x `h`.
pics::Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  pics::Bytes ihdr;
  pics::put_be32(ihdr, w);
  pics::put_be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  pics::Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const pics::Bytes chunk = pics::png_chunk("IHDR", ihdr);
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

TEST_F(Renditions, SourcesThatGetNoRendition) {
  put("assets/a.gif", pics::text("GIF89a\x10\x00\x10\x00"));
  put("assets/huge.png", png_header_only(12'000, 9'000));
  // The announced 2,000 x 1,000 pixels are few next to the huge picture above, but no picture data
  // follows the header, so decoding fails. That answers null as well, not an error.
  put("assets/broken.png", png_header_only(2'000, 1'000));
  for (std::string_view rel :
       {"assets/a.gif", "assets/huge.png", "assets/broken.png", "assets/missing.png"}) {
    EXPECT_EQ(rendition(rel, 64), std::nullopt) << rel;
  }
  // The cache folder is not even created when nothing was made.
  EXPECT_FALSE(fs::exists(cache()));
  // A path leaving the vault and an unknown vault are errors, unlike the unusable pictures above,
  // which answer null.
  auto outside = image_rendition(state(), data(), "v1", "../x.png", 64);
  ASSERT_FALSE(outside);
  auto unknown = image_rendition(state(), data(), "nope", "assets/a.png", 64);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "vault error: unknown vault: nope");
}

TEST_F(Renditions, TheSourceSizeLimitIsInclusive) {
  pics::Bytes source = pics::png(pics::gradient(100, 50, 4));
  // Zeros after the end of the PNG change the file size without changing the picture, so the size
  // alone decides between the two files.
  source.resize(kSourceLimit, 0);
  put("assets/limit.png", source);
  EXPECT_TRUE(rendition("assets/limit.png", 64));
  source.push_back(0);
  put("assets/over.png", source);
  EXPECT_EQ(rendition("assets/over.png", 64), std::nullopt);
}

void put_file(const fs::path& path, std::size_t size, time_t mtime) {
  // The stream has to be closed before the times are set, since writing would move the
  // modification time to now.
  std::ofstream(path, std::ios::binary) << std::string(size, 'r');
  struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimes(path.c_str(), times);
}

TEST_F(Renditions, PruningDeletesStraysThenTheOldestOverBudget) {
  fs::create_directories(cache());
  // 43 characters is the length of a digest in a rendition's name, so these files pass for real
  // renditions while "a-1.PNG" and "notes.txt" do not.
  const std::string name = std::string(43, 'A');
  constexpr std::size_t kMiB = 1 << 20;
  // 70 MiB of renditions, the oldest first; the newest just written.
  for (int i = 0; i < 7; ++i) {
    put_file(cache() / (name + "-" + std::to_string(i) + ".jpg"), 10 * kMiB, 1000 + i);
  }
  put_file(cache() / "notes.txt", 10, 1);
  put_file(cache() / "a-1.PNG", 10, 1);
  put_file(cache() / ".nolvi-write-abc123", 10, 1);
  fs::create_directories(cache() / "folder");
  const fs::path written = cache() / (name + "-0.jpg");  // the oldest, yet just written
  prune_rendition_cache(cache(), written);
  // Both strays go, and of the 70 MiB only "-1" has to: "-0" is older but protected as the file
  // just written, and the remaining 60 MiB fit. The unfinished write and the folder stay, despite
  // the former's old time. The list is in byte order, where "." sorts before "A" and "A" before
  // "f".
  EXPECT_EQ(cached(), (std::vector<std::string>{".nolvi-write-abc123", name + "-0.jpg",
                                                name + "-2.jpg", name + "-3.jpg", name + "-4.jpg",
                                                name + "-5.jpg", name + "-6.jpg", "folder"}));
}

}  // namespace
}  // namespace nolvi::features::assets::rendition
