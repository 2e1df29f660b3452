#include "client/features/notifications/notifications.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/support/command_fixture.hpp"

namespace nolvi::features::notifications {
namespace {

using platform::shell::Json;

class NotificationSettingsTest : public test::CommandFixture {
 protected:
  NotificationSettingsTest() { app().states().manage(offset); }
  Reply get() { return call(commands(), "get_notification_settings"); }
  Reply set(Json settings, std::int32_t minutes = 60) {
    return call(commands(), "set_notification_settings",
                {{"settings", settings}, {"utcOffsetMinutes", minutes}});
  }
  std::shared_ptr<DeviceOffset> offset = std::make_shared<DeviceOffset>();
};

TEST_F(NotificationSettingsTest, WithoutASectionTheDefaultsAndTheTaskDayStart) {
  EXPECT_EQ(get().value.dump(),
            R"({"enabled":false,"time_of_day":null,"default_time_of_day":"00:00",)"
            R"("permission":"unsupported"})");
  use_config("version = 1\n[tasks]\nday_starts = \"06:30\"\n");
  EXPECT_EQ(get().value["default_time_of_day"], "06:30");
  use_config("version = 1\n[tasks]\nday_starts = \"6:30\"\n");
  EXPECT_EQ(get().value["default_time_of_day"], "00:00");
  use_config("version = 1\n[tasks]\nday_starts = 5\n");
  EXPECT_EQ(get().value["kind"], "Config");
}

TEST_F(NotificationSettingsTest, AStoredTimeThatIsNoTimeOfDayReadsNull) {
  for (std::string_view bad : {"25:00", "6:00", "06:60", "24:00", "0600 "}) {
    use_config(
        fmt::format("version = 1\n[notifications]\nenabled = true\ntime_of_day = \"{}\"\n", bad));
    Reply r = get();
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value["time_of_day"].is_null()) << bad;
    EXPECT_EQ(r.value["enabled"], true);
  }
  use_config("version = 1\n[notifications]\ntime_of_day = 7\n");
  EXPECT_EQ(get().value["kind"], "Config");
}

TEST_F(NotificationSettingsTest, SettingWritesTheSectionAndKeepsTheOffset) {
  const std::string head = "version = 1\n\n[notifications]\n# mine\nforeign = 1\n";
  use_config(head);
  Reply r = set({{"enabled", true}, {"time_of_day", "07:30"}}, -300);
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(),
            R"({"enabled":true,"time_of_day":"07:30","default_time_of_day":"00:00",)"
            R"("permission":"unsupported"})");
  EXPECT_EQ(read_config(), head + "enabled = true\ntime_of_day = \"07:30\"\n");
  EXPECT_EQ(offset->current(), -300);

  // A missing time of day is null, which removes the key.
  r = set({{"enabled", false}, {"extra", 1}}, 900);
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(read_config(), head + "enabled = false\n");
  EXPECT_EQ(offset->current(), 840);
}

TEST_F(NotificationSettingsTest, RefusalsWriteNothingAndKeepNoOffset) {
  const std::string text = "version = 1\n";
  use_config(text);
  Reply r = set({{"enabled", true}, {"time_of_day", "7:30"}}, 60);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "InvalidTimeOfDay");
  EXPECT_EQ(r.message(), "Enter a time as HH:MM, for example 06:00.");
  EXPECT_EQ(read_config(), text);
  EXPECT_EQ(offset->current(), std::nullopt);

  r = set({{"time_of_day", nullptr}});
  EXPECT_EQ(r.message(),
            "invalid args `settings` for command `set_notification_settings`: missing field "
            "`enabled`");

  const std::string inline_table = "version = 1\nnotifications = 3\n";
  use_config(inline_table);
  r = set({{"enabled", true}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "Config");
  EXPECT_EQ(read_config(), inline_table);
  EXPECT_EQ(offset->current(), std::nullopt);
}

TEST_F(NotificationSettingsTest, TheOffsetIsUnknownUntilReportedAndClamped) {
  EXPECT_EQ(offset->current(), std::nullopt);
  for (auto [sent, kept] : {std::pair{-300, -300}, std::pair{900, 840}, std::pair{-800, -720}}) {
    Reply r = call(commands(), "reconcile_notifications", {{"utcOffsetMinutes", sent}});
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(offset->current(), kept);
  }
  Reply r = call(commands(), "reconcile_notifications", {{"utcOffsetMinutes", 1LL << 40}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(offset->current(), -720);
}

}  // namespace
}  // namespace nolvi::features::notifications
