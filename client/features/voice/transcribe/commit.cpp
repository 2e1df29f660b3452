/*
 * Writes a finished transcript into the note that embeds its recording, then releases the job row
 * that was waiting for it. commit_transcript reads the sidecar and the note, checks the note
 * against the hash the caller saw, finds the embed, and lets transcript_blocks choose where and in
 * what form the paragraphs go. The page is then spliced, turned back into Markdown and saved. The
 * row is released after the save, so an earlier failure leaves it there for another try.
 */
#include "client/base/diagnostics.hpp"
#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/read.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/modules/modules.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "markdown/parse.hpp"
#include "markdown/splice.hpp"

namespace nolvi::features::voice::transcribe {
namespace {

using history::capture::RevisionKind;
using platform::shell::Json;

constexpr std::string_view kTarget = "nolvi_client_lib::features::voice::transcribe::commands";
constexpr std::string_view kClaimNotReleased = "a committed transcript's claim was not released";

markdown::Block transcript_block(markdown::BlockKind kind, std::uint32_t depth, std::string text) {
  markdown::Block block;
  block.kind = kind;
  block.depth = depth;
  block.content = std::move(text);
  return block;
}

}  // namespace

Json commit::CommitReply::to_json() const {
  Json out = Json::object();
  out["content"] = content;
  out["content_hash"] = content_hash;
  out["advanced_from"] = nullptr;
  return out;
}

// Picks position and shape from the block that holds the embed; embed must be a valid index into
// blocks. Under a list item at index 4 and depth 1, two paragraphs become bullets of depth 2,
// inserted from index 5. Under other hosts they go after the whole subtree, at the host's own
// depth.
commit::Insertion commit::transcript_blocks(std::span<const std::string> paragraphs,
                                            std::span<const markdown::Block> blocks,
                                            std::size_t embed) {
  const markdown::Block& host = blocks[embed];
  Insertion out;
  out.blocks.reserve(paragraphs.size());
  if (host.is_list_item()) {
    // Right under the item, ahead of what it already holds.
    out.at = embed + 1;
    for (const std::string& text : paragraphs) {
      out.blocks.push_back(transcript_block(markdown::BlockKind::Bullet, host.depth + 1, text));
    }
    return out;
  }
  out.at = end_of_subtree(blocks, embed);
  for (const std::string& text : paragraphs) {
    // Copying quote_depth keeps the transcript inside the same level of quotation. Other hosts
    // that reach this loop, a heading for one, get plain paragraphs.
    if (host.kind == markdown::BlockKind::Quote) {
      markdown::Block quote = transcript_block(markdown::BlockKind::Quote, host.depth, text);
      quote.quote_depth = host.quote_depth;
      out.blocks.push_back(std::move(quote));
    } else {
      out.blocks.push_back(transcript_block(markdown::BlockKind::Paragraph, host.depth, text));
    }
  }
  return out;
}

// Returns true when it deleted a row in phase AwaitingCommit. No row, or one in another phase such
// as Pending, gives false and is left alone, so settling cannot throw away a job still at work. A
// missing runner or cache panics instead of returning an error.
Result<bool> clear_settled_transcript_job(platform::shell::App& app, std::string_view vault_id,
                                          std::string_view rel_path) {
  auto runner = app.states().try_get<runner::Transcriber>();
  if (!runner) base::diagnostics::panic("the transcription runner is not registered");
  auto cache = app.states().try_get<kernel::cache_db::CacheDb>();
  if (!cache) base::diagnostics::panic("the cache database is not registered");
  // Held across the read and the delete: the runner can't start the job
  // again, or change its row, in between.
  auto held = runner->lock();
  auto row = cache->transcript_job(vault_id, rel_path);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->phase != kernel::cache_db::TranscriptPhase::AwaitingCommit) return false;
  if (auto gone = cache->delete_transcript_job(vault_id, rel_path); !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  return true;
}

Result<commit::CommitReply> commit::commit_transcript(platform::shell::App& app,
                                                      std::string_view vault_id,
                                                      std::string_view rel_path,
                                                      std::string_view note_path,
                                                      std::string_view expected_hash) {
  // Stays alive through the save and the settling below; state is borrowed from it.
  auto writes = files::page_writes(app);
  if (!writes) base::diagnostics::panic(writes.error());
  kernel::config::AppState& state = *writes->state;
  if (!modules::enabled_modules(state).voice) return std::unexpected(CommandError::module_off());
  auto root = vaults::resolve_vault_root(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto sidecar = read_transcript_sidecar(*root, rel_path);
  if (!sidecar) return std::unexpected(std::move(sidecar.error()));
  if (!*sidecar) return std::unexpected(CommandError::no_sidecar());
  const std::vector<SegmentView> pieces = display_segments((*sidecar)->segments);

  // The note path is held to the vault's rules ("..", links on the way)
  // before anything is read or written through it.
  auto file = vaults::resolve_note_path(*root, note_path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto bytes = files::read_text(*root, note_path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // One hash in two forms: the text is compared and returned to the caller, the number goes into
  // the save target.
  const std::uint64_t read_hash = base::fnv1a64(*bytes);
  std::string hash = files::hash_text(read_hash);
  if (hash != expected_hash) {
    return std::unexpected(CommandError::transcript_note_changed(
        std::string(note_path) + " changed since the transcript was offered"));
  }

  markdown::MarkdownPage page = markdown::parse::parse_page(*bytes);
  auto embed = find_audio_embed(page.blocks, rel_path);
  if (!embed) return std::unexpected(CommandError::embed_missing());

  // Nothing to insert, or already inserted: the note goes back as read and the file is not
  // written, so a repeated commit adds no second copy. Failing to release the row is an error
  // here, since that was the only work left.
  if (pieces.empty() || transcript_follows_embed(page.blocks, *embed, pieces)) {
    auto released = clear_settled_transcript_job(app, vault_id, rel_path);
    if (!released) return std::unexpected(std::move(released.error()));
    return CommitReply{std::move(*bytes), std::move(hash)};
  }

  const std::vector<std::string> paragraphs = transcript_paragraphs(pieces);
  Insertion insertion = transcript_blocks(paragraphs, page.blocks, *embed);
  std::vector<markdown::SpliceEntry> edits;
  edits.reserve(insertion.blocks.size());
  // Consecutive indexes keep the paragraphs in order: three blocks at 5 go to 5, 6 and 7, and
  // rebuild_depths then gets 5 and 8.
  for (std::size_t i = 0; i < insertion.blocks.size(); ++i) {
    edits.push_back(
        {markdown::SpliceEntry::Insert{insertion.at + i, std::move(insertion.blocks[i])}});
  }
  if (auto spliced = page.splice_lines(edits); !spliced) {
    return std::unexpected(CommandError::editor(markdown::splice::describe(spliced.error())));
  }
  page.rebuild_depths(insertion.at, insertion.at + edits.size());
  std::string text = page.to_markdown();

  const files::save::SaveTarget target{*root, *file, read_hash};
  auto written =
      files::save::save_locked(*writes, vault_id, note_path, text, target, RevisionKind::Save,
                               history::capture::Provenance::observed(), files::WriteMode::Replace);
  if (!written) return std::unexpected(std::move(written.error()));
  files::settle_after_write(*writes, vault_id, *root, note_path, text);

  // The note is already written, so a failed release is logged and the commit still succeeds; an
  // error would suggest that the text was not saved. A row left behind can be dropped later
  // through settle_transcript.
  if (auto released = clear_settled_transcript_job(app, vault_id, rel_path); !released) {
    log::warn(kTarget, kClaimNotReleased, {{"error", released.error().message()}});
  }
  runner::emit_transcript_changed(app, vault_id, rel_path);
  // The hash comes from the save, not from the read at the start, so the caller can pass it as the
  // expected hash of its next commit.
  return CommitReply{std::move(text), files::hash_text(*written)};
}

}  // namespace nolvi::features::voice::transcribe
