// The unlocked keys: two maps of zero-on-release key cells, each under its
// own poisoning lock.

#include "client/kernel/account/unlocked_keys.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "client/base/random.hpp"

namespace nolvi::kernel::account {
namespace {

constexpr std::size_t kCell = secret::Key::size();

// The process's hash key, drawn on first use. A key that could not be
// drawn is never replaced by a known one (zero would let a peer aim ids at
// one bucket again): the process stops instead, as it can't go on safely.
const std::array<std::uint8_t, 16>& hash_key() {
  static const std::array<std::uint8_t, 16> key = [] {
    auto drawn = draw_hash_key(&base::secure_random);
    if (!drawn) {
      std::fputs("nolvi: the random source failed; the unlocked keys can't be kept safely\n",
                 stderr);
      std::abort();
    }
    return *drawn;
  }();
  return key;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> draw_hash_key(base::RandomFill fill) {
  static_assert(crypto_shorthash_KEYBYTES == 16);
  std::array<std::uint8_t, 16> key{};
  if (!fill(key.data(), key.size())) {
    sodium_memzero(key.data(), key.size());
    return std::nullopt;
  }
  return key;
}

CommandError keys_poisoned_error() { return CommandError::sync(std::string(kKeysPoisoned)); }

std::size_t KeyIdHash::operator()(const KeyId& id) const noexcept {
  std::array<std::uint8_t, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), id.data(), id.size(), hash_key().data());
  std::size_t h = 0;
  for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | out[i];
  return h;
}

KeyMap::KeyMap(KeyMap&& other) noexcept : heap_(other.heap_), cells_(std::move(other.cells_)) {
  other.cells_.clear();
}

KeyMap::~KeyMap() { zero_map_entries(*this); }

void KeyMap::release(std::uint8_t* cell) {
  sodium_memzero(cell, kCell);
  heap_->deallocate(cell, kCell, alignof(std::uint8_t));
}

void KeyMap::put(const KeyId& id, const secret::Key& key) {
  auto* cell = static_cast<std::uint8_t*>(heap_->allocate(kCell, alignof(std::uint8_t)));
  std::copy_n(key.data(), kCell, cell);
  try {
    auto [it, fresh] = cells_.try_emplace(id, cell);
    if (!fresh) {
      release(it->second);
      it->second = cell;
    }
  } catch (...) {
    // No map node for it: the new cell must not go back with the key in it.
    release(cell);
    throw;
  }
}

bool KeyMap::erase(const KeyId& id) {
  auto it = cells_.find(id);
  if (it == cells_.end()) return false;
  release(it->second);
  cells_.erase(it);
  return true;
}

std::optional<secret::Key> KeyMap::find(const KeyId& id) const {
  auto it = cells_.find(id);
  if (it == cells_.end()) return std::nullopt;
  return secret::Key(std::span<const std::uint8_t, kCell>(it->second, kCell));
}

void zero_map_entries(KeyMap& map) {
  for (auto& [id, cell] : map.cells_) map.release(cell);
  map.cells_.clear();
}

UnlockedKeys::UnlockedKeys(std::pmr::memory_resource* heap)
    : data_(KeyMap(heap)), history_(KeyMap(heap)) {}

Result<void> UnlockedKeys::insert(Map map, const KeyId& id, secret::Key key) {
  auto guard = of(map).lock();
  // `key` is wiped when it goes out of scope, also on this refusal.
  if (guard.poisoned()) return std::unexpected(keys_poisoned_error());
  guard->put(id, key);
  return {};
}

Result<std::optional<secret::Key>> UnlockedKeys::get(Map map, const KeyId& id) {
  auto guard = of(map).lock();
  if (guard.poisoned()) return std::unexpected(keys_poisoned_error());
  return guard->find(id);
}

Result<void> UnlockedKeys::insert_key(const KeyId& id, secret::Key key) {
  return insert(Map::Data, id, std::move(key));
}

Result<void> UnlockedKeys::insert_history_key(const KeyId& id, secret::Key key) {
  return insert(Map::History, id, std::move(key));
}

Result<void> UnlockedKeys::remove_key(const KeyId& id) { return remove(Map::Data, id); }

Result<void> UnlockedKeys::remove_history_key(const KeyId& id) { return remove(Map::History, id); }

Result<void> UnlockedKeys::remove(Map map, const KeyId& id) {
  auto guard = of(map).lock();
  if (guard.poisoned()) return std::unexpected(keys_poisoned_error());
  guard->erase(id);
  return {};
}

Result<std::optional<secret::Key>> UnlockedKeys::vault_key(const KeyId& id) {
  return get(Map::Data, id);
}

Result<std::optional<secret::Key>> UnlockedKeys::get_history_key(const KeyId& id) {
  return get(Map::History, id);
}

Result<bool> UnlockedKeys::contains(const KeyId& id, Map map) {
  auto guard = of(map).lock();
  if (guard.poisoned()) return std::unexpected(keys_poisoned_error());
  return guard->contains(id);
}

Result<void> UnlockedKeys::forget_all() {
  for (Map map : {Map::Data, Map::History}) {
    auto guard = of(map).lock();
    if (guard.poisoned()) return std::unexpected(keys_poisoned_error());
    zero_map_entries(*guard);
  }
  return {};
}

void UnlockedKeys::poison(std::optional<Map> map) {
  if (!map || *map == Map::Data) data_.poison();
  if (!map || *map == Map::History) history_.poison();
}

}  // namespace nolvi::kernel::account
