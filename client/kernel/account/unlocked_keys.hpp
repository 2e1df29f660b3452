#pragma once

// The keys this process holds unlocked, in two maps by the 16-byte id they
// belong to: the data keys (a vault's key under its vault id or the id of
// its current key generation) and the history keys (a root's history key
// under the root id). Each map has its own lock; every key lives in a
// 32-byte cell of its own that is overwritten with zeros before it is
// released, whether the entry is replaced, removed, cleared or dropped at
// exit. Readers get their own copy.
//
//   UnlockedKeys keys;
//   keys.insert_key(vault, std::move(dek));          // the caller's key is wiped
//   keys.insert_history_key(root, std::move(hk));
//   auto key = keys.vault_key(vault);                // a copy, or none
//   keys.remove_key(retired);
//   keys.forget_all();                               // sign-out: both maps emptied
//
// A holder that failed mid-use leaves a map poisoned: every later call on
// it answers Sync "unlocked-keys lock poisoned" (an insert wipes the key it
// was given first). Tests hand the maps a memory resource of their own to
// see what the cells hold when they go back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "client/base/poison_mutex.hpp"
#include "client/base/random.hpp"
#include "client/error/command_error.hpp"
#include "secret/secret.hpp"

namespace nolvi::kernel::account {

inline constexpr std::string_view kKeysPoisoned = "unlocked-keys lock poisoned";

// Sync "unlocked-keys lock poisoned".
CommandError keys_poisoned_error();

using KeyId = std::array<std::uint8_t, 16>;

// SipHash of an id under a key drawn once per process, so that ids chosen
// by a peer cannot be aimed at one bucket. Should the random source fail
// at that draw, the process stops rather than hash under a known key.
struct KeyIdHash {
  std::size_t operator()(const KeyId& id) const noexcept;
};

// The hash key drawn from `fill`; none (and nothing of it left) when the
// source fails.
std::optional<std::array<std::uint8_t, 16>> draw_hash_key(base::RandomFill fill);

// One map of key cells. Not locked itself: `UnlockedKeys` holds each map
// behind its own lock.
class KeyMap {
 public:
  explicit KeyMap(std::pmr::memory_resource* heap = std::pmr::new_delete_resource())
      : heap_(heap) {}
  KeyMap(KeyMap&& other) noexcept;
  KeyMap& operator=(KeyMap&&) = delete;
  KeyMap(const KeyMap&) = delete;
  KeyMap& operator=(const KeyMap&) = delete;
  ~KeyMap();

  // A fresh cell with a copy of `key`; a cell held under `id` before is
  // zeroed and released.
  void put(const KeyId& id, const secret::Key& key);
  // Zeroes and releases the cell under `id`; false when there was none.
  bool erase(const KeyId& id);
  std::optional<secret::Key> find(const KeyId& id) const;
  bool contains(const KeyId& id) const { return cells_.contains(id); }
  std::size_t size() const { return cells_.size(); }

 private:
  friend void zero_map_entries(KeyMap& map);
  void release(std::uint8_t* cell);

  std::pmr::memory_resource* heap_;
  std::unordered_map<KeyId, std::uint8_t*, KeyIdHash> cells_;
};

// Zeroes and releases the cell of every entry and leaves the map empty; its
// buckets stay allocated for the keys that come next.
void zero_map_entries(KeyMap& map);

class UnlockedKeys {
 public:
  using KeyId = account::KeyId;
  // Which of the two maps an id is looked up in.
  enum class Map : std::uint8_t { Data, History };

  // `heap` gives every key cell of both maps.
  explicit UnlockedKeys(std::pmr::memory_resource* heap = std::pmr::new_delete_resource());

  // Holds `key` under `id` in the data-key map, replacing (and wiping) any
  // key held there. The given key is wiped on every path, the refused one
  // included.
  Result<void> insert_key(const KeyId& id, secret::Key key);
  // The same in the history-key map.
  Result<void> insert_history_key(const KeyId& id, secret::Key key);
  // Removes and wipes the data key held for `id`; nothing held is no error.
  Result<void> remove_key(const KeyId& id);
  // The same in the history-key map.
  Result<void> remove_history_key(const KeyId& id);
  // A copy of the data key held for `id`, or none.
  Result<std::optional<secret::Key>> vault_key(const KeyId& id);
  // A copy of the history key held for the root `id`, or none.
  Result<std::optional<secret::Key>> get_history_key(const KeyId& id);
  // Whether `map` holds an entry for `id`.
  Result<bool> contains(const KeyId& id, Map map = Map::Data);

  // Empties the data-key map, then the history-key map, zeroing every
  // cell; a poisoned map stops it there with the poisoned-lock error.
  Result<void> forget_all();

  // Marks a map broken (both by default), as a holder that failed mid-use
  // does.
  void poison(std::optional<Map> map = std::nullopt);

 private:
  base::PoisonMutex<KeyMap>& of(Map map) { return map == Map::Data ? data_ : history_; }
  Result<void> insert(Map map, const KeyId& id, secret::Key key);
  Result<void> remove(Map map, const KeyId& id);
  Result<std::optional<secret::Key>> get(Map map, const KeyId& id);

  base::PoisonMutex<KeyMap> data_;
  base::PoisonMutex<KeyMap> history_;
};

}  // namespace nolvi::kernel::account
