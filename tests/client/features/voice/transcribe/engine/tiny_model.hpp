#pragma once

// A whisper model in ggml's file format, small enough to make in a test:
// the real vocabulary size (so it counts as multilingual) but a 16-wide
// state, 2 heads and one layer, every weight zero (f16 matrices and
// convolutions), and a text context of 16 tokens so that a window's
// decoding stays short. It loads and decodes like a real model; what it
// hears is meaningless. Its single-byte tokens make token counts easy to
// predict: every character of a prompt is one token.
//
//   write_tiny_model(dir / "ggml-tiny.bin");

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace nolvi::test_support {

inline void write_tiny_model(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto i32 = [&](std::int32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  constexpr std::int32_t kVocab = 51865, kAudioCtx = 1500, kState = 16, kHeads = 2, kLayers = 1,
                         kTextCtx = 16, kMels = 80, kF16 = 1, kF32 = 0;
  i32(0x67676d6c);
  for (std::int32_t v :
       {kVocab, kAudioCtx, kState, kHeads, kLayers, kTextCtx, kState, kHeads, kLayers, kMels, kF16})
    i32(v);
  // Mel filters: 80 x 201 zeros.
  i32(kMels);
  i32(201);
  std::vector<char> zeros(static_cast<std::size_t>(kMels) * 201 * 4, 0);
  out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  // The first 256 tokens are the single bytes; whisper.cpp fills the rest.
  i32(256);
  for (int b = 0; b < 256; ++b) {
    i32(1);
    out.put(static_cast<char>(b));
  }
  auto tensor = [&](const std::string& name, std::vector<std::int32_t> ne, std::int32_t type) {
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(type);
    std::size_t n = 1;
    for (auto d : ne) {
      i32(d);
      n *= static_cast<std::size_t>(d);
    }
    out.write(name.data(), static_cast<std::streamsize>(name.size()));
    std::vector<char> data(n * (type == kF16 ? 2 : 4), 0);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  };
  const std::int32_t s = kState;
  tensor("encoder.positional_embedding", {s, kAudioCtx}, kF32);
  tensor("encoder.conv1.weight", {3, kMels, s}, kF16);
  tensor("encoder.conv1.bias", {1, s}, kF32);
  tensor("encoder.conv2.weight", {3, s, s}, kF16);
  tensor("encoder.conv2.bias", {1, s}, kF32);
  tensor("encoder.ln_post.weight", {s}, kF32);
  tensor("encoder.ln_post.bias", {s}, kF32);
  auto block = [&](const std::string& prefix) {
    tensor(prefix + "mlp_ln.weight", {s}, kF32);
    tensor(prefix + "mlp_ln.bias", {s}, kF32);
    tensor(prefix + "mlp.0.weight", {s, 4 * s}, kF16);
    tensor(prefix + "mlp.0.bias", {4 * s}, kF32);
    tensor(prefix + "mlp.2.weight", {4 * s, s}, kF16);
    tensor(prefix + "mlp.2.bias", {s}, kF32);
  };
  auto attention = [&](const std::string& prefix) {
    tensor(prefix + "_ln.weight", {s}, kF32);
    tensor(prefix + "_ln.bias", {s}, kF32);
    tensor(prefix + ".query.weight", {s, s}, kF16);
    tensor(prefix + ".query.bias", {s}, kF32);
    tensor(prefix + ".key.weight", {s, s}, kF16);
    tensor(prefix + ".value.weight", {s, s}, kF16);
    tensor(prefix + ".value.bias", {s}, kF32);
    tensor(prefix + ".out.weight", {s, s}, kF16);
    tensor(prefix + ".out.bias", {s}, kF32);
  };
  block("encoder.blocks.0.");
  attention("encoder.blocks.0.attn");
  tensor("decoder.positional_embedding", {s, kTextCtx}, kF32);
  tensor("decoder.token_embedding.weight", {s, kVocab}, kF16);
  tensor("decoder.ln.weight", {s}, kF32);
  tensor("decoder.ln.bias", {s}, kF32);
  block("decoder.blocks.0.");
  attention("decoder.blocks.0.attn");
  attention("decoder.blocks.0.cross_attn");
}

}  // namespace nolvi::test_support
