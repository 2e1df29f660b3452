#pragma once

// Fixed-size secrets (keys, seeds, capabilities), secret byte buffers and
// secret texts (tokens, passwords, kit words) that overwrite themselves with
// zeros before their memory is released. It sits below everything that
// holds a secret (the key store, the keyring, the sync protocol), so that
// none of them needs another's library for the type alone.
//
//   secret::Key key;                                 // 32 zero bytes
//   randombytes_buf(key.data(), key.size());
//   auto token = secret::SecretText::take(body);     // `body` is wiped
//   log(token.debug());                              // "<secret>", never the text

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nolvi::secret {

template <std::size_t N>
class Secret {
 public:
  static constexpr std::size_t size_bytes = N;

  Secret() noexcept { bytes_.fill(0); }
  explicit Secret(std::span<const std::uint8_t, N> from) noexcept {
    std::copy(from.begin(), from.end(), bytes_.begin());
  }
  Secret(const Secret&) noexcept = default;
  Secret& operator=(const Secret& other) noexcept {
    bytes_ = other.bytes_;
    return *this;
  }
  // A moved-from secret is left zeroed, so no stale copy outlives the move.
  Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  void wipe() noexcept { sodium_memzero(bytes_.data(), N); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
  std::span<const std::uint8_t, N> span() const noexcept {
    return std::span<const std::uint8_t, N>(bytes_);
  }

  // Constant-time comparison: secrets are compared without leaking where
  // they first differ.
  friend bool operator==(const Secret& a, const Secret& b) noexcept {
    return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), N) == 0;
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// A 32-byte key: every derived key, root key, kit seed and capability.
using Key = Secret<32>;

// A growable byte buffer for secret material (plaintext keys on their way
// in or out of a seal); zeroed when it is released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> bytes) noexcept : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  void wipe() noexcept {
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  }
  // Fixed-length views only: growing the buffer would move the secret and
  // free the old copy without wiping it.
  std::span<std::uint8_t> span() noexcept { return bytes_; }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }
  // Shortens the buffer, wiping the bytes it gives up.
  void truncate(std::size_t n) noexcept {
    if (n >= bytes_.size()) return;
    sodium_memzero(bytes_.data() + n, bytes_.size() - n);
    bytes_.resize(n);
  }
  std::size_t size() const noexcept { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Overwrites a plain string's bytes, its spare capacity included, with
// zeros and empties it: for the short-lived copies a secret passes through
// on its way into or out of a `SecretText` (a JSON body, a parsed answer).
inline void wipe_string(std::string& s) noexcept {
  s.resize(s.capacity());
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

// A secret text (a session token, a password, a code, kit words): its bytes
// are fixed at construction, never grown in place, and zeroed before their
// memory goes back to the allocator, on destruction and when another text
// is moved over it. A moved-from text is empty. It has no formatter on
// purpose, so that it cannot reach a log line by accident; its debug form
// is "<secret>". `Alloc` is the allocator of its one buffer.
template <class Alloc = std::allocator<char>>
class BasicSecretText {
  using Traits = std::allocator_traits<Alloc>;

 public:
  BasicSecretText() = default;
  explicit BasicSecretText(std::string_view text, const Alloc& alloc = Alloc()) : alloc_(alloc) {
    if (text.empty()) return;
    data_ = Traits::allocate(alloc_, text.size());
    size_ = text.size();
    std::memcpy(data_, text.data(), size_);
  }
  // Takes a plain string's text and wipes the string.
  static BasicSecretText take(std::string& text, const Alloc& alloc = Alloc()) {
    BasicSecretText s(std::string_view(text), alloc);
    wipe_string(text);
    return s;
  }
  static BasicSecretText take(std::string&& text, const Alloc& alloc = Alloc()) {
    return take(text, alloc);
  }

  BasicSecretText(const BasicSecretText&) = delete;
  BasicSecretText& operator=(const BasicSecretText&) = delete;
  BasicSecretText(BasicSecretText&& other) noexcept
      : alloc_(other.alloc_), data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  BasicSecretText& operator=(BasicSecretText&& other) noexcept {
    if (this != &other) {
      release();
      alloc_ = other.alloc_;
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  ~BasicSecretText() { release(); }

  // A second copy, for a second owner.
  BasicSecretText clone() const { return BasicSecretText(view(), alloc_); }

  std::string_view view() const noexcept { return {data_ == nullptr ? "" : data_, size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  static constexpr std::string_view debug() noexcept { return "<secret>"; }

  // Compared without leaking where two texts of one length first differ.
  friend bool operator==(const BasicSecretText& a, const BasicSecretText& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || sodium_memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  void release() noexcept {
    if (data_ == nullptr) return;
    sodium_memzero(data_, size_);
    Traits::deallocate(alloc_, data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

  [[no_unique_address]] Alloc alloc_{};
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

using SecretText = BasicSecretText<>;

}  // namespace nolvi::secret
