/*
 * Runs a prepared export job from its destination check to the written files and the reply. run
 * takes the job up and starts an activity for it, and export_taken then collects blocks from the
 * snapshot, has exchange_artifacts get the rendered parts from the front end, builds the document
 * and writes it. Cancellation is checked between these stages until begin_commit, which comes just
 * before writing. Errors travel back as Result values to run, which sets the activity's final
 * state from them and closes the job in the registries.
 */
#include <algorithm>
#include <map>

#include "client/base/log.hpp"
#include "client/features/assets/assets.hpp"
#include "client/features/diagnostics/diagnostics.hpp"
#include "client/features/export/html/document/document.hpp"
#include "client/features/export/job/job.hpp"
#include "client/kernel/paths.hpp"
#include "text/text.hpp"

namespace nolvi::features::page_export::job {

namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::export::job";
constexpr std::uint32_t kSteps = 4;

// Gives names the underscore form used in the reply, so "fold-state" becomes "fold_state".
std::string snake(std::string_view kebab) {
  std::string out(kebab);
  std::ranges::replace(out, '-', '_');
  return out;
}

// The exchange's answers, or every request degraded at once when the
// front end can't be told; no requests, no event and no wait.
Result<ClosedExchange> exchange_artifacts(Env& env, const std::string& id,
                                          const std::vector<ArtifactRequest>& requests) {
  using K = DegradationCause::Kind;
  if (requests.empty()) return ClosedExchange{};
  auto exchange = std::make_shared<ArtifactExchange>(id, requests);
  auto [sender, receiver] = wake_channel();
  // The job is registered before the batch is emitted, so that an answer arriving at once finds an
  // exchange to go to.
  if (auto added = registry::add_artifact_job(env.awaiting, id, std::move(sender), exchange);
      !added) {
    return std::unexpected(std::move(added.error()));
  }
  {
    std::lock_guard lock(exchange->mutex);
    // The state only moves forward: one that has already reached Answered is left alone, here and
    // in set_unaccepted, so that a late step can't undo an answer. The mutex is held because
    // answers may come in from elsewhere while this function runs.
    if (exchange->state < ExchangeState::Answered) exchange->state = ExchangeState::Awaiting;
  }
  auto set_unaccepted = [&] {
    std::lock_guard lock(exchange->mutex);
    if (exchange->state < ExchangeState::Answered) exchange->state = ExchangeState::Unaccepted;
  };
  auto emitted = env.emit(Json::parse(artifact_batch_json(id, requests)));
  // A batch that was not sent can't be answered, so this skips the wait. It still returns a closed
  // exchange and not an error, which lets the export go on with the requests marked as having no
  // renderer.
  if (!emitted) {
    log::debug(kTarget, "the export artifact batch could not be emitted",
               {{"error", emitted.error()}});
    set_unaccepted();
    registry::remove_artifact_job(env.awaiting, id);
    return artifacts::close(*exchange, DegradationCause::simple(K::RendererUnavailable));
  }
  WaitResult woken = WaitResult::Disconnected;
  // The wait reports trouble by throwing; it is turned into an error Result here, after the
  // registry entry is removed and the exchange closed, so that neither is left open.
  try {
    woken = env.wait(std::move(receiver), env.bound).get();
  } catch (const std::exception& e) {
    registry::remove_artifact_job(env.awaiting, id);
    artifacts::close(*exchange, DegradationCause::simple(K::RendererTimeout));
    return std::unexpected(CommandError::io(
        IoError(IoErrorKind::Other,
                std::string("the wait for the export's renderers failed: ") + e.what())));
  }
  // Any result other than a signal, such as running past env.bound, marks the exchange as no
  // longer accepting. The entry is then removed before close takes the outcomes.
  if (woken != WaitResult::Signalled) set_unaccepted();
  registry::remove_artifact_job(env.awaiting, id);
  return artifacts::close(*exchange, DegradationCause::simple(K::RendererTimeout));
}

// Gives an error in two cases, a failed lookup of the job and a cancelled job. run tells them
// apart by the error's kind.
Result<void> refuse_if_cancelled(Env& env, const std::string& id) {
  auto cancelled = registry::is_cancelled(env.jobs, id);
  if (!cancelled) return std::unexpected(std::move(cancelled.error()));
  if (*cancelled) return std::unexpected(CommandError::transfer_cancelled());
  return {};
}

// What is taken from the snapshot in a single visit, so that the later stages work without going
// back to it.
struct Collected {
  std::vector<ExportBlock> blocks;
  std::vector<ArtifactRequest> requests;
  std::vector<AssetToWrite> assets;
  DocumentTexts texts;
};

// Steps 4 to 13, after the job was taken up and its activity begun.
Result<Json> export_taken(Env& env, const activity::ActivityHandle& task, const std::string& id,
                          const std::filesystem::path& dest, const ExportOptions& options) {
  // Everything needed from the snapshot is gathered inside this one callback. The audio map is
  // emptied last, after the blocks have been collected from the same snapshot, and its bytes are
  // moved instead of copied.
  auto collected = registry::with_snapshot(env.jobs, id, [&](ExportSnapshot& snap) {
    Collected c;
    const std::set<std::string> labels = footnote_labels(snap.page_bytes);
    const FoldSet folds = collapsed_blocks(snap, options);
    const std::vector<OutlineNode> roots = collect::build_outline(snap.blocks);
    CollectContext ctx(snap, options, labels);
    c.blocks = collect::collect_blocks(roots, snap.blocks, {}, ctx, folds, HostOrigin{}, false);
    collect::gather_requests(c.blocks, options, c.requests);
    // Only what was read whole is written; the map is spent here.
    for (auto& [path, read] : std::exchange(snap.audio, {})) {
      if (auto* e = std::get_if<AssetRead::Embedded>(&read.value)) {
        c.assets.push_back({path, std::move(e->bytes)});
      }
    }
    c.texts = {snap.rel_path, snap.title, snap.digest, snap.exported_at, snap.generator};
    return c;
  });
  if (!collected) return std::unexpected(std::move(collected.error()));

  activity::set_progress(task, 1, kSteps);
  if (auto ok = refuse_if_cancelled(env, id); !ok) return std::unexpected(std::move(ok.error()));

  auto closed = exchange_artifacts(env, id, collected->requests);
  if (!closed) return std::unexpected(std::move(closed.error()));

  activity::set_progress(task, 2, kSteps);
  if (auto ok = refuse_if_cancelled(env, id); !ok) return std::unexpected(std::move(ok.error()));

  auto built = document::build(collected->texts, collected->blocks, closed->outcomes, closed->katex,
                               options, 1);
  if (!built) return std::unexpected(std::move(built.error()));
  const std::uint64_t length = built->text.size();
  // The size is tested on the finished text, before begin_commit, so a document that is too large
  // leaves nothing written.
  if (auto fits = check_document_size(length); !fits) {
    return std::unexpected(std::move(fits.error()));
  }

  activity::set_progress(task, 3, kSteps);
  // The commit begins before the first write. If it is refused the export ends here with no file
  // touched, and only after it succeeds is the activity's cancel taken away.
  if (auto ok = registry::begin_commit(env.jobs, id); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (activity::clear_cancellable(task).value_or(false) && env.notifier) env.notifier();

  if (auto written = export_files::write_files(dest, built->text, collected->assets); !written) {
    return std::unexpected(std::move(written.error()));
  }

  activity::set_progress(task, 4, kSteps);
  const ExportManifest& m = built->manifest;
  return reply_json(
      report::build_reply(dest, m.degradations, m.host.totals, m.transcluded.totals, length));
}

}  // namespace

// Tries the two readings of the destination in turn and checks whichever path results. When both
// fail, the error of the second is returned.
Result<std::filesystem::path> destination(std::string_view dest) {
  auto path = assets::destination_of(dest);
  // A URL of another scheme than file: the export's own refusal names it.
  if (!path) path = diagnostics::paths::destination_path(dest);
  if (!path) return path;
  if (auto allowed = kernel::paths::check_destination(*path); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return path;
}

Result<void> check_document_size(std::uint64_t length) {
  constexpr std::uint64_t kMiB = 1'048'576;
  if (length <= kDocumentLimit) return {};
  // The size is rounded up to whole mebibytes: 3,145,729 bytes is 3 MiB and one byte, reported as
  // 4. Rounding down could show a refused document as being exactly at the limit.
  return std::unexpected(CommandError::export_over_budget(length / kMiB + (length % kMiB != 0),
                                                          kDocumentLimit / kMiB));
}

// Finds lines that open with a footnote definition: "  [^a1]: text" gives "a1", while "[^]: text"
// and "[^a1] text" give nothing. The labels are copied into strings, so the set doesn't depend on
// the page staying in memory.
std::set<std::string> footnote_labels(std::string_view page) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start <= page.size()) {
    std::size_t end = page.find('\n', start);
    if (end == std::string_view::npos) end = page.size();
    std::string_view line = page.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // On a blank line find_first_not_of returns npos, and the min turns that into removing the
    // whole line, since remove_prefix must not go past the end.
    line.remove_prefix(std::min(line.find_first_not_of(" \t\v\f\r"), line.size()));
    if (line.starts_with("[^")) {
      const std::size_t close = line.find(']', 2);
      if (close != std::string_view::npos && close > 2 && close + 1 < line.size() &&
          line[close + 1] == ':') {
        out.emplace(line.substr(2, close - 2));
      }
    }
    // The last line may have no newline. When there is one, start becomes page.size() and the loop
    // makes one more pass over an empty line.
    if (end == page.size()) break;
    start = end + 1;
  }
  return out;
}

// Gives one key for each block, at the block's own index, made of depth, count of earlier equals
// and content. Two blocks "a" at depth 1 get the counts 0 and 1, so folding one doesn't fold the
// other. The keys must match the stored collapsed_keys byte for byte.
std::vector<std::string> fold_keys(const std::vector<markdown::Block>& blocks) {
  std::map<std::pair<std::uint32_t, std::string_view>, std::uint64_t> seen;
  std::vector<std::string> out;
  out.reserve(blocks.size());
  for (const markdown::Block& b : blocks) {
    const std::uint64_t n = seen[{b.depth, b.content}]++;
    out.push_back(std::to_string(b.depth) + '\x1f' + std::to_string(n) + '\x1f' + b.content);
  }
  return out;
}

// Returns indices into snapshot.blocks. An empty set means every block is open, which is also the
// result when the fold state is switched off or full expansion is chosen. Stored keys that match
// no block are ignored.
FoldSet collapsed_blocks(const ExportSnapshot& snapshot, const ExportOptions& options) {
  FoldSet out;
  if (!options.has(Capability::FoldState) || options.has(ExportOption::ExportFullyExpanded) ||
      snapshot.collapsed_keys.empty()) {
    return out;
  }
  const std::set<std::string_view> collapsed(snapshot.collapsed_keys.begin(),
                                             snapshot.collapsed_keys.end());
  const std::vector<std::string> keys = fold_keys(snapshot.blocks);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (collapsed.contains(keys[i])) out.insert(i);
  }
  return out;
}

Result<Json> run(Env& env, const std::string& job_id, std::string_view dest,
                 const ExportOptions& options) {
  // The destination is settled before the job is taken up, so a refused path leaves the job as it
  // was.
  auto path = destination(dest);
  if (!path) return std::unexpected(std::move(path.error()));
  auto title = registry::take_up(env.jobs, job_id);
  if (!title) return std::unexpected(std::move(title.error()));

  activity::ActivityHandle task =
      env.activities.start_task(activity::ActivitySource::NoteExport,
                                activity::label::Exporting{text::ellipsize_middle(*title)},
                                /*determinate=*/true, env.notifier);
  // The cancel that can stop this export is `export_cancel` of its job id.
  activity::set_cancellable(task, job_id);

  Result<Json> outcome = export_taken(env, task, job_id, *path, options);
  if (outcome) {
    activity::finish(task, activity::Outcome::Done);
  } else if (outcome.error().kind() == CommandError::Kind::TransferCancelled) {
    activity::finish(task, activity::Outcome::Cancelled);
  } else {
    activity::fail_with_error(task, outcome.error());
  }
  // Reached with success, cancellation and failure alike, since export_taken hands its errors back
  // as values. Removing the artifact entry again also covers an export that had no requests.
  registry::finish(env.jobs, job_id);
  registry::remove_artifact_job(env.awaiting, job_id);
  return outcome;
}

// Each kind carries just the fields that explain it; kinds without data of their own fall to the
// default and are sent with "kind" alone.
Json cause_spec(const DegradationCause& cause) {
  using K = DegradationCause::Kind;
  Json out = Json::object();
  out["kind"] = snake(cause_name(cause.kind));
  switch (cause.kind) {
    case K::CapabilityDisabled:
      report::write_capability_field(out, "capability", cause.capability);
      break;
    case K::RendererFailed: out["failure"] = to_json(cause.failure); break;
    case K::UnknownLanguage: out["language"] = cause.text; break;
    case K::AssetOverBudget: out["encoded_bytes"] = cause.encoded_bytes; break;
    case K::UnsafeScheme: out["scheme"] = cause.text; break;
    case K::CrossNoteLink:
    case K::NestedTransclusion: out["target"] = cause.text; break;
    case K::TransclusionUnresolved:
      out["target"] = cause.text;
      out["state"] = snake(transclusion_state_name(cause.state));
      break;
    default: break;
  }
  return out;
}

Json reply_json(const ReplyReport& report) {
  Json out = Json::object();
  out["dest"] = report.dest;
  out["bytes_written"] = report.bytes_written;
  report::write_counts_field(out, "host", report.host);
  report::write_counts_field(out, "transcluded", report.transcluded);
  Json list = Json::array();
  for (const ReplyDegradation& d : report.degradations) {
    list.push_back(Json{{"block", d.block},
                        {"construct", construct_name(d.construct)},
                        {"outcome", outcome_name(d.outcome)},
                        {"cause_spec", cause_spec(d.cause)}});
  }
  out["degradations"] = std::move(list);
  return out;
}

}  // namespace nolvi::features::page_export::job
