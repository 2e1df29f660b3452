#pragma once
// Recovery-kit words: a 32-byte kit seed written as 24 English words (the
// BIP-39 mnemonic for 256 bits of entropy) and read back.

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "sync-protocol/secret.hpp"

namespace nolvi::sync_protocol::kit {

inline constexpr std::size_t word_count = 24;

// The English word list in its published, sorted order.
extern const std::array<std::string_view, 2048> english_words;

// The seed's 24 words, each a view into `english_words`.
std::array<std::string_view, word_count> seed_to_words(const Key& seed);

// The seed the words spell, or nothing when there are not exactly 24 words,
// a word is not in the list, or the checksum does not match. Each word may
// carry surrounding white space and any mix of letter case.
std::optional<Key> words_to_seed(std::span<const std::string_view> words);

}  // namespace nolvi::sync_protocol::kit
