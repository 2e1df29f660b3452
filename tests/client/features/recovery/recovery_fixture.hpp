/*
 * Lets tests reach one slot store from two sides: through the commands, and directly through
 * `store()` and the `slots` functions. Both see the same object, so a hook swapped on `store()`
 * also affects the commands. The helpers record a test failure on an error and then return an
 * empty or zero value.
 */
#pragma once

// The page fixture's vault "v1" with the real slot store registered, as
// start-up registers it, and the recovery commands.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/features/files/page_fixture.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/recovery/recovery.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::features::recovery::test {

namespace stdfs = std::filesystem;
using Json = platform::shell::Json;

class RecoveryFixture : public files::test::OperationFixture {
 protected:
  RecoveryFixture() { app().states().manage<kernel::recovery::RecoveryStore>(store_); }

  SlotStore& store() { return *store_; }

  // A recovery command for vault "v1" (unless the arguments name another).
  Reply recovery(std::string_view name, Json args) {
    if (!args.contains("vaultId")) args["vaultId"] = "v1";
    return call(commands(), name, std::move(args));
  }

  stdfs::path slot_file(std::string_view rel) const {
    return data() / "v1" / "recovery" / (slots::path_hash(rel) + ".snapshot");
  }
  // Looks at the file itself, so it also returns bytes that are no valid record, where `slot_text`
  // would give none.
  std::optional<std::string> slot_bytes(std::string_view rel) const {
    if (!stdfs::exists(slot_file(rel))) return std::nullopt;
    return test_support::read_file(slot_file(rel));
  }
  // The slot's text, or none.
  std::optional<std::string> slot_text(std::string_view rel) {
    auto slot = slots::read_slot(store(), "v1", rel);
    EXPECT_TRUE(slot) << slot.error().message();
    if (!slot || !*slot) return std::nullopt;
    return (*slot)->record.contents;
  }
  // The defaults give a slot with no page identity and the baseline "0". Returns the generation
  // that `clear_if_unchanged` compares, or 0 if the write failed.
  std::uint64_t put_slot(std::string_view rel, std::string_view text,
                         std::optional<std::string> identity = std::nullopt,
                         std::string_view baseline = "0") {
    auto gen = slots::write_slot(store(), "v1", rel, baseline, text, identity);
    EXPECT_TRUE(gen) << gen.error().message();
    return gen.value_or(0);
  }
  // Expects the history database to be registered with the app already.
  std::optional<std::string> identity(std::string_view rel) {
    auto db = app().states().try_get<history::db::HistoryDb>();
    return history::db::reads::page_identity(*db, "v1", rel);
  }

 private:
  // Initialized before the constructor body runs, so the store exists by the time it is
  // registered.
  std::shared_ptr<SlotStore> store_ = std::make_shared<SlotStore>(data());
};

}  // namespace nolvi::features::recovery::test
