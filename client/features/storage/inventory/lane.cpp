/*
 * Forwards the virtual AssetLane calls to the sync side's free lane functions, with the asset
 * class passed across as a plain byte and checked on its way back in.
 */
#include <memory>

#include "client/features/storage/storage.hpp"

namespace nolvi::features::storage {

namespace {

namespace lane = sync::drive::assets::lane;

// The lane's own classifier and status entry, as the storage view asks.
class SyncAssetLane final : public AssetLane {
 public:
  std::uint8_t classify_asset_row(const sync::db::AssetSets& context,
                                  const sync::db::AssetRow& row) override {
    return static_cast<std::uint8_t>(lane::classify_asset_row(context, row));
  }
  AssetStatus asset_status_entry(const sync::db::AssetRow& row, bool in_flight,
                                 std::uint8_t pending_class) override {
    // The byte is bounded before the cast, so the lane is never handed a class beyond its last
    // one: with Nothing at 2, a 7 is taken as Nothing while 1 passes unchanged.
    const auto owes = pending_class > static_cast<std::uint8_t>(lane::AssetClass::Nothing)
                          ? lane::AssetClass::Nothing
                          : static_cast<lane::AssetClass>(pending_class);
    return lane::asset_status_entry(row, in_flight, owes);
  }
};

}  // namespace

std::shared_ptr<AssetLane> sync_asset_lane() { return std::make_shared<SyncAssetLane>(); }

}  // namespace nolvi::features::storage
