// Compare-and-sets raced by many writers at once, on a backend whose
// operations run beside each other (PostgreSQL's pool of 16) as on one that
// runs them one at a time: exactly one winner each, and every loser answered
// as the loser of the same race run in turn.

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "relay/store_conformance/backends.hpp"

namespace nolvi::relay::conformance {

template <class B>
class RaceConformance : public StoreConformance<B> {};
TYPED_TEST_SUITE(RaceConformance, Backends);

namespace {

// Also bounds the bytes the attempts derive from `i`: the highest is 100 + 2 * 15 + 1 = 131, which
// fits a std::uint8_t.
constexpr int kRacers = 16;

// An attempt folds its whole answer, or the error's text, into one string, so a call that fails
// shows up in the tally as an answer nobody expected.
struct Race {
  const char* name;
  // Makes what the racers contend for; racer `i`'s attempt, as its answer.
  std::function<void(Store&, const Bound&)> setup;
  // All racers call this one object at once, so it must not write to anything they share except
  // through the store.
  std::function<std::string(Store&, const Bound&, int)> attempt;
  std::string winner;
  std::string loser;
};

// Only the generation byte differs, 100 for racer 0 up to 115 for racer 15: distinct requests for
// one and the same step.
HandOver hand_over(const Bound& b, int i) {
  const auto generation = static_cast<std::uint8_t>(100 + i);
  return HandOver{b.account, d(9), id(1), id(7), id(generation), 1, Bytes{generation}, d(5), 5};
}

// Length and digest are taken from `whole`, so the part put afterwards has to carry the same bytes
// under the same token, d(40).
UploadOpen opening(const Bound& b, const Bytes& whole) {
  UploadOpen o;
  o.access = b.access;
  o.plane = "history";
  o.key = id(7);
  o.total_len = static_cast<std::int64_t>(whole.size());
  o.sha256 = digest_of(whole);
  o.nonce = Bytes(24, 3);
  o.token = d(40);
  o.now = 10;
  return o;
}

const std::vector<Race>& races() {
  static const std::vector<Race> table = {
      {"a refresh token raced by every client", [](Store&, const Bound&) {},
       [](Store& s, const Bound&, int i) {
         // Racer 0 offers tokens 100 and 101, racer 15 offers 130 and 131: the pairs never
         // overlap, and d(2) is all they contend for.
         const auto n = static_cast<std::uint8_t>(100 + 2 * i);
         auto r =
             s.rotate(d(2), TokenPair{d(n), d(static_cast<std::uint8_t>(n + 1)), 999, 999}, 10);
         return r ? fmt::format("outcome {}", static_cast<int>(r->outcome)) : r.error().text;
       },
       "outcome 0", "outcome 2"},
      {"kit-seed writes at the next generation",
       [](Store& s, const Bound& b) {
         // Generation 0 has to be in place first, so that the racers all write generation 1.
         ASSERT_EQ(s.put_kit_seed(KitWrite{FencedWrite{b.account, 0, 0, 5}, d(9), {{1}, 0}})->kind,
                   KitWriteResult::Kind::Stored);
       },
       [](Store& s, const Bound& b, int i) {
         auto r = s.put_kit_seed(KitWrite{
             FencedWrite{b.account, 0, 0, 5}, d(9), {{static_cast<std::uint8_t>(10 + i)}, 1}});
         return r ? fmt::format("kind {} kit {} current {}", static_cast<int>(r->kind),
                                static_cast<int>(r->kit.kind), r->kit.current)
                  : r.error().text;
       },
       "kind 0 kit 0 current 0", "kind 3 kit 1 current 1"},
      {"hand-overs of one root", [](Store&, const Bound&) {},
       [](Store& s, const Bound& b, int i) {
         auto r = s.hand_over_root(hand_over(b, i));
         return r ? fmt::format("kind {} epoch {}", static_cast<int>(r->kind), r->epoch)
                  : r.error().text;
       },
       "kind 0 epoch 1", "kind 1 epoch 1"},
      {"a vault's first binding", [](Store&, const Bound&) {},
       [](Store& s, const Bound& b, int i) {
         // The last digest differs by racer, so a loser is a rival binding and not a repeat of the
         // winner's.
         auto r = s.bind_vault(Binding{FencedWrite{b.account, 0, 0, 5}, d(9), id(60), id(1),
                                       d(static_cast<std::uint8_t>(100 + i))});
         return r ? fmt::format("kind {}", static_cast<int>(r->kind)) : r.error().text;
       },
       "kind 0", "kind 6"},
      {"the commit of one part session",
       [](Store& s, const Bound& b) {
         // All eight bytes go in as one part at offset 0, which leaves only the commit to race.
         const Bytes whole{1, 2, 3, 4, 5, 6, 7, 8};
         ASSERT_EQ(s.open_upload(opening(b, whole))->kind, UploadResult::Kind::Done);
         ASSERT_EQ(
             s.put_upload_part(UploadPart{b.access, "history", id(7), d(40), 0, whole, 10})->kind,
             UploadResult::Kind::Done);
       },
       [](Store& s, const Bound& b, int) {
         auto r = s.commit_upload(b.access, "history", id(7), d(40), 10);
         return r ? fmt::format("kind {} outcome {}", static_cast<int>(r->kind),
                                static_cast<int>(r->outcome))
                  : r.error().text;
       },
       "kind 0 outcome 0", "kind 0 outcome 4"},
  };
  return table;
}

}  // namespace

TYPED_TEST(RaceConformance, OneWinnerEachAndTheLosersAnsweredAsInTurn) {
  for (const Race& race : races()) {
    SCOPED_TRACE(race.name);
    // A store of its own for each race.
    TypeParam backend;
    auto store = backend.open();
    ASSERT_TRUE(store);
    Store& s = *store;
    const Bound b = bound(s);
    race.setup(s, b);
    // Sized before any thread starts: each racer writes its own element, so nothing reallocates
    // and no lock is needed.
    std::vector<std::string> answers(kRacers);
    // Holds the racers back until all 16 are running; otherwise the first could finish before the
    // last began.
    std::atomic<int> ready{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kRacers) std::this_thread::yield();
        answers[static_cast<std::size_t>(i)] = race.attempt(s, b, i);
      });
    }
    for (auto& t : racers) t.join();
    // Comparing the whole tally catches a second winner (2 and 14) as well as any third kind of
    // answer.
    std::map<std::string, int> seen;
    for (const auto& a : answers) ++seen[a];
    EXPECT_EQ(seen, (std::map<std::string, int>{{race.winner, 1}, {race.loser, kRacers - 1}}));
  }
}

}  // namespace nolvi::relay::conformance
