// PNG and JPEG through libpng and libjpeg-turbo. Both report fatal errors
// by a jump back to the setjmp of the call that started the work; every
// object the jump passes over is declared before the setjmp, in the same
// frame, so no destructor is skipped.

#include <png.h>
#include <stdio.h>  // jpeglib.h needs FILE

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "client/platform/image/image.hpp"

namespace nolvi::platform::image {

namespace {

// Larger than any side a picture under the decode limit can have, and what
// libpng itself accepts at most.
constexpr std::uint32_t kMaxSide = 1'000'000;

// Sides are checked before the product, which keeps it at or below 10^12, far within 64 bits. An
// empty picture is refused as well.
bool over_limit(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  return width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
         width * height > max_pixels;
}

// ------------------------------------------------------------------- PNG

struct PngSource {
  // A borrowed view; `at` counts the bytes already handed to libpng and never passes the end.
  ByteView bytes;
  std::size_t at = 0;
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  // Comparing with what remains avoids the overflow that `at + n` could have. png_error does not
  // return: it reaches png_fail, which jumps, so the copy below never runs on short data.
  if (src->bytes.size() - src->at < n) png_error(png, "unexpected end of data");
  std::memcpy(out, src->bytes.data() + src->at, n);
  src->at += n;
}

void png_quiet(png_structp, png_const_charp) {}

// libpng requires that its error handler not return. The message is dropped, and callers see only
// nullopt.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void png_write_bytes(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

void png_flush(png_structp) {}

struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // The info struct may be missing if its creation failed, so its address is passed only when it
  // exists.
  ~PngRead() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

std::optional<Picture> decode_png(ByteView bytes, std::uint64_t max_pixels) {
  PngRead r;
  PngSource src{bytes};
  Picture pic;
  std::vector<png_bytep> rows;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!r.png) return std::nullopt;
  r.info = png_create_info_struct(r.png);
  if (!r.info) return std::nullopt;
  if (setjmp(png_jmpbuf(r.png))) return std::nullopt;
  // libpng refuses a header past these sides itself, before any row exists.
  png_set_user_limits(r.png, kMaxSide, kMaxSide);
  png_set_read_fn(r.png, &src, png_read_bytes);
  png_read_info(r.png, r.info);
  const png_uint_32 width = png_get_image_width(r.png, r.info);
  const png_uint_32 height = png_get_image_height(r.png, r.info);
  // Checked on the header alone, before memory for the pixels is taken.
  if (over_limit(width, height, max_pixels)) return std::nullopt;
  const int colour = png_get_color_type(r.png, r.info);
  // Must be read before the transformations below change what libpng reports. A palette picture
  // has no alpha bit in its colour type and shows its transparency only through tRNS.
  pic.has_alpha =
      (colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
  png_set_expand(r.png);  // palette and low depths to 8 bits, tRNS to alpha
  png_set_strip_16(r.png);
  png_set_gray_to_rgb(r.png);
  png_set_interlace_handling(r.png);
  // From here on, channels and row size describe the transformed output and no longer the file: a
  // grey picture without transparency now counts 3 channels.
  png_read_update_info(r.png, r.info);
  const int channels = png_get_channels(r.png, r.info);
  // The rows below are laid out width * channels bytes apart, so libpng must write exactly that
  // much. At width 100 with 4 channels, a row is 400 bytes; a longer one would run into the next
  // row or past the buffer.
  if ((channels != 3 && channels != 4) ||
      png_get_rowbytes(r.png, r.info) != std::size_t{width} * channels) {
    return std::nullopt;
  }
  pic.width = width;
  pic.height = height;
  pic.channels = channels;
  pic.pixels.resize(std::size_t{width} * height * channels);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) {
    rows[y] = pic.pixels.data() + std::size_t{y} * width * channels;
  }
  png_read_image(r.png, rows.data());
  // Reads the chunks behind the pixels, where eXIf may also stand, so the orientation is looked up
  // only after this.
  png_read_end(r.png, r.info);
  png_uint_32 exif_size = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(r.png, r.info, &exif_size, &exif) != 0 && exif != nullptr) {
    pic.orientation = read_exif_orientation(ByteView(exif, exif_size));
  }
  return pic;
}

// ------------------------------------------------------------------ JPEG

struct JpegErrors {
  // Must stay the first member: libjpeg knows only a pointer to `mgr`, and jpeg_fail casts it back
  // to the whole struct to find `jump`.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

// libjpeg's warnings would otherwise go to stderr. They don't stop decoding, so a JPEG cut short
// can still yield a picture.
void jpeg_quiet(j_common_ptr) {}

void use_errors(JpegErrors& errors) {
  // Fills in the whole manager, so the two replacements have to come after it.
  jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = jpeg_fail;
  errors.mgr.output_message = jpeg_quiet;
}

struct JpegRead {
  JpegErrors errors;
  jpeg_decompress_struct cinfo;
  // `cinfo` starts uninitialised; this flag keeps the destructor off it until the create call has
  // returned.
  bool created = false;
  ~JpegRead() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

bool is_exif_app1(const jpeg_saved_marker_ptr m) {
  // APP1 also carries other data, such as XMP, so the prefix decides. The length test comes first
  // to keep memcmp within the marker.
  return m->marker == JPEG_APP0 + 1 && m->data_length >= 6 &&
         std::memcmp(m->data, "Exif\0\0", 6) == 0;
}

std::optional<Picture> decode_jpeg(ByteView bytes, std::uint64_t max_pixels) {
  JpegRead r;
  Picture pic;
  use_errors(r.errors);
  r.cinfo.err = &r.errors.mgr;
  // Set before the create call, which can itself report an error through the jump.
  if (setjmp(r.errors.jump)) return std::nullopt;
  jpeg_create_decompress(&r.cinfo);
  r.created = true;
  jpeg_mem_src(&r.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  // Has to come before the header is read, as libjpeg otherwise skips these markers and
  // marker_list stays empty.
  jpeg_save_markers(&r.cinfo, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(&r.cinfo, TRUE) != JPEG_HEADER_OK) return std::nullopt;
  if (over_limit(r.cinfo.image_width, r.cinfo.image_height, max_pixels)) return std::nullopt;
  for (jpeg_saved_marker_ptr m = r.cinfo.marker_list; m != nullptr; m = m->next) {
    if (is_exif_app1(m)) {
      // The orientation reader gets the data after the six-byte prefix: a marker of 100 bytes
      // passes on 94.
      pic.orientation = read_exif_orientation(ByteView(m->data + 6, m->data_length - 6));
      break;
    }
  }
  // Reading the header sets a default output colour space, so this comes after it and before
  // decompression starts. Grey files come out as RGB too, while a conversion libjpeg lacks, such
  // as from CMYK, ends in nullopt.
  r.cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&r.cinfo);
  if (r.cinfo.output_components != 3) return std::nullopt;
  pic.width = r.cinfo.output_width;
  pic.height = r.cinfo.output_height;
  pic.channels = 3;
  pic.pixels.resize(std::size_t{pic.width} * pic.height * 3);
  // jpeg_read_scanlines advances output_scanline itself, which both moves the row pointer and ends
  // the loop.
  while (r.cinfo.output_scanline < r.cinfo.output_height) {
    JSAMPROW row = pic.pixels.data() + std::size_t{r.cinfo.output_scanline} * pic.width * 3;
    jpeg_read_scanlines(&r.cinfo, &row, 1);
  }
  jpeg_finish_decompress(&r.cinfo);
  return pic;
}

struct JpegWrite {
  JpegErrors errors;
  jpeg_compress_struct cinfo;
  bool created = false;
  // jpeg_mem_dest allocates this with malloc and leaves it to the caller, hence std::free in the
  // destructor; destroying `cinfo` does not release it.
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  ~JpegWrite() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(out);
  }
};

}  // namespace

std::optional<Picture> decode(ByteView bytes, std::uint64_t max_pixels) {
  // Unrecognised data is given the Gif value only to land in the default branch, so both it and a
  // real GIF return nullopt.
  switch (guess_format(bytes).value_or(Format::Gif)) {
    case Format::Png: return decode_png(bytes, max_pixels);
    case Format::Jpeg: return decode_jpeg(bytes, max_pixels);
    default: return std::nullopt;
  }
}

// The channel count alone picks the colour type: 4 is RGBA, anything else is written as RGB. The
// orientation is not stored. `pixels` must hold width * height * channels bytes, which
// ToolBoard::write_image checks beforehand.
std::optional<Bytes> encode_png(const Picture& picture) {
  struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWrite() { png_destroy_write_struct(&png, info ? &info : nullptr); }
  } w;
  Bytes out;
  std::vector<png_const_bytep> rows;
  if (picture.width == 0 || picture.height == 0) return std::nullopt;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!w.png) return std::nullopt;
  w.info = png_create_info_struct(w.png);
  if (!w.info) return std::nullopt;
  if (setjmp(png_jmpbuf(w.png))) return std::nullopt;
  png_set_write_fn(w.png, &out, png_write_bytes, png_flush);
  png_set_IHDR(w.png, w.info, picture.width, picture.height, 8,
               picture.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png, w.info);
  rows.resize(picture.height);
  const std::size_t stride = std::size_t{picture.width} * picture.channels;
  for (std::uint32_t y = 0; y < picture.height; ++y) rows[y] = picture.pixels.data() + y * stride;
  png_write_image(w.png, const_cast<png_bytepp>(rows.data()));
  png_write_end(w.png, nullptr);
  return out;
}

std::optional<Bytes> encode_jpeg(const Picture& picture, int quality) {
  JpegWrite w;
  // `rgb` is filled only when the alpha channel must go, and then `pixels` points into it, so it
  // has to live until compression ends.
  const Bytes rgb = picture.channels == 3 ? Bytes() : to_rgb(picture);
  const std::uint8_t* pixels = picture.channels == 3 ? picture.pixels.data() : rgb.data();
  if (picture.width == 0 || picture.height == 0 || picture.width > 65'500 ||
      picture.height > 65'500) {
    return std::nullopt;  // a JPEG frame can't describe more
  }
  use_errors(w.errors);
  w.cinfo.err = &w.errors.mgr;
  if (setjmp(w.errors.jump)) return std::nullopt;
  jpeg_create_compress(&w.cinfo);
  w.created = true;
  jpeg_mem_dest(&w.cinfo, &w.out, &w.out_size);
  w.cinfo.image_width = picture.width;
  w.cinfo.image_height = picture.height;
  w.cinfo.input_components = 3;
  w.cinfo.in_color_space = JCS_RGB;
  // Derives the file's colour space from in_color_space, so that is set first. It also resets the
  // quantisation tables, so the quality comes after.
  jpeg_set_defaults(&w.cinfo);
  jpeg_set_quality(&w.cinfo, quality, TRUE);
  jpeg_start_compress(&w.cinfo, TRUE);
  const std::size_t stride = std::size_t{picture.width} * 3;
  while (w.cinfo.next_scanline < w.cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + w.cinfo.next_scanline * stride);
    jpeg_write_scanlines(&w.cinfo, &row, 1);
  }
  jpeg_finish_compress(&w.cinfo);
  // Copies the data before the destructor of `w` frees it; out_size is final only once compression
  // has finished.
  return Bytes(w.out, w.out + w.out_size);
}

}  // namespace nolvi::platform::image
