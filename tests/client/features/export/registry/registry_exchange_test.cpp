/*
 * Tests the life of an export job and the exchange that brings rendered artifacts back to it. A
 * job's snapshot is registered, taken up once, and then either committed or cancelled. Its
 * artifact requests go out as JSON; the answering batch is read, matched by job id through
 * AwaitingArtifacts and checked by fulfil, which records it in the shared exchange and wakes the
 * waiting job. Closing the exchange then turns what was recorded into one outcome per request. The
 * last test covers the wait itself, apart from any exchange.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "client/features/export/fulfil/fulfil.hpp"
#include "client/features/export/registry/registry.hpp"

namespace nolvi::features::page_export {
namespace {

using Json = platform::shell::Json;
using RF = RendererFailure::Kind;

// The title is what take_up hands back, so it tells the tests which snapshot they reached.
ExportSnapshot snapshot_titled(std::string title) {
  ExportSnapshot s;
  s.title = std::move(title);
  return s;
}

// An empty string means success, so comparing with an expected message also fails when the call
// unexpectedly succeeds.
std::string error_of(const Result<void>& r) { return r ? "" : r.error().message(); }

// ---- The job registry ----

TEST(ExportJobsTest, KeepsTheTwoNewestJobs) {
  ExportJobs jobs;
  ASSERT_TRUE(jobs.register_job("a", snapshot_titled("A")));
  ASSERT_TRUE(jobs.register_job("b", snapshot_titled("B")));
  ASSERT_TRUE(jobs.register_job("c", snapshot_titled("C")));
  // The value from lock() is a temporary that ends with the statement, so the lock is not still
  // held when the next registry call needs it.
  EXPECT_EQ((**jobs.lock()).order, (std::deque<std::string>{"b", "c"}));
  EXPECT_FALSE((**jobs.lock()).jobs.contains("a"));
  auto gone = registry::take_up(jobs, "a");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "this export has expired. Start the export again");
  EXPECT_EQ(*registry::take_up(jobs, "c"), "C");

  // The same id again replaces its snapshot; finishing removes every mention.
  ASSERT_TRUE(jobs.register_job("c", snapshot_titled("C2")));
  // Registering appends the id without looking for an earlier mention: b, c becomes b, c, c, and
  // the limit of two then drops b. Finishing must remove both mentions, or the order would name a
  // job that no longer exists.
  EXPECT_EQ((**jobs.lock()).order, (std::deque<std::string>{"c", "c"}));
  registry::finish(jobs, "c");
  EXPECT_TRUE((**jobs.lock()).order.empty());
  EXPECT_TRUE((**jobs.lock()).jobs.empty());
}

TEST(ExportJobsTest, ASecondTakeUpOfOneJobFindsItSpent) {
  ExportJobs jobs;
  ASSERT_TRUE(jobs.register_job("j", snapshot_titled("Plan")));
  EXPECT_EQ(*registry::take_up(jobs, "j"), "Plan");
  auto again = registry::take_up(jobs, "j");
  ASSERT_FALSE(again);
  // Taking up is a one-time step: the first call spends the job, so a repeated request cannot
  // start the same export twice.
  EXPECT_EQ(again.error().kind(), CommandError::export_job_stale().kind());
}

TEST(ExportJobsTest, CancellingBeforeAndAfterTheCommit) {
  ExportJobs jobs;
  AwaitingArtifacts awaiting;
  // An unknown id is no error here: it reads as not cancelled, and cancelling it succeeds without
  // effect. begin_commit differs and reports such an id as expired.
  EXPECT_FALSE(*registry::is_cancelled(jobs, "none"));
  EXPECT_TRUE(registry::cancel(jobs, awaiting, "none"));

  // Before any call took it up: the snapshot goes and the entry stays vacant.
  ASSERT_TRUE(jobs.register_job("early", snapshot_titled("E")));
  ASSERT_TRUE(registry::cancel(jobs, awaiting, "early"));
  // The entry outlives its snapshot so that a later take_up can report the cancellation instead of
  // an expired export.
  EXPECT_EQ((**jobs.lock()).jobs.at("early").snapshot, nullptr);
  EXPECT_EQ(registry::take_up(jobs, "early").error().message(),
            "the transfer was cancelled. Nothing was written");

  // Taken up: the commit refuses and leaves `committed` unset.
  ASSERT_TRUE(jobs.register_job("taken", snapshot_titled("T")));
  ASSERT_TRUE(registry::take_up(jobs, "taken"));
  ASSERT_TRUE(registry::cancel(jobs, awaiting, "taken"));
  EXPECT_TRUE(*registry::is_cancelled(jobs, "taken"));
  // Once taken up, the snapshot stays in place after a cancel; the request is only marked, and
  // begin_commit is where it takes effect.
  EXPECT_NE((**jobs.lock()).jobs.at("taken").snapshot, nullptr);
  EXPECT_EQ(error_of(registry::begin_commit(jobs, "taken")),
            "the transfer was cancelled. Nothing was written");
  EXPECT_FALSE((**jobs.lock()).jobs.at("taken").committed);

  // Committed: a cancel changes nothing.
  ASSERT_TRUE(jobs.register_job("late", snapshot_titled("L")));
  // begin_commit is the point of no return. Whichever of commit and cancel comes first wins: the
  // later cancel still reports success but does not set cancel_requested.
  ASSERT_TRUE(registry::begin_commit(jobs, "late"));
  ASSERT_TRUE(registry::cancel(jobs, awaiting, "late"));
  EXPECT_FALSE(*registry::is_cancelled(jobs, "late"));
  EXPECT_FALSE((**jobs.lock()).jobs.at("late").cancel_requested);
  EXPECT_EQ(error_of(registry::begin_commit(jobs, "gone")),
            "this export has expired. Start the export again");
}

TEST(ExportJobsTest, APoisonedRegistryRefusesEveryOperation) {
  ExportJobs jobs;
  ASSERT_TRUE(jobs.register_job("j", snapshot_titled("J")));
  // An exception inside the callback reaches the caller and also leaves the lock poisoned, since
  // the snapshot may be half changed. From then on each operation tried below returns the same
  // error, even registering a new job.
  EXPECT_THROW(
      (void)registry::with_snapshot(
          jobs, "j", [](ExportSnapshot&) -> int { throw std::runtime_error("collector failed"); }),
      std::runtime_error);
  const std::string poisoned = "editor error: export jobs lock poisoned";
  AwaitingArtifacts awaiting;
  EXPECT_EQ(registry::take_up(jobs, "j").error().message(), poisoned);
  EXPECT_EQ(registry::is_cancelled(jobs, "j").error().message(), poisoned);
  EXPECT_EQ(error_of(registry::begin_commit(jobs, "j")), poisoned);
  EXPECT_EQ(error_of(registry::cancel(jobs, awaiting, "j")), poisoned);
  EXPECT_EQ(error_of(jobs.register_job("k", {})), poisoned);
}

TEST(ArtifactBatchTest, CompactJsonInRequestOrder) {
  // The third member of the work is a language, which is written for highlighting alone. Math
  // carries its source as tex, the other kinds as source.
  std::vector<ArtifactRequest> requests = {
      {0, {ArtifactWork::Kind::InlineMath, "x^2", ""}},
      {1, {ArtifactWork::Kind::CodeHighlight, "let a = \"b\";", "rust"}},
      {2, {ArtifactWork::Kind::Mermaid, "graph TD", ""}},
      {3, {ArtifactWork::Kind::BlockMath, "\\int", ""}},
  };
  // The comparison is on text, so key order and the absence of spaces are fixed too, as is the
  // deadline of 10000 milliseconds.
  EXPECT_EQ(
      artifact_batch_json("ab12", requests),
      R"({"job":"ab12","deadline_ms":10000,"requests":[)"
      R"({"id":0,"work":{"kind":"inline-math","tex":"x^2"}},)"
      R"({"id":1,"work":{"kind":"code-highlight","source":"let a = \"b\";","language":"rust"}},)"
      R"({"id":2,"work":{"kind":"mermaid","source":"graph TD"}},)"
      R"({"id":3,"work":{"kind":"block-math","tex":"\\int"}}]})");
}

// ---- Answers ----

const std::string kSvg = R"(<svg viewBox="0 0 10 10"><path d="M0 0"/></svg>)";

class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeTest() { reset(); }
  // A fresh job: requests 0 highlight ("a < b"), 1 mermaid, 2 block math,
  // awaiting their answers.
  void reset() {
    std::vector<ArtifactRequest> requests = {
        {0, {ArtifactWork::Kind::CodeHighlight, "a < b", "c"}},
        {1, {ArtifactWork::Kind::Mermaid, "graph TD", ""}},
        {2, {ArtifactWork::Kind::BlockMath, "x", ""}},
    };
    exchange_ = std::make_shared<ArtifactExchange>("job", requests);
    // Set by hand because nothing is sent here. The state decides whether a batch counts: one that
    // arrives when the exchange is already Answered or Cancelled is ignored.
    exchange_->state = ExchangeState::Awaiting;
    auto [sender, receiver] = wake_channel();
    receiver_.emplace(std::move(receiver));
    // Tests call reset() repeatedly, so adding the id job again must succeed and put the new
    // exchange in the old one's place.
    EXPECT_TRUE(registry::add_artifact_job(awaiting_, "job", std::move(sender), exchange_));
  }

  static Json highlight(std::string html) {
    return {{"outcome", "rendered"}, {"artifact", "highlight"}, {"html", std::move(html)}};
  }
  static Json math(std::string html) {
    return {{"outcome", "rendered"}, {"artifact", "math"}, {"html", std::move(html)}};
  }
  static Json diagram(std::string light, std::string dark) {
    return {
        {"outcome", "rendered"}, {"artifact", "diagram"}, {"light_svg", light}, {"dark_svg", dark}};
  }
  // Each answer fits its request in reset(): the highlight reads a < b once tags and character
  // references are resolved, which is the exact source of request 0.
  static Json good(std::uint32_t id) {
    if (id == 0) return highlight(R"(<span class="k">a</span> &lt; b)");
    if (id == 1) return diagram(kSvg, kSvg);
    return math(R"(<span class="katex">x</span>)");
  }
  // A batch answering `ids` with good answers, `override` replacing some.
  static Json batch(std::vector<std::uint32_t> ids, std::map<std::uint32_t, Json> override = {},
                    Json katex = nullptr) {
    Json results = Json::array();
    // Ids are taken as given, with repeats and unknown ones, so that tests can build batches that
    // do not match. The inner object has an outcome key of its own, which names the variant.
    for (auto id : ids) {
      results.push_back({{"id", id}, {"outcome", override.contains(id) ? override[id] : good(id)}});
    }
    Json b{{"job", "job"}, {"results", results}};
    if (!katex.is_null()) b["katex"] = katex;
    return b;
  }
  // Goes through the JSON reader first, so the tests exercise reading and fulfilling together.
  // Success means the batch was handled, not that its answers were accepted.
  Result<void> send(const Json& b) {
    auto read = read_batch_response(b);
    EXPECT_TRUE(read) << read.error();
    return artifacts::fulfil(awaiting_, std::move(*read));
  }
  // The timeout cause is the default for requests left without an outcome; a recorded answer or
  // refusal takes precedence.
  ClosedExchange close() {
    return artifacts::close(*exchange_,
                            DegradationCause::simple(DegradationCause::Kind::RendererTimeout));
  }
  static FinalOutcome failed(RF kind) { return DegradationCause::renderer_failed(kind); }

  AwaitingArtifacts awaiting_;
  std::shared_ptr<ArtifactExchange> exchange_;
  std::optional<WakeReceiver> receiver_;
};

TEST_F(ExchangeTest, AGoodBatchIsRecordedAndWakesTheJob) {
  // The answers come in the order 2, 0, 1 and must still reach their own requests, because
  // matching goes by id and not by position.
  ASSERT_TRUE(send(batch({2, 0, 1}, {}, {{"css", ".katex{}"}, {"faces", "used"}})));
  // A wait of zero only polls, so this proves that the wake-up was already there when send()
  // returned.
  EXPECT_EQ(receiver_->wait_for(std::chrono::milliseconds(0)), WaitResult::Signalled);
  EXPECT_EQ(exchange_->state, ExchangeState::Answered);
  ClosedExchange c = close();
  EXPECT_EQ(exchange_->state, ExchangeState::Closed);
  ASSERT_TRUE(c.katex);
  EXPECT_EQ(c.katex->css, ".katex{}");
  // Closing moves the style sheet out of the exchange into the result.
  EXPECT_FALSE(exchange_->katex);
  EXPECT_EQ(std::get<RenderedArtifact>(c.outcomes.at(0)).html,
            R"(<span class="k">a</span> &lt; b)");
  EXPECT_EQ(std::get<RenderedArtifact>(c.outcomes.at(1)).light_svg, kSvg);
  EXPECT_EQ(std::get<RenderedArtifact>(c.outcomes.at(2)).html, R"(<span class="katex">x</span>)");
}

TEST_F(ExchangeTest, ABatchThatDoesNotMatchTheRequestsFailsThemAll) {
  using Ids = std::vector<std::uint32_t>;
  // One answer too few, one too many, a repeat that leaves 2 unanswered, and an unknown id. The
  // last two have the right count of three, so comparing sizes alone would let them through.
  for (const Ids& ids : {Ids{0, 1}, Ids{0, 1, 2, 3}, Ids{0, 1, 1}, Ids{0, 1, 7}}) {
    reset();
    ASSERT_TRUE(send(batch(ids, {}, {{"css", ""}, {"faces", "used"}})));
    // A refused batch must wake the job as well, or it would sit out its whole wait for answers
    // that are already lost.
    EXPECT_EQ(receiver_->wait_for(std::chrono::milliseconds(0)), WaitResult::Signalled);
    EXPECT_EQ(exchange_->state, ExchangeState::Unaccepted);
    ClosedExchange c = close();
    EXPECT_FALSE(c.katex);
    ASSERT_EQ(c.outcomes.size(), 3u);
    for (const auto& [id, outcome] : c.outcomes) {
      // Even the answers with valid ids and good content are given up: a batch is accepted or
      // refused as a whole at this step.
      EXPECT_EQ(outcome, failed(RF::AnswerMismatch)) << id << " of " << ids.size();
    }
  }
}

TEST_F(ExchangeTest, OnlyTheFirstBatchOfAWaitingJobCounts) {
  ASSERT_TRUE(send(batch({0, 1, 2}, {{2, math("<span>first</span>")}})));
  ASSERT_TRUE(send(batch({0, 1, 2}, {{2, math("<span>second</span>")}})));
  ASSERT_TRUE(send(batch({0, 1})));  // would refuse, were it read
  EXPECT_EQ(exchange_->state, ExchangeState::Answered);
  EXPECT_FALSE(exchange_->job_cause);

  // Another job's batch, and a batch after a cancel, change nothing.
  reset();
  Json other = batch({0, 1, 2});
  other["job"] = "other";
  ASSERT_TRUE(send(other));
  EXPECT_EQ(exchange_->state, ExchangeState::Awaiting);
  ExportJobs jobs;
  // The job is not in this registry, yet the cancel still reaches the exchange through awaiting_
  // and wakes the waiter.
  ASSERT_TRUE(registry::cancel(jobs, awaiting_, "job"));
  EXPECT_EQ(exchange_->state, ExchangeState::Cancelled);
  EXPECT_EQ(receiver_->wait_for(std::chrono::milliseconds(0)), WaitResult::Signalled);
  ASSERT_TRUE(send(batch({0, 1, 2})));
  EXPECT_EQ(exchange_->state, ExchangeState::Cancelled);
  // The batch sent after the cancel was not recorded, so request 0 falls back to the default cause
  // passed by close().
  EXPECT_EQ(close().outcomes.at(0),
            FinalOutcome(DegradationCause::simple(DegradationCause::Kind::RendererTimeout)));

  // Once the job has removed itself, a batch finds nothing.
  reset();
  registry::remove_artifact_job(awaiting_, "job");
  ASSERT_TRUE(send(batch({0, 1, 2})));
  // The exchange object still exists and still says Awaiting, but fulfil finds exchanges through
  // awaiting_, where the job is no longer listed.
  EXPECT_EQ(exchange_->state, ExchangeState::Awaiting);
}

TEST_F(ExchangeTest, EachAnswerIsCheckedOnItsOwn) {
  struct Case {
    std::string name;
    std::map<std::uint32_t, Json> answers;
    std::uint32_t id;
    FinalOutcome want;
  };
  const Json degraded{{"outcome", "degraded"}, {"failure", "unknown-language"}};
  // A diagram must start with its svg element, and one bad drawing of the pair spoils the answer.
  // The first highlight case still reads a < b without its tags; it differs from the accepted
  // answer in using a b element beside the span, and is refused. The second adds an exclamation
  // mark to the source.
  std::vector<Case> cases = {
      {"math answering mermaid", {{1, math("<span>x</span>")}}, 1, failed(RF::WrongKind)},
      {"xml declaration first",
       {{1, diagram("<?xml version=\"1.0\"?>" + kSvg, kSvg)}},
       1,
       failed(RF::UnsafeDiagram)},
      {"comment first", {{1, diagram(kSvg, "<!-- c -->" + kSvg)}}, 1, failed(RF::UnsafeDiagram)},
      {"script in any case",
       {{1, diagram(kSvg, "<svg><SCRIPT>alert(1)</SCRIPT></svg>")}},
       1,
       failed(RF::UnsafeDiagram)},
      {"highlight losing text",
       {{0, highlight("<span>a</span><b> &lt; b</b>")}},
       0,
       failed(RF::HighlightNotExact)},
      {"highlight adding text", {{0, highlight("a &lt; b!")}}, 0, failed(RF::HighlightNotExact)},
      {"degraded without detail",
       {{0, degraded}},
       0,
       DegradedAnswer{ProducerFailure::UnknownLanguage, std::nullopt}},
  };
  for (const Case& c : cases) {
    reset();
    ASSERT_TRUE(send(batch({0, 1, 2}, c.answers)));
    ClosedExchange closed = close();
    EXPECT_EQ(closed.outcomes.at(c.id), c.want) << c.name;
    // The batch's other answers stand.
    for (std::uint32_t other = 0; other < 3; ++other) {
      if (other == c.id) continue;
      EXPECT_TRUE(std::holds_alternative<RenderedArtifact>(closed.outcomes.at(other))) << c.name;
    }
  }

  reset();
  // White space before the svg element is allowed, and it is kept in the recorded drawing rather
  // than trimmed.
  ASSERT_TRUE(send(batch({0, 1, 2}, {{1, diagram("\n  " + kSvg, kSvg)}})));
  EXPECT_EQ(std::get<RenderedArtifact>(close().outcomes.at(1)).light_svg, "\n  " + kSvg);
}

TEST_F(ExchangeTest, TheMathStyleSheetMustKeepItsAddressesInside) {
  struct Case {
    std::string css;
    bool passes;
  } cases[] = {
      {"", true},
      {R"(@font-face{src:url(data:font/woff2;base64,AA) format("woff2"),url( '#f')})", true},
      {R"(.a{background:URL("data:image/png;base64,AA")})", true},
      {"@font-face{src:url(fonts/KaTeX_Main.woff2)}", false},
      {"@font-face{src:url('https://cdn.example/k.woff2')}", false},
      {"@font-face{src:url()}", false},
      {"@IMPORT 'x.css';", false},
      {".a{}</STYLE><script>", false},
  };
  // An address passes when it is a data URL or a fragment such as #f, with quotes, spaces and
  // capitals in URL allowed for. An empty address, an import or a closing style tag fails. A
  // failed sheet takes the math answers with it, since they depend on it, but the highlight stands
  // and the state is still Answered.
  for (const Case& c : cases) {
    reset();
    ASSERT_TRUE(send(batch({0, 1, 2}, {}, {{"css", c.css}, {"faces", "full-fallback"}})));
    EXPECT_EQ(exchange_->state, ExchangeState::Answered) << c.css;
    ClosedExchange closed = close();
    EXPECT_EQ(closed.katex.has_value(), c.passes) << c.css;
    EXPECT_EQ(std::holds_alternative<RenderedArtifact>(closed.outcomes.at(2)), c.passes) << c.css;
    if (!c.passes) {
      EXPECT_EQ(closed.outcomes.at(2), failed(RF::MathStylesheet)) << c.css;
    }
    EXPECT_TRUE(std::holds_alternative<RenderedArtifact>(closed.outcomes.at(0))) << c.css;
  }
  // Without a style sheet the math answers are kept.
  reset();
  ASSERT_TRUE(send(batch({0, 1, 2})));
  ClosedExchange closed = close();
  EXPECT_FALSE(closed.katex);
  EXPECT_TRUE(std::holds_alternative<RenderedArtifact>(closed.outcomes.at(2)));
}

TEST_F(ExchangeTest, ClosingGivesUnansweredRequestsTheBatchsRefusalOrTheDefault) {
  ClosedExchange unanswered = artifacts::close(
      *exchange_, DegradationCause::simple(DegradationCause::Kind::RendererUnavailable));
  for (const auto& [id, outcome] : unanswered.outcomes) {
    EXPECT_EQ(outcome,
              FinalOutcome(DegradationCause::simple(DegradationCause::Kind::RendererUnavailable)));
  }
  reset();
  // Requests 1 and 2 are missing, so the whole batch is refused. That refusal must win over the
  // timeout default from close(), for request 0 too.
  ASSERT_TRUE(send(batch({0})));
  for (const auto& [id, outcome] : close().outcomes) {
    EXPECT_EQ(outcome, failed(RF::AnswerMismatch)) << id;
  }
}

TEST(ArtifactBatchResponseTest, ReadsBothFormsAndRefusesTheRest) {
  // Every object may also come as an array with its fields in order: job, results, katex at the
  // top, id and outcome in a result, css and faces in the style sheet.
  auto arrays = read_batch_response(Json::parse(
      R"(["j", [[4, {"outcome":"degraded","failure":"producer-failed",
                     "detail_spec":{"kind":"diagram_invalid","message":"no"}}]],
          [".k{}", "full-fallback"]])"));
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(arrays->job, "j");
  ASSERT_EQ(arrays->results.size(), 1u);
  EXPECT_EQ(arrays->results[0].id, 4u);
  EXPECT_EQ(
      std::get<DegradedAnswer>(arrays->results[0].outcome),
      (DegradedAnswer{ProducerFailure::ProducerFailed, RendererFailure{RF::DiagramInvalid, "no"}}));
  EXPECT_EQ(arrays->katex, (KatexAssets{".k{}", KatexAssets::Faces::FullFallback}));
  // A null katex reads the same as an absent one, and the unknown key x is ignored.
  auto null_katex =
      read_batch_response(Json::parse(R"({"job":"j","results":[],"katex":null,"x":1})"));
  ASSERT_TRUE(null_katex);
  EXPECT_FALSE(null_katex->katex);

  struct Case {
    std::string_view text, error;
  } cases[] = {
      {R"({"job":"j"})", "missing field `results`"},
      {R"({"results":[]})", "missing field `job`"},
      {R"({"job":"j","results":[{"id":4294967296,"outcome":{}}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"job":"j","results":[{"id":1,"outcome":{"outcome":"late"}}]})",
       "unknown variant `late`, expected `rendered` or `degraded`"},
      {R"({"job":"j","results":[{"id":1,"outcome":{"outcome":"rendered","artifact":"png"}}]})",
       "unknown variant `png`, expected one of `highlight`, `diagram`, `math`"},
      {R"({"job":"j","results":[{"id":1,"outcome":{"outcome":"degraded","failure":"x"}}]})",
       "unknown variant `x`, expected one of `unknown-language`, `invalid-source`, "
       "`producer-failed`"},
      {R"({"job":"j","results":[],"katex":{"css":"","faces":"some"}})",
       "unknown variant `some`, expected `used` or `full-fallback`"},
  };
  // The messages are compared word for word. The id 4294967296 is one above the largest 32-bit
  // unsigned value, so it must be refused rather than wrap round to 0.
  for (const Case& c : cases) {
    auto r = read_batch_response(Json::parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// ---- The wait ----

TEST(ArtifactWaitTest, EndsOnTheWakeUpTheBoundOrTheLastSender) {
  platform::shell::TaskPool pool("wait-test", 2);
  {
    // A wake-up sent before the wait starts is kept.
    auto [sender, receiver] = wake_channel();
    sender.wake();
    // The bound of 100 seconds is far longer than the test needs: were the wake-up lost, the
    // result would be TimedOut instead of Signalled.
    auto wait = artifacts::spawn_wait(pool, std::move(receiver), std::chrono::seconds(100));
    EXPECT_EQ(wait.get(), WaitResult::Signalled);
  }
  {
    // The sender has to stay alive in this scope although nobody uses it; without it the wait
    // would end as Disconnected before the 20 milliseconds ran out.
    auto [sender, receiver] = wake_channel();
    auto wait = artifacts::spawn_wait(pool, std::move(receiver), std::chrono::milliseconds(20));
    EXPECT_EQ(wait.get(), WaitResult::TimedOut);
  }
  {
    auto [sender, receiver] = wake_channel();
    auto wait = artifacts::spawn_wait(pool, std::move(receiver), std::chrono::seconds(100));
    { WakeSender gone = std::move(sender); }
    // Destroying the last sender ends the wait at once, so a job is not held up when nobody is
    // left to wake it.
    EXPECT_EQ(wait.get(), WaitResult::Disconnected);
  }
  {
    auto [sender, receiver] = wake_channel();
    auto wait = artifacts::spawn_wait(pool, std::move(receiver), std::chrono::seconds(100));
    // Copies share one channel, so waking through a copy reaches the same receiver.
    WakeSender copy = sender;
    copy.wake();
    EXPECT_EQ(wait.get(), WaitResult::Signalled);
  }
  pool.stop();
}

}  // namespace
}  // namespace nolvi::features::page_export
