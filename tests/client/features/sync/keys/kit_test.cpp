// Recovery-kit keys and wraps, and the adoption of the relay's kit record,
// with two devices of one account on a real relay.

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "tests/client/features/sync/keys/key_fence_fixture.hpp"

namespace nolvi::features::sync::keys::testing {
namespace {

namespace seal = sync_protocol::seal;

// generation, rotation, pending, published, staged; or "none".
std::string describe(const std::optional<account::StoredRecoveryKit>& k) {
  // The text covers the two counters, the two flags and whether a re-wrap is staged. It leaves out
  // the wrapped seed and the key epoch, so tests that care about those compare them separately.
  if (!k) return "none";
  return fmt::format("g{} r{} pending={} published={}{}", k->kit_generation, k->kit_rotation,
                     int(k->kit_pending), int(k->seed_published),
                     k->new_wrapped_seed ? " staged" : "");
}

// A failure is rendered as its variant name, such as "KitSeedRefused", so one expected string in a
// table can stand for an error, a no-op or an adoption. An adoption also shows whether the seed
// changed and which generation was taken.
std::string describe(const Result<keys::kit::KitAdoption>& r) {
  if (!r) return std::string(untraced(r.error()).variant_name());
  switch (r->kind) {
    case keys::kit::KitAdoption::Kind::NothingToAdopt: return "NothingToAdopt";
    case keys::kit::KitAdoption::Kind::KeptLocal: return "KeptLocal";
    case keys::kit::KitAdoption::Kind::Adopted: break;
  }
  return fmt::format("Adopted({}, {})", r->seed_replaced ? "new seed" : "same seed", r->generation);
}

// The two seeds differ, so a record wrapping `other_seed_` stands for a kit that conflicts with
// the one built from `seed_`.
class RecoveryKit : public KeyFenceFixture {
 protected:
  const Key seed_ = key_of(0x60);
  const Key other_seed_ = key_of(0x70);
};

TEST_F(RecoveryKit, KitWrapsNeedAKitAndOpenOnlyForTheirRoot) {
  two_devices();
  Device& a = *a_;
  const Key root_key = key_of(0x40);
  const Bytes wrapped_a = wrapped_root(wrapping_, id_of(0xa), root_key);
  const Bytes wrapped_b = wrapped_root(wrapping_, id_of(0xb), root_key);

  // With no kit row the call succeeds with empty bytes. Callers must treat an empty wrap as "no
  // kit", not as a failure.
  auto none = keys::kit::wrap_root_for_kit(wrapping_, *a.store, id_of(0xa), root_key);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  // Without a kit no bytes can match, and the answer is a plain false rather than an error.
  auto matches_none =
      keys::kit::kit_wrap_matches(wrapping_, *a.store, id_of(0xa), Bytes{1}, wrapped_a);
  ASSERT_TRUE(matches_none);
  EXPECT_FALSE(*matches_none);

  store_kit(a, kit_row(seed_wrap(1, seed_), 1, true));
  auto wrap = keys::kit::wrap_root_for_kit(wrapping_, *a.store, id_of(0xa), root_key);
  ASSERT_TRUE(wrap) << wrap.error().message();
  ASSERT_FALSE(wrap->empty());
  // The wrap is opened here with a key derived straight from the seed, not through the store,
  // which shows that anyone holding the seed can recover the root key.
  auto opened = seal::open_recovery_root(sync_protocol::derive::kit_seed_key(seed_), id_of(0xa),
                                         *keys::kit::decode_kit_wrap(*wrap));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, root_key);
  EXPECT_EQ(keys::kit::kit_wrap_matches(wrapping_, *a.store, id_of(0xa), *wrap, wrapped_a), true);
  // The associated data names the root: A's wrap is no wrap of B.
  EXPECT_EQ(keys::kit::kit_wrap_matches(wrapping_, *a.store, id_of(0xb), *wrap, wrapped_b), false);
  // Bytes that are no wrap at all count as a mismatch and do not surface as an error.
  EXPECT_EQ(keys::kit::kit_wrap_matches(wrapping_, *a.store, id_of(0xa), Bytes{1, 2}, wrapped_a),
            false);

  // A wrap of another key under the kit is recomputed, with one warning.
  log::CaptureLog log;
  // The stray wrap has the right seed key and the right root id but holds key 0x41 instead of
  // 0x40. It therefore opens, and the difference shows up when its content is compared with the
  // key inside `wrapped_a`.
  auto stray = keys::kit::seal_kit_root_wrap(sync_protocol::derive::kit_seed_key(seed_), id_of(0xa),
                                             key_of(0x41));
  ASSERT_TRUE(stray);
  // A wrap that matches comes back unchanged. The log capture already runs here, so a warning from
  // this call would raise the count checked below from 1 to 2.
  auto kept = keys::fenced::kit_wrap_for_root(wrapping_, *a.store, id_of(0xa), *wrap, wrapped_a);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *wrap);
  auto redone = keys::fenced::kit_wrap_for_root(wrapping_, *a.store, id_of(0xa), *stray, wrapped_a);
  ASSERT_TRUE(redone) << redone.error().message();
  EXPECT_NE(*redone, *stray);
  EXPECT_EQ(keys::kit::kit_wrap_matches(wrapping_, *a.store, id_of(0xa), *redone, wrapped_a), true);
  EXPECT_EQ(log.with_message("the relay's recovery-kit wrap for this root opens to a different "
                             "key; recomputing it")
                .size(),
            1u);

  // With a kit, the root's password wrap must open.
  auto wrong = keys::kit::fresh_kit_wrap(key_of(2), *a.store, id_of(0xa), wrapped_a);
  ASSERT_FALSE(wrong);
  // The kit itself does not open under that password either.
  EXPECT_EQ(wrong.error().message(),
            "sync error: this device's recovery kit will not open under its password");
}

TEST_F(RecoveryKit, AdoptionTakesTheRelayRecordOnlyWhenItCanBeTrusted) {
  // `row` is the kit this device starts with, and `relay` is the blob and generation the second
  // device puts on the relay. Either may be absent.
  struct Setup {
    std::optional<account::StoredRecoveryKit> row;
    std::optional<std::pair<Bytes, std::uint64_t>> relay;
    bool signed_in = true;
  };
  struct Case {
    std::string_view name;
    std::function<Setup()> setup;
    std::string outcome;
    // The row after: empty means the row as it was.
    std::string row_after;
    std::string event;  // the refusal's `event`, empty for none
    bool replaced_line = false;
  };
  const Bytes held = seed_wrap(1, seed_);
  const Case cases[] = {
      {"no local row",
       [&] {
         // With nothing held, any seed that opens is new: the generation comes from the relay, the
         // rotation goes from 0 to 1, and the kit is marked pending.
         return Setup{std::nullopt, {{held, 1}}};
       },
       "Adopted(new seed, 1)", "g1 r1 pending=1 published=1", "", true},
      {"the same seed one generation on",
       [&] {
         // The seed is unchanged, so the rotation stays at 2 and nothing becomes pending, although
         // the generation moves from 1 to 2.
         return Setup{kit_row(held, 1, true, 2), {{seed_wrap(2, seed_), 2}}};
       },
       "Adopted(same seed, 2)", "g2 r2 pending=0 published=1", ""},
      {"another seed at the generation this device committed",
       [&] {
         // The local row is marked published at generation 1, so a different seed at that same
         // generation is a contradiction, and the local row stays.
         return Setup{kit_row(held, 1, true), {{seed_wrap(1, other_seed_), 1}}};
       },
       "KitSeedRefused", "", "kit_seed_contradicted"},
      {"another seed at a generation this device never published",
       [&] {
         // This differs from the case above in the published flag: an unpublished generation 1
         // gives way to the relay's. The seed changes, so the rotation goes from 2 to 3 and the
         // kit becomes pending.
         return Setup{kit_row(held, 1, false, 2), {{seed_wrap(1, other_seed_), 1}}};
       },
       "Adopted(new seed, 1)", "g1 r3 pending=1 published=1", "", true},
      {"an older record",
       [&] {
         // Generation 2 is below the held 3, so the record is refused even though it wraps the
         // same seed.
         return Setup{kit_row(seed_wrap(3, seed_), 3, true), {{seed_wrap(2, seed_), 2}}};
       },
       "KitSeedRefused", "", "kit_seed_rolled_back"},
      {"a record under another password",
       [&] {
         return Setup{std::nullopt, {{seed_wrap(1, seed_, key_of(2)), 1}}};
       },
       "KitSeedRefused", "", "kit_seed_unopenable"},
      {"the record held and published",
       [&] {
         return Setup{kit_row(held, 1, true, 1), {{held, 1}}};
       },
       "KeptLocal", "", ""},
      {"the record held but not yet published",
       [&] {
         // Blob and generation already agree, so what changes is the published flag. That still
         // counts as an adoption, unlike the case above, where the flag was already set.
         return Setup{kit_row(held, 1, false, 1), {{held, 1}}};
       },
       "Adopted(same seed, 1)", "g1 r1 pending=0 published=1", ""},
      {"no relay record",
       [&] {
         return Setup{kit_row(held, 1, true), std::nullopt};
       },
       "NothingToAdopt", "", ""},
      {"no signed-in e-mail",
       [&] {
         // The relay does hold a record here, but without an e-mail on the account it is not
         // taken.
         return Setup{std::nullopt, {{held, 1}}, false};
       },
       "NothingToAdopt", "", ""},
  };
  // The counter gives each case its own e-mail, from kit1 to kit10, so that a record left by one
  // case does not reach the next.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    two_devices("kit" + std::to_string(++n) + "@example.com");
    const Setup s = c.setup();
    if (s.row) store_kit(*a_, *s.row);
    if (s.relay) relay_holds(*b_, s.relay->first, s.relay->second);
    if (!s.signed_in) a_->run("UPDATE account SET email = NULL");
    // Taken after the setup and before the call, so that a case with an empty `row_after` asserts
    // that the row did not move.
    const std::string before = describe(a_->kit());

    log::CaptureLog log;
    auto r = keys::kit::adopt_relay_kit(wrapping_, *a_->store, *a_->relay->lock());
    EXPECT_EQ(describe(r), c.outcome);
    EXPECT_EQ(describe(a_->kit()), c.row_after.empty() ? before : c.row_after);
    std::string event;
    // A warning without an `event` field becomes "?", which equals no expected value, so an
    // unnamed refusal fails the case instead of passing as silence.
    for (const auto& e : log.events())
      if (e.target == keys::kit::kLogTarget && e.level == log::Level::Warn)
        event = e.field("event").value_or("?");
    EXPECT_EQ(event, c.event);
    EXPECT_EQ(log.with_message("the adopted recovery-kit record replaces this device's kit").size(),
              c.replaced_line ? 1u : 0u);
    if (c.outcome.starts_with("Adopted")) {
      // The adopted row is the relay's record, byte for byte.
      EXPECT_EQ(a_->kit()->wrapped_seed, s.relay->first);
    }
  }
}

TEST_F(RecoveryKit, ThisDevicesOwnStagedRewrapKeepsItsKitWithoutAskingTheRelay) {
  two_devices();
  auto row = kit_row(seed_wrap(1, seed_), 1, true);
  // The staged blob marks a re-wrap in progress. The relay's record below has a higher generation
  // and another seed, so consulting it could not go unnoticed.
  row.new_wrapped_seed = seed_wrap(2, seed_);
  row.key_epoch = 1;
  store_kit(*a_, row);
  relay_holds(*b_, seed_wrap(2, other_seed_), 2);
  // Marked after the second device has published, so its own requests are not counted.
  const auto from = mark();
  auto r = keys::kit::adopt_relay_kit(wrapping_, *a_->store, *a_->relay->lock());
  EXPECT_EQ(describe(r), "KeptLocal");
  EXPECT_EQ(requests_since(from), std::vector<std::string>{});
  // This compares whole rows, including the staged blob and the epoch that `describe` does not
  // print.
  EXPECT_EQ(a_->kit(), row);
}

TEST_F(RecoveryKit, LoadOrInitAsksTheRelayAtMostOnceAndWritesOnlyWhatItLearns) {
  struct Case {
    std::string_view name;
    // The setups reach `a_` and `b_` through `this` and must run after `two_devices` has made the
    // devices for the case.
    std::function<void()> setup;
    std::vector<std::string> requests;
    std::string row_after;
  };
  // The first case ends at r0 and not pending, whereas `adopt_relay_kit` gives r1 and pending for
  // a device without a row. `load_or_init_recovery_kit` is passed no wrapping key.
  const Case cases[] = {
      {"no row, another device's published seed",
       [&] { relay_holds(*b_, seed_wrap(4, seed_), 4); },
       {"GET /account/kit-seed"},
       "g4 r0 pending=0 published=1"},
      {"no row, no e-mail",
       [&] {
         relay_holds(*b_, seed_wrap(4, seed_), 4);
         a_->run("UPDATE account SET email = NULL");
       },
       {},
       "none"},
      {"no row, no relay seed", [&] {}, {"GET /account/kit-seed"}, "none"},
      {"an unpublished row",
       [&] { store_kit(*a_, kit_row(seed_wrap(1, seed_), 1, false)); },
       {"PUT /account/kit-seed"},
       "g1 r0 pending=0 published=1"},
      {"a published row",
       [&] { store_kit(*a_, kit_row(seed_wrap(1, seed_), 1, true)); },
       {},
       "g1 r0 pending=0 published=1"},
      {"a staged re-wrap",
       [&] {
         // Apart from the staged blob this is the unpublished row that was sent above. The staging
         // alone holds back the PUT, and the row stays unpublished.
         auto row = kit_row(seed_wrap(1, seed_), 1, false);
         row.new_wrapped_seed = seed_wrap(2, seed_);
         row.key_epoch = 1;
         store_kit(*a_, row);
       },
       {},
       "g1 r0 pending=0 published=0 staged"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    two_devices("init" + std::to_string(++n) + "@example.com");
    c.setup();
    const auto from = mark();
    auto r = keys::load_or_init_recovery_kit(*a_->store, *a_->relay->lock(), capability_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(requests_since(from), c.requests);
    EXPECT_EQ(describe(a_->kit()), c.row_after);
    if (c.requests == std::vector<std::string>{"PUT /account/kit-seed"}) {
      // What the row sent is what the relay now serves.
      auto served = relay_client::get_kit_seed(*b_->relay->lock());
      // Read through the second device's client, so the blob comes from the relay and not from the
      // first device's own row.
      ASSERT_TRUE(served && *served);
      EXPECT_EQ((*served)->blob, a_->kit()->wrapped_seed);
    }
  }
}

}  // namespace
}  // namespace nolvi::features::sync::keys::testing
