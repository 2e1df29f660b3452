// The recovery-kit kinds as the dispatcher serves them with the handlers
// this build binds: what each needs first and the form of its reply.

#include <gtest/gtest.h>

#include "client/features/sync/keys/keys.hpp"
#include "client/kernel/clock.hpp"
#include "sync-protocol/kit/words.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"

namespace nolvi::features::sync::scheduler::testing {
namespace {

constexpr std::string_view kSignedIn = "version = 1\n[sync]\nemail = \"ada@example.com\"\n";

struct KitDispatch : ::testing::Test {
  SyncApp s{kSignedIn};
  // The seed that hold_kit seals and from which the tests compute the words they expect or type.
  const sync_protocol::Key seed = key_of(0x60);

  void SetUp() override {
    const HandlerTable built_in = built_in_handlers();
    for (RequestKind kind : {RequestKind::ResetWithKitWords, RequestKind::ResetWithKitFile,
                             RequestKind::RevealRecoveryKit, RequestKind::SaveRecoveryKit,
                             RequestKind::AcknowledgeRecoveryKit, RequestKind::SetUpRecoveryKit}) {
      // The handler table is indexed by the kind's numeric value. The kinds under test get the
      // build's own handlers in place of whatever SyncApp starts with.
      s.bind(kind, built_in[static_cast<std::size_t>(kind)]);
    }
  }

  void sign_in() {
    // The first key, key_of(3), is the one hold_kit seals the seed under. The two must stay equal,
    // or a reveal could not open the kit.
    ASSERT_TRUE(s.session->cache_keys("ada@example.com", key_of(3), key_of(4),
                                      kernel::clock::unix_now_secs()));
  }
  void hold_kit() {
    auto wrap = keys::seal_with_random_nonce(key_of(3), 0, seed);
    ASSERT_TRUE(wrap);
    account::StoredRecoveryKit k;
    k.email = "ada@example.com";
    k.wrapped_seed = *wrap;
    // Starts as pending so that the acknowledgement has a flag to clear.
    k.kit_pending = true;
    ASSERT_TRUE(account::store_recovery_kit(*s.store, k));
  }
};

TEST_F(KitDispatch, RevealAndSaveNeedTheSignedInKey) {
  // The kit is stored but no key is cached, so the refusals below come from the missing key and
  // not from a missing kit.
  hold_kit();
  for (RequestKind kind : {RequestKind::RevealRecoveryKit, RequestKind::SaveRecoveryKit,
                           RequestKind::SetUpRecoveryKit}) {
    Reply r = s.step(kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "enter your password to unlock Nolvi first. Nothing was changed");
  }
}

TEST_F(KitDispatch, RevealRepliesTheWordsAndAcknowledgeClearsThePendingKit) {
  sign_in();
  // With the key cached and no kit stored yet, the request passes the key check and fails on the
  // kit, which tells the two errors apart.
  Reply none = s.step(RequestKind::RevealRecoveryKit);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "sync error: this account has no recovery kit");

  hold_kit();
  Reply words = s.step(RequestKind::RevealRecoveryKit);
  ASSERT_TRUE(words) << words.error().message();
  // The words stay in the wiped text type on their way to the command.
  const auto* list = std::get_if<scheduler::SecretWords>(&*words);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->words.size(), 24u);
  // The words are computed from the seed itself, so a match shows that the stored wrap was opened
  // and gave back the same seed.
  const auto expected = sync_protocol::kit::seed_to_words(seed);
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(list->words[i].view(), std::string(expected[i]));

  Payload dest;
  dest.path = (s.dir.path() / "kit.txt").string();
  ASSERT_TRUE(s.step(RequestKind::SaveRecoveryKit, std::move(dest)));
  EXPECT_TRUE(std::filesystem::exists(s.dir.path() / "kit.txt"));

  ASSERT_TRUE(s.step(RequestKind::AcknowledgeRecoveryKit));
  // The row outlives the acknowledgement with its flag at 0; a deleted row would give an empty
  // string here.
  EXPECT_EQ(s.rows("SELECT kit_pending FROM recovery_kit"), "0\n");
}

TEST_F(KitDispatch, AResetWithSomethingElseThanTheKitIsRefusedBeforeTheSignInCheck) {
  Payload typed;
  for (auto w : sync_protocol::kit::seed_to_words(seed)) typed.words.emplace_back(w);
  // Leaves 23 of the 24 words. No key is cached in this test, so getting NotARecoveryKit shows
  // that the words are checked before the sign-in.
  typed.words.pop_back();
  Reply words = s.step(RequestKind::ResetWithKitWords, std::move(typed));
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().kind(), CommandError::Kind::NotARecoveryKit);

  Payload src;
  // A web address is neither a path nor a file URL, so the request is refused on its source alone,
  // again ahead of the sign-in check.
  src.path = "https://x/k";
  Reply file = s.step(RequestKind::ResetWithKitFile, std::move(src));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "invalid path: not a file path or file URL: https://x/k");

  // The kit read, the signed-in check speaks.
  Payload all;
  for (auto w : sync_protocol::kit::seed_to_words(seed)) all.words.emplace_back(w);
  // The full 24 words pass the first check, so the same request kind now gets as far as the
  // missing key.
  Reply unsigned_in = s.step(RequestKind::ResetWithKitWords, std::move(all));
  ASSERT_FALSE(unsigned_in);
  EXPECT_EQ(unsigned_in.error().message(),
            "enter your password to unlock Nolvi first. Nothing was changed");
}

}  // namespace
}  // namespace nolvi::features::sync::scheduler::testing
