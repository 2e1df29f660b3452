/*
 * Checks which vault changes are announced and the exact JSON text that clients get. One test
 * calls payload alone with several forms of scope; the other sends two changes through an App with
 * a fake sink and looks at what arrives.
 */
#include "client/kernel/vault_change.hpp"

#include <gtest/gtest.h>

#include "client/platform/shell/app.hpp"
#include "client/platform/shell/fake_sink.hpp"

namespace nolvi::kernel::vault_change {
namespace {

TEST(VaultChange, PayloadForms) {
  struct Case {
    VaultChangeScope scope;
    std::string json;  // empty: nothing is sent
  };
  // Paths holds four lists: markdown, assets, removed and renamed. Entries in the last two alone
  // yield no payload, yet they are sent along once an asset is listed, as the fourth case shows.
  const std::vector<Case> cases = {
      {Paths{{"a.md", "b/c.md"}, {}, {}, {}},
       R"({"vault_id":"v1","scope":{"kind":"paths","markdown":["a.md","b/c.md"],"assets":[],"removed":[],"renamed":[]}})"},
      {Paths{{}, {}, {"gone.md"}, {}}, ""},
      {Paths{{}, {}, {}, {{"x.md", "y.md"}}}, ""},
      {Paths{{}, {"img.png"}, {"gone.md"}, {{"x.md", "y.md"}}},
       R"({"vault_id":"v1","scope":{"kind":"paths","markdown":[],"assets":["img.png"],"removed":["gone.md"],"renamed":[{"from":"x.md","to":"y.md"}]}})"},
      {All{}, R"({"vault_id":"v1","scope":{"kind":"all"}})"},
  };
  for (const Case& c : cases) {
    auto p = payload("v1", c.scope);
    if (c.json.empty()) {
      EXPECT_FALSE(p.has_value());
    } else {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->dump(), c.json);
    }
  }
}

TEST(VaultChange, EmitsToEveryClient) {
  platform::shell::App app({"nolvi", "1"});
  auto sink = std::make_shared<platform::shell::testing::FakeSink>();
  app.events().add_sink(sink);
  emit_vault_changed(app, "v1", All{});
  emit_vault_changed(app, "v1", Paths{{}, {}, {"gone.md"}, {}});
  // Only All arrives, since the second change holds nothing but a removal.
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0],
            "{\"event\":\"vault://"
            "changed\",\"payload\":{\"vault_id\":\"v1\",\"scope\":{\"kind\":\"all\"}}}\n");
}

}  // namespace
}  // namespace nolvi::kernel::vault_change
