#pragma once

// Revisions stored as the difference from an earlier text. Successive saves
// of a page differ in a few lines, so a revision's content row can hold the
// operations that rebuild it from its base row (copies of the base's bytes
// and literal bytes) instead of the whole page. Used by the capture, which
// makes the difference, and by every reader of content, which applies it.
//
//   auto ops = delta::make(base, text);             // none: not worth storing
//   auto again = delta::apply(base, *ops, text.size());  // none: damaged
//
// A text stored whole may be kept deflated instead (`pack`, `unpack`):
// pages are repetitive prose and markup, and the whole texts that open
// each chain are most of a store's bytes.
//
// The encoding: a sequence of operations, each opened by a varint `n`; an
// even `n` copies `n / 2` bytes of the base from the varint offset that
// follows, an odd one takes the `n / 2` literal bytes that follow.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nolvi::features::history::db::delta {

// The operations that make `target` from `base`; none when they would not
// be smaller than half of `target` (the whole text is stored instead).
std::optional<std::vector<std::uint8_t>> make(std::span<const std::uint8_t> base,
                                              std::span<const std::uint8_t> target);

// The text `ops` makes from `base`; none when the operations are malformed,
// reach outside the base or do not make exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> apply(std::span<const std::uint8_t> base,
                                               std::span<const std::uint8_t> ops,
                                               std::uint64_t size);

// `text` deflated; none when that would not save an eighth of it.
std::optional<std::vector<std::uint8_t>> pack(std::span<const std::uint8_t> text);

// The `size` bytes that `packed` inflates to; none when it is damaged or
// does not make exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> unpack(std::span<const std::uint8_t> packed,
                                                std::uint64_t size);

}  // namespace nolvi::features::history::db::delta
