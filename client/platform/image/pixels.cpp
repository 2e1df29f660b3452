#include <algorithm>
#include <cmath>
#include <numbers>

#include "client/platform/image/image.hpp"

namespace nolvi::platform::image {

namespace {

// ------------------------------------------------------------ orientation

// Where the pixel at (x, y) of the upright picture comes from in the stored
// one, for an EXIF orientation; `w` and `h` are the stored sides.
struct Source {
  std::uint32_t x, y;
};

Source source_of(std::uint16_t orientation, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                 std::uint32_t h) {
  switch (orientation) {
    case 2:  // mirrored left to right
      return {w - 1 - x, y};
    case 3:  // turned half way
      return {w - 1 - x, h - 1 - y};
    case 4:  // mirrored top to bottom
      return {x, h - 1 - y};
    case 5:  // transposed
      return {y, x};
    case 6:  // needs a quarter turn clockwise
      return {y, h - 1 - x};
    case 7:  // transposed across the other diagonal
      return {w - 1 - y, h - 1 - x};
    case 8:  // needs a quarter turn anticlockwise
      return {w - 1 - y, x};
    default: return {x, y};
  }
}

// --------------------------------------------------------------- Lanczos

constexpr double kRadius = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double a = x * std::numbers::pi;
  return std::sin(a) / a;
}

double lanczos3(double x) { return std::abs(x) < kRadius ? sinc(x) * sinc(x / kRadius) : 0.0; }

// The source samples and their normalised weights for each output sample of
// one axis scaled from `from` to `to`.
struct Taps {
  std::vector<std::uint32_t> first;  // per output: first source index
  std::vector<std::uint32_t> count;  // per output: number of taps
  std::vector<std::size_t> offset;   // per output: where its weights start
  std::vector<float> weights;
};

Taps taps_for(std::uint32_t from, std::uint32_t to) {
  Taps t;
  const double ratio = static_cast<double>(from) / to;
  // Shrinking widens the filter so every source sample counts.
  const double scale = std::max(ratio, 1.0);
  const double support = kRadius * scale;
  t.first.resize(to);
  t.count.resize(to);
  t.offset.resize(to);
  std::vector<double> w;
  for (std::uint32_t i = 0; i < to; ++i) {
    const double centre = (i + 0.5) * ratio;
    const auto left = static_cast<std::int64_t>(std::floor(centre - support));
    const auto right = static_cast<std::int64_t>(std::ceil(centre + support));
    const std::uint32_t lo =
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 0, from - 1));
    const std::uint32_t hi =
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(right, lo + 1, from));
    w.clear();
    double sum = 0;
    for (std::uint32_t j = lo; j < hi; ++j) {
      const double k = lanczos3((j + 0.5 - centre) / scale);
      w.push_back(k);
      sum += k;
    }
    t.first[i] = lo;
    t.count[i] = hi - lo;
    t.offset[i] = t.weights.size();
    for (double k : w) t.weights.push_back(static_cast<float>(sum != 0 ? k / sum : 0));
  }
  return t;
}

std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
}

}  // namespace

void apply_orientation(Picture& picture, std::uint16_t orientation) {
  if (orientation < 2 || orientation > 8) return;
  const std::uint32_t w = picture.width, h = picture.height;
  const bool turns = orientation >= 5;
  const std::uint32_t out_w = turns ? h : w, out_h = turns ? w : h;
  const int ch = picture.channels;
  Bytes out(picture.pixels.size());
  for (std::uint32_t y = 0; y < out_h; ++y) {
    for (std::uint32_t x = 0; x < out_w; ++x) {
      const Source s = source_of(orientation, x, y, w, h);
      const std::uint8_t* from = picture.pixels.data() + (std::size_t{s.y} * w + s.x) * ch;
      std::copy_n(from, ch, out.data() + (std::size_t{y} * out_w + x) * ch);
    }
  }
  picture.pixels = std::move(out);
  picture.width = out_w;
  picture.height = out_h;
}

Picture resize_lanczos3(const Picture& picture, std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  const int ch = picture.channels;
  const Taps across = taps_for(picture.width, width);
  const Taps down = taps_for(picture.height, height);

  Picture out = picture;
  out.width = width;
  out.height = height;
  out.pixels.assign(std::size_t{width} * height * ch, 0);

  // Rows scaled across are made as the pass down first needs them, and
  // dropped once no later output row reads them: the window never holds
  // more than the filter's height in rows.
  const std::size_t row_len = std::size_t{width} * ch;
  std::vector<std::vector<float>> window;
  std::uint32_t window_first = 0;
  auto scaled_row = [&](std::uint32_t y) -> const std::vector<float>& {
    while (window_first + window.size() <= y) {
      const std::uint32_t src_y = window_first + static_cast<std::uint32_t>(window.size());
      const std::uint8_t* src = picture.pixels.data() + std::size_t{src_y} * picture.width * ch;
      std::vector<float> row(row_len);
      for (std::uint32_t x = 0; x < width; ++x) {
        const float* wt = across.weights.data() + across.offset[x];
        const std::uint8_t* p = src + std::size_t{across.first[x]} * ch;
        float acc[4] = {0, 0, 0, 0};
        for (std::uint32_t k = 0; k < across.count[x]; ++k, p += ch) {
          for (int c = 0; c < ch; ++c) acc[c] += wt[k] * p[c];
        }
        for (int c = 0; c < ch; ++c) row[std::size_t{x} * ch + c] = acc[c];
      }
      window.push_back(std::move(row));
    }
    return window[y - window_first];
  };

  std::vector<float> acc(row_len);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t first = down.first[y];
    while (window_first < first && !window.empty()) {
      window.erase(window.begin());
      ++window_first;
    }
    if (window.empty()) window_first = std::max(window_first, first);
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* wt = down.weights.data() + down.offset[y];
    for (std::uint32_t k = 0; k < down.count[y]; ++k) {
      const std::vector<float>& row = scaled_row(first + k);
      const float weight = wt[k];
      for (std::size_t i = 0; i < row_len; ++i) acc[i] += weight * row[i];
    }
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * row_len;
    for (std::size_t i = 0; i < row_len; ++i) dst[i] = to_byte(acc[i]);
  }
  return out;
}

bool has_translucent_pixel(const Picture& picture) {
  if (picture.channels != 4) return false;
  for (std::size_t i = 3; i < picture.pixels.size(); i += 4) {
    if (picture.pixels[i] < 255) return true;
  }
  return false;
}

Bytes to_rgba(const Picture& picture) {
  if (picture.channels == 4) return picture.pixels;
  Bytes out;
  out.reserve(picture.pixels.size() / 3 * 4);
  for (std::size_t i = 0; i + 2 < picture.pixels.size(); i += 3) {
    out.insert(out.end(), {picture.pixels[i], picture.pixels[i + 1], picture.pixels[i + 2], 255});
  }
  return out;
}

Bytes to_rgb(const Picture& picture) {
  if (picture.channels == 3) return picture.pixels;
  Bytes out;
  out.reserve(picture.pixels.size() / 4 * 3);
  for (std::size_t i = 0; i + 3 < picture.pixels.size(); i += 4) {
    out.insert(out.end(), {picture.pixels[i], picture.pixels[i + 1], picture.pixels[i + 2]});
  }
  return out;
}

}  // namespace nolvi::platform::image
