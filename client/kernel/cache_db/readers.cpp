#include <cstdint>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "client/kernel/cache_db/kept.hpp"
#include "client/kernel/cache_db/store.hpp"

// Read-only connections beside a store connection, on the same file, for
// reads that run in parts at once, and what reads keep between calls. They
// hang from the connection through an SQL function of its own, whose
// destructor SQLite calls when the connection closes: the helpers close
// and the kept values go with it.
namespace nolvi::kernel::cache_db {
namespace {

constexpr const char* kHolderFunction = "nolvi_reading_helpers";

struct Holder {
  sqlite3* db = nullptr;
  std::vector<sqlstore::Connection> helpers;
  // What reads keep between calls, each with the version it was read at.
  struct Kept {
    std::uint32_t version = 0;
    std::shared_ptr<const void> value;
  };
  std::unordered_map<std::type_index, Kept> kept;
};

// Connections that have helpers. An entry goes when its connection closes.
struct Registry {
  std::mutex mutex;
  std::unordered_map<sqlite3*, Holder*> holders;
};

Registry& registry() {
  static auto* r = new Registry;  // outlives connections closed at exit
  return *r;
}

void forget(void* data) {
  auto* holder = static_cast<Holder*>(data);
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().holders.find(holder->db);
    if (it != registry().holders.end() && it->second == holder) registry().holders.erase(it);
  }
  delete holder;
}

// Never called by a statement; it is there for its destructor.
void unused(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }

Holder* holder_of(sqlstore::Connection& conn) {
  sqlite3* db = conn.handle();
  {
    std::lock_guard lock(registry().mutex);
    if (auto it = registry().holders.find(db); it != registry().holders.end()) return it->second;
  }
  auto holder = std::make_unique<Holder>();
  holder->db = db;
  // On failure SQLite calls the destructor itself.
  if (sqlite3_create_function_v2(db, kHolderFunction, 0, SQLITE_UTF8, holder.get(), &unused,
                                 nullptr, nullptr, &forget) != SQLITE_OK) {
    holder.release();
    return nullptr;
  }
  Holder* registered = holder.release();
  std::lock_guard lock(registry().mutex);
  registry().holders[db] = registered;
  return registered;
}

// Whether the store's path no longer names the file the connection reads
// (renamed, removed or replaced since it was opened), or can't be told.
bool path_moved(sqlstore::Connection& conn) {
  int moved = 1;
  if (sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
    return true;
  }
  return moved != 0;
}

}  // namespace

std::optional<std::span<sqlstore::Connection>> reading_helpers(sqlstore::Connection& conn,
                                                               std::size_t wanted) {
  Holder* holder = holder_of(conn);
  if (holder == nullptr) return std::nullopt;
  std::vector<sqlstore::Connection>& helpers = holder->helpers;
  if (helpers.size() >= wanted) return std::span(helpers.data(), wanted);
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  if (file == nullptr || *file == '\0' || path_moved(conn)) return std::nullopt;
  while (helpers.size() < wanted) {
    // No busy timeout: a helper that finds a writer waiting to commit gives
    // up at once and the store's own connection, which holds the store,
    // does the whole read. Waiting would stall both the read and the
    // writer, which waits for the readers to go.
    auto helper = sqlstore::Connection::open(file, sqlstore::OpenMode::ReadOnly);
    // Room for the pages of a part's rows, taken only as read; a helper
    // reads an eighth of what the store's own reads or less.
    if (!helper || !helper->exec("PRAGMA cache_size=-8192")) {
      helpers.clear();
      return std::nullopt;
    }
    helpers.push_back(std::move(*helper));
  }
  // The path named the connection's file before and after the opens.
  if (path_moved(conn)) {
    helpers.clear();
    return std::nullopt;
  }
  return std::span(helpers.data(), wanted);
}

void close_with_helpers(sqlstore::Connection& conn) {
  if (conn.handle() != nullptr) {
    Holder* holder = nullptr;
    {
      std::lock_guard lock(registry().mutex);
      if (auto it = registry().holders.find(conn.handle()); it != registry().holders.end()) {
        holder = it->second;
      }
    }
    // The holder itself stays until the connection's close destroys it.
    if (holder != nullptr) holder->helpers.clear();
  }
  const sqlstore::Connection closing = std::move(conn);
}

std::optional<sqlstore::Transaction> hold_store(sqlstore::Connection& conn) {
  if (sqlite3_get_autocommit(conn.handle()) == 0) return std::nullopt;
  auto begun = sqlstore::Transaction::begin(conn);
  if (!begun) return std::nullopt;
  return std::move(*begun);
}

std::optional<std::uint32_t> store_version(sqlstore::Connection& conn) {
  if (sqlite3_txn_state(conn.handle(), "main") != SQLITE_TXN_READ) return std::nullopt;
  unsigned int version = 0;
  if (sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_DATA_VERSION, &version) !=
      SQLITE_OK) {
    return std::nullopt;
  }
  return version;
}

std::shared_ptr<const void> kept_value(sqlstore::Connection& conn, std::type_index type,
                                       std::uint32_t version) {
  Holder* holder = holder_of(conn);
  if (holder == nullptr) return nullptr;
  auto it = holder->kept.find(type);
  if (it == holder->kept.end() || it->second.version != version) return nullptr;
  return it->second.value;
}

void keep_value(sqlstore::Connection& conn, std::type_index type,
                std::optional<std::uint32_t> version, std::shared_ptr<const void> value) {
  Holder* holder = holder_of(conn);
  if (holder == nullptr) return;
  if (!version) {
    holder->kept.erase(type);
    return;
  }
  holder->kept.insert_or_assign(type, Holder::Kept{*version, std::move(value)});
}

}  // namespace nolvi::kernel::cache_db
