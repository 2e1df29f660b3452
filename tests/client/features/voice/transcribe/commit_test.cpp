/*
 * Runs transcript commits against a vault on disk: a sidecar holds the transcript, a note holds
 * the embed of the recording, and a commit writes the first into the second. The usual path is
 * `write_sidecar`, optionally `put_row` for the waiting job, `note` to store the page and get its
 * hash, then `commit` with that hash. The tests then compare the page, the reply, the job row, the
 * revisions and the notices. The later tests go through the registered commands with JSON
 * arguments.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/features/files/paths.hpp"
#include "client/features/files/read.hpp"
#include "client/features/voice/transcribe/scripted_engine.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"

namespace nolvi::features::voice::transcribe {
namespace {

using kernel::cache_db::TranscriptJob;
using CachePhase = kernel::cache_db::TranscriptPhase;
using platform::shell::Json;
using test_support::RunnerFixture;

constexpr std::string_view kRecording = "assets/voice-20250101-120000.ogg";
constexpr std::string_view kSidecar = "assets/voice-20250101-120000.vtt";
constexpr std::string_view kEmbed = "![[assets/voice-20250101-120000.ogg]]";

// The whole row is comparable, so a test can check that a job was left exactly as it was put.
TranscriptJob job_row(CachePhase phase) {
  TranscriptJob row;
  row.phase = phase;
  row.captured_here = true;
  return row;
}

class TranscriptCommitTest : public RunnerFixture {
 protected:
  // The defaults give two paragraphs, since the second segment has its paragraph flag set. In a
  // note they become two lines or two bullets.
  void write_sidecar(std::vector<TranscriptSegment> segments = {
                         {"First paragraph.", std::nullopt, 0.9F, 0, 1'000, false},
                         {"Second paragraph.", std::nullopt, 0.9F, 1'000, 2'000, true},
                     }) {
    TranscriptHeader h;
    h.engine = "whisper.cpp";
    put(kSidecar, sidecar_text(h, segments));
  }
  // Stores the page and returns the hash of the same text, which is what `commit` must be given to
  // be accepted. Calling it again replaces the page, and a hash from before then counts as stale.
  std::string note(std::string_view text, std::string_view rel = "notes/a.md") {
    put(rel, text);
    return files::content_hash(text);
  }
  Result<commit::CommitReply> commit(std::string_view hash, std::string_view rel = "notes/a.md") {
    return commit::commit_transcript(app(), "v1", kRecording, rel, hash);
  }
  std::size_t notices() {
    // `seen` is shared under `seen_lock`, so it is counted only while the lock is held.
    std::lock_guard g(seen_lock);
    return seen.size();
  }
};

std::string with_embed(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kEmbed) + std::string(after);
}

TEST_F(TranscriptCommitTest, BulletEmbedGainsDeeperBulletsBeforeItsChildrenKeepingCrlf) {
  write_sidecar();
  put_row(kRecording, job_row(CachePhase::AwaitingCommit));
  // The embed's bullet already has a child. The transcript must land between the two, one level
  // deeper than the embed, with the page's own CRLF on the new lines.
  const std::string hash =
      note(with_embed("- before\r\n- ", "\r\n  - my own child\r\n- after\r\n"));

  auto reply = commit(hash);
  ASSERT_TRUE(reply) << reply.error().message();
  const std::string want = with_embed("- before\r\n- ",
                                      "\r\n  - First paragraph.\r\n  - Second paragraph.\r\n"
                                      "  - my own child\r\n- after\r\n");
  EXPECT_EQ(on_disk("notes/a.md"), want);
  EXPECT_EQ(reply->content, want);
  // The hash is taken from the file as it now stands, so the caller can use the one in the reply
  // for its next commit.
  EXPECT_EQ(reply->content_hash, files::content_hash(on_disk("notes/a.md")));
  EXPECT_EQ(
      reply->to_json(),
      Json({{"content", want}, {"content_hash", reply->content_hash}, {"advanced_from", nullptr}}));
  // Saved with its revision, indexed, released and announced.
  // The page as it stood is adopted into history before the first save.
  EXPECT_EQ(revisions("notes/a.md"), "adopted\nsave\n");
  EXPECT_NE(indexed("notes/a.md").find("Second paragraph."), std::string::npos);
  // The job row is gone once the text is in the page, and exactly one notice went out for it.
  EXPECT_EQ(row(kRecording), std::nullopt);
  EXPECT_EQ(notices(), 1u);
}

// The line holding the embed decides the shape: plain text and headings get plain lines, a quote
// repeats its `> ` prefix, and numbered items and tasks get nested bullets. No job row is put in
// place here, so a commit needs only the sidecar and the page.
TEST_F(TranscriptCommitTest, OtherEmbedsTakeTheTranscriptAfterTheirSubtree) {
  write_sidecar();
  struct Case {
    std::string before;
    std::string after;
    std::string want;
  };
  const Case cases[] = {
      {"", "\n\nlater\n", with_embed("", "\nFirst paragraph.\nSecond paragraph.\n\nlater\n")},
      {"> ", "\n", with_embed("> ", "\n> First paragraph.\n> Second paragraph.\n")},
      {"1. ", "\n", with_embed("1. ", "\n  - First paragraph.\n  - Second paragraph.\n")},
      {"- [ ] ", "\n", with_embed("- [ ] ", "\n  - First paragraph.\n  - Second paragraph.\n")},
      {"## ", "\nlater\n", with_embed("## ", "\nFirst paragraph.\nSecond paragraph.\nlater\n")},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same note, so the hash has to be taken afresh every time.
    const std::string hash = note(with_embed(c.before, c.after));
    auto reply = commit(hash);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(on_disk("notes/a.md"), c.want) << c.before;
    // Read back, the transcript stands where the state looks for it.
    auto state = transcript_state(app(), "v1", kRecording, "notes/a.md");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->phase.kind, TranscriptPhase::Kind::Done) << c.want;
  }
}

TEST_F(TranscriptCommitTest, ASecondCommitChangesNothing) {
  write_sidecar();
  put_row(kRecording, job_row(CachePhase::AwaitingCommit));
  auto first = commit(note(with_embed("- ", "\n")));
  ASSERT_TRUE(first) << first.error().message();
  const std::string revisions_after_first = revisions("notes/a.md");

  // The page changed in the first commit, so the hash from its reply is needed here; the original
  // one would be refused as stale. The repeated commit still succeeds, but adds neither text nor a
  // revision.
  auto second = commit(first->content_hash);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->content, first->content);
  EXPECT_EQ(second->content_hash, first->content_hash);
  EXPECT_EQ(on_disk("notes/a.md"), first->content);
  EXPECT_EQ(revisions("notes/a.md"), revisions_after_first);
}

TEST_F(TranscriptCommitTest, AnEmptyTranscriptReleasesTheJobAndChangesNothing) {
  // The only segment is a control character, which sanitising reduces to nothing. The commit then
  // counts as successful and clears the job, so that it doesn't wait forever for text that will
  // never come.
  write_sidecar({{"\x01", std::nullopt, std::nullopt, 0, 10, false}});
  put_row(kRecording, job_row(CachePhase::AwaitingCommit));
  const std::string text = with_embed("- ", "\n");
  auto reply = commit(note(text));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->content, text);
  EXPECT_EQ(on_disk("notes/a.md"), text);
  EXPECT_EQ(row(kRecording), std::nullopt);
}

// Each case breaks one condition, apart from the first, and expects the exact message with the
// page left untouched.
TEST_F(TranscriptCommitTest, Refusals) {
  struct Case {
    const char* name;
    bool sidecar;
    std::string note;
    std::string rel;
    bool stale_hash;
    std::string message;
  };
  const Case cases[] = {
      // Refused before the page is parsed: it holds no embed either.
      {"a stale hash", true, "no embed here\n", "notes/a.md", true,
       "notes/a.md changed since the transcript was offered"},
      {"an embed in a code block", true, with_embed("```\n", "\n```\n"), "notes/a.md", false,
       "this note no longer holds the recording, so the transcript wasn't inserted"},
      {"an embed of another recording", true, "- ![[assets/other.ogg]]\n", "notes/a.md", false,
       "this note no longer holds the recording, so the transcript wasn't inserted"},
      {"no sidecar", false, with_embed("- ", "\n"), "notes/a.md", false,
       "this recording has no transcript yet"},
      {"not a note", true, with_embed("- ", "\n"), "notes/a.txt", false,
       "invalid path: not a note: notes/a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed on every turn, because a sidecar from the case before would hide the missing one
    // that "no sidecar" relies on.
    std::filesystem::remove(vault() / kSidecar);
    if (c.sidecar) write_sidecar();
    // The page is written even for `notes/a.txt`, so that case is refused for its name and not
    // because the file is absent.
    const std::string hash = note(c.note, c.rel);
    auto reply = commit(c.stale_hash ? files::content_hash("before") : hash, c.rel);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.message);
    EXPECT_EQ(on_disk(c.rel), c.note);
  }
}

TEST_F(TranscriptCommitTest, NothingIsCommittedWithVoiceOff) {
  // Sidecar, embed and hash are all in order here, which leaves the setting as the only reason for
  // the refusal.
  configure("[modules]\nvoice = false\n");
  write_sidecar();
  const std::string text = with_embed("- ", "\n");
  auto reply = commit(note(text));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Voice is turned off");
  EXPECT_EQ(on_disk("notes/a.md"), text);
}

TEST_F(TranscriptCommitTest, ANotePathOutsideTheVaultOrThroughALinkIsRefused) {
  write_sidecar();
  const std::string text = with_embed("- ", "\n");
  const std::filesystem::path outside = tmp() / "outside";
  std::filesystem::create_directories(outside);
  // The target outside the vault is a valid note with the embed and the right hash, so a path that
  // got through would really be changed. The last check reads this file again to show that it
  // wasn't.
  nolvi::test_support::write_file(outside / "x.md", text);
  std::filesystem::create_directory_symlink(outside, vault() / "linked");
  const std::string hash = files::content_hash(text);
  // ".." is refused as a name this device can't store, before any
  // traversal check; a link on the way as one.
  auto up = commit(hash, "../outside/x.md");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "io error: this device can't store the name ../outside/x.md");
  auto linked = commit(hash, "linked/x.md");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), CommandError::Kind::InvalidPath);
  EXPECT_EQ(linked.error().message(), "invalid path: symlink in path not allowed: linked/x.md");
  EXPECT_EQ(nolvi::test_support::read_file(outside / "x.md"), text);
}

TEST_F(TranscriptCommitTest, SettleReleasesOnlyAJobWaitingForItsCommit) {
  put_row("assets/a.ogg", job_row(CachePhase::AwaitingCommit));
  put_row("assets/b.ogg", job_row(CachePhase::Running));
  auto settle = [&](std::string_view path) {
    return call(commands(), "voice_transcript_settle", {{"vaultId", "v1"}, {"relPath", path}});
  };

  auto a = settle("assets/a.ogg");
  ASSERT_TRUE(a.ok) << a.message();
  // Settling answers with null whether or not a job was released; the row and the notices tell the
  // two apart, as the running job below shows.
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(row("assets/a.ogg"), std::nullopt);
  auto seen_now = taken();
  ASSERT_EQ(seen_now.size(), 1u);
  EXPECT_EQ(seen_now[0].path, "assets/a.ogg");

  auto b = settle("assets/b.ogg");
  ASSERT_TRUE(b.ok) << b.message();
  EXPECT_EQ(row("assets/b.ogg"), job_row(CachePhase::Running));
  // The notice for the first job was already collected above, so an empty list means that the
  // running job produced none.
  EXPECT_TRUE(taken().empty());

  // A recording without a job is no error: the result holds false, for nothing cleared.
  EXPECT_EQ(*clear_settled_transcript_job(app(), "v1", "assets/none.ogg"), false);
  auto unknown =
      call(commands(), "voice_transcript_settle", {{"vaultId", "nope"}, {"relPath", "a.ogg"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.message(), "vault error: unknown vault: nope");
}

TEST_F(TranscriptCommitTest, TheCommandsAnswerAsTheFrontEndReadsThem) {
  write_sidecar();
  put_row(kRecording, job_row(CachePhase::AwaitingCommit));
  const std::string hash = note(with_embed("- ", "\n"));
  const Json where = {{"vaultId", "v1"}, {"relPath", kRecording}, {"noteRelPath", "notes/a.md"}};
  auto state = call(commands(), "voice_transcript_state", where);
  ASSERT_TRUE(state.ok) << state.message();
  EXPECT_EQ(state.value["phase"]["phase"], "ready");
  EXPECT_EQ(state.value["autoCommit"], true);

  // The commit takes the same three arguments as the state query plus the page hash, so `where`
  // serves both.
  Json args = where;
  args["expectedPageHash"] = hash;
  auto done = call(commands(), "voice_transcript_commit", args);
  ASSERT_TRUE(done.ok) << done.message();
  EXPECT_EQ(done.value["content_hash"], files::content_hash(on_disk("notes/a.md")));
  EXPECT_EQ(call(commands(), "voice_transcript_state", where).value["phase"]["phase"], "done");

  // Without `expectedPageHash` the command must refuse, even though the transcript is already in
  // the page; otherwise a caller could skip the check for a changed note.
  auto refused = call(commands(), "voice_transcript_commit", where);
  EXPECT_FALSE(refused.ok);
}

}  // namespace
}  // namespace nolvi::features::voice::transcribe
