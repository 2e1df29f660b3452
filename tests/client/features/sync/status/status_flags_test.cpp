// The flags the front end reads about sync, each set up at its own source
// and read back through the reply that carries it: the vault's keys and an
// integrity alarm in `sync_status` (and the alarm in `sync_account_status`),
// a data root on a network file system in `sync_account_status` (its file
// system told by the `statfs` probe, fed each kind's magic number), and
// another device whose check-in agrees with this device's own attestation,
// or not, in the device list a refresh answers. Against a real relay on
// loopback.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/features/sync/account/status/status.hpp"
#include "client/features/sync/status/status.hpp"
#include "client/kernel/clock.hpp"
#include "client/kernel/network_fs/network_fs.hpp"
#include "tests/client/features/sync/drive/heartbeat/heartbeat_relay_fixture.hpp"

namespace nolvi::features::sync::status {
namespace {

namespace hb = sync_protocol::heartbeat;
using drive::heartbeat::testing::HeartbeatRelay;
using drive::heartbeat::testing::kAt;
using drive::heartbeat::testing::key_of;
using drive::heartbeat::testing::kSibling;
using drive::heartbeat::testing::vault_of;
using platform::shell::Json;

constexpr std::string_view kLocal = "a-notes";

class StatusFlags : public HeartbeatRelay {
 protected:
  std::string config() override {
    return "version = 1\n"
           "vaults = [{ id = \"a-notes\", name = \"Notes\", path = \"notes\" }]\n"
           "[sync]\nemail = \"" +
           std::string(kEmail) + "\"\nrelay_url = \"" + relay().url() + "\"\n";
  }

  void SetUp() override {
    HeartbeatRelay::SetUp();
    // Signed in with a stored session, named, and sync on for the vault,
    // whose key and this device's attestation key are held.
    {
      auto conn = app_->store->lock();
      ASSERT_TRUE(conn);
      auto st = (*conn)->prepare(
          "UPDATE account SET email = ?1, session_origin = ?2, refresh_token = ?3, "
          "device_label = 'laptop' WHERE id = 0");
      ASSERT_TRUE(st && st->bind(1, std::string_view(kEmail)) &&
                  st->bind(2, std::string_view(relay().url())) &&
                  st->bind(3, std::string_view(tokens_.refresh)) && st->run());
    }
    ASSERT_TRUE(db_->set_enabled(kLocal, true));
    ASSERT_TRUE(
        app_->session->cache_keys(kEmail, wrapping_, attest_key_, kernel::clock::unix_now_secs()));
    app_->app.states().manage(mount_);
    ASSERT_TRUE(publish(kLocal, kAt));
    phone_ = &sibling(kSibling, "phone");
  }

  // Every flag back at its quiet value.
  void quiet() {
    ASSERT_TRUE(app_->unlocked->insert_key(vault_of(0xb0), key_of(0xb0)));
    state_->entries.lock()->operator[](std::string(kLocal)).tamper = false;
    mount_->on_network = false;
  }

  // The data root's file system, as the probe tells it at start-up.
  void data_root_on(kernel::network_fs::FsKind kind) {
    mount_->on_network = kernel::network_fs::path_on_network(
        app_->dir.path() / "data",
        [&](const std::filesystem::path&) -> std::optional<kernel::network_fs::FsKind> {
          return kind;
        });
  }

  // The phone checks in with this device's own view of the vault, changed
  // by `change`, sealed under `key`.
  void phone_attests(const std::function<void(hb::HeartbeatFrame&)>& change,
                     const sync_protocol::Key& key) {
    hb::HeartbeatFrame frame;
    frame.issued_s = kAt - 5;
    frame.vaults.push_back(state_->heartbeat.lock()->vaults.at(std::string(kLocal)));
    change(frame);
    attest_as(*phone_, kSibling, frame, key);
  }

  Json reply(std::string_view command) {
    if (command == "sync_refresh_devices") {
      // Each case reads the relay's list afresh.
      app_->scheduler->queue.lock()->device_refresh.clear();
      auto served = app_->step(scheduler::RequestKind::RefreshDevices);
      EXPECT_TRUE(served) << served.error().message();
      if (!served) return nullptr;
      auto* value = std::get_if<Json>(&*served);
      EXPECT_TRUE(value);
      return value ? *value : Json();
    }
    auto r = command == "sync_status"
                 ? app_->run_command(commands(), command, {{"vaultId", std::string(kLocal)}})
                 : app_->run_command(account::status::commands(), command, Json::object());
    EXPECT_TRUE(r.ok) << command << ": " << r.value.dump();
    return r.value;
  }

  std::shared_ptr<kernel::network_fs::DataRootMount> mount_ =
      std::make_shared<kernel::network_fs::DataRootMount>();
  relay_client::SharedRelayClient* phone_ = nullptr;
};

TEST_F(StatusFlags, EachFlagShowsInItsReplyFromItsSource) {
  constexpr std::int64_t kFuse = 0x65735546;
  struct Check {
    std::string_view command;
    std::string pointer;
    Json expected;
  };
  struct Case {
    std::string_view name;
    std::function<void()> setup;
    std::vector<Check> checks;
  };
  const Case cases[] = {
      {"nothing raised",
       [] {},
       {{"sync_status", "/state", "synced"},
        {"sync_status", "/capabilities/needs_unlock", false},
        {"sync_status", "/integrity", nullptr},
        {"sync_account_status", "/integrity_alert", nullptr},
        {"sync_account_status", "/data_root_on_network", false}}},
      {"the vault's keys locked",
       [&] { ASSERT_TRUE(app_->unlocked->remove_key(vault_of(0xb0))); },
       {{"sync_status", "/state", "locked"},
        {"sync_status", "/capabilities/needs_unlock", true},
        {"sync_status", "/pages", nullptr}}},
      {"an integrity alarm raised",
       [&] { state_->entries.lock()->operator[](std::string(kLocal)).tamper = true; },
       {{"sync_status", "/state", "forked"},
        {"sync_status", "/integrity/kind", "tamper"},
        {"sync_status", "/integrity/device", nullptr},
        {"sync_status", "/capabilities/can_sync_now", false},
        {"sync_account_status", "/integrity_alert/kind", "tamper"}}},
      {"the data root on NFS",
       [&] {
         data_root_on({0x6969, ""});
       },
       {{"sync_account_status", "/data_root_on_network", true}}},
      {"the data root on SMB2",
       [&] {
         data_root_on({0xFE534D42, ""});
       },
       {{"sync_account_status", "/data_root_on_network", true}}},
      {"the data root on an sshfs FUSE mount",
       [&] {
         data_root_on({kFuse, "sshfs"});
       },
       {{"sync_account_status", "/data_root_on_network", true}}},
      {"the data root on a local FUSE mount",
       [&] {
         data_root_on({kFuse, "ntfs-3g"});
       },
       {{"sync_account_status", "/data_root_on_network", false}}},
      {"the data root on ext4",
       [&] {
         data_root_on({0xEF53, ""});
       },
       {{"sync_account_status", "/data_root_on_network", false}}},
      {"a sibling whose check-in agrees",
       [&] { phone_attests([](hb::HeartbeatFrame&) {}, attest_key_); },
       {{"sync_refresh_devices", "/devices/1/label", "phone"},
        {"sync_refresh_devices", "/devices/1/agreement", "in-agreement"},
        {"sync_refresh_devices", "/devices/0/agreement", nullptr}}},
      {"a sibling whose check-in is ahead of this device",
       [&] {
         phone_attests([](hb::HeartbeatFrame& f) { f.vaults[0].totals[77] += 3; }, attest_key_);
       },
       {{"sync_refresh_devices", "/devices/1/agreement", "behind"}}},
      {"a sibling whose check-in this device can't open",
       [&] { phone_attests([](hb::HeartbeatFrame&) {}, key_of(90)); },
       {{"sync_refresh_devices", "/devices/1/agreement", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quiet();
    c.setup();
    for (const Check& check : c.checks) {
      const Json got = reply(check.command);
      const Json::json_pointer at(check.pointer);
      ASSERT_TRUE(got.contains(at)) << check.command << " " << check.pointer << ": " << got.dump();
      EXPECT_EQ(got.at(at), check.expected) << check.command << " " << check.pointer;
    }
  }
}

}  // namespace
}  // namespace nolvi::features::sync::status
