#include <fmt/format.h>

#include "client/features/history/history.hpp"
#include "client/features/tasks/tasks.hpp"

namespace nolvi::features::tasks {

nlohmann::ordered_json to_json(const BulkTaskReply& reply) {
  using Json = nlohmann::ordered_json;
  Json stale = Json::array();
  for (const StaleTask& row : reply.stale) {
    Json item = Json::object();
    item["rel_path"] = row.rel_path;
    item["seq"] = row.seq;
    stale.push_back(std::move(item));
  }
  Json failed = Json::array();
  for (const FailedTask& row : reply.failed) {
    Json item = Json::object();
    item["rel_path"] = row.rel_path;
    item["seq"] = row.seq;
    const CommandErrorSpec spec = row.reason.spec();
    item["reason_spec"] = spec.serialize_json(spec.is_failure());
    failed.push_back(std::move(item));
  }
  Json out = Json::object();
  out["changed"] = reply.changed;
  out["stale"] = std::move(stale);
  out["failed"] = std::move(failed);
  return out;
}

std::optional<std::string> chained_expected_hash(const PageHashChain& chain,
                                                 std::string_view rel_path,
                                                 std::string_view expected_page_hash) {
  auto found = chain.find(rel_path);
  if (found == chain.end()) return std::string(expected_page_hash);
  if (found->second.first != expected_page_hash) return std::nullopt;
  return found->second.current;
}

void record_chained_hash(PageHashChain& chain, std::string_view rel_path,
                         std::string_view expected_page_hash, std::string_view new_hash) {
  auto found = chain.find(rel_path);
  if (found == chain.end()) {
    chain.emplace(std::string(rel_path),
                  ChainedHashes{std::string(expected_page_hash), std::string(new_hash)});
  } else {
    found->second.current = std::string(new_hash);
  }
}

Result<void> check_bulk_row_count(std::size_t rows) {
  if (rows > kMaxBulkRows) {
    return std::unexpected(CommandError::invalid_path(
        fmt::format("a bulk task change carries at most {} rows, not {}", kMaxBulkRows, rows)));
  }
  return {};
}

std::optional<TaskEditOutcome> run_bulk_row(files::PageWrites& writes, std::string_view vault_id,
                                            PageHashChain& chain, BulkTaskReply& reply,
                                            std::string_view rel_path, std::uint32_t seq,
                                            std::string_view expected_page_hash,
                                            const TaskLineEdit& edit) {
  auto guard = chained_expected_hash(chain, rel_path, expected_page_hash);
  if (!guard) {
    reply.stale.push_back({std::string(rel_path), seq});
    return std::nullopt;
  }
  const TaskRef task{std::string(vault_id), std::string(rel_path), seq, std::move(*guard)};
  auto edited = edit_task_line(writes, task, edit);
  if (!edited) {
    if (edited.error().kind() == CommandError::Kind::TaskListStale) {
      reply.stale.push_back({std::string(rel_path), seq});
    } else {
      reply.failed.push_back({std::string(rel_path), seq, std::move(edited.error())});
    }
    return std::nullopt;
  }
  if (edited->changed) ++reply.changed;
  record_chained_hash(chain, rel_path, expected_page_hash, edited->reply.content_hash);
  return std::move(*edited);
}

Result<BulkTaskReply> set_task_states_bulk(files::PageWrites& writes, std::string_view vault_id,
                                           const std::vector<TaskStateChange>& changes,
                                           std::int32_t utc_offset_minutes,
                                           std::int64_t unix_seconds) {
  auto today = task_day_at(*writes.state, unix_seconds, utc_offset_minutes);
  if (!today) return std::unexpected(std::move(today.error()));
  if (auto ok = check_bulk_row_count(changes.size()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  BulkTaskReply reply;
  PageHashChain chain;
  for (const TaskStateChange& row : changes) {
    run_bulk_row(writes, vault_id, chain, reply, row.rel_path, row.seq, row.expected_page_hash,
                 [&](markdown::Block block) {
                   return apply_state_change(std::move(block), row.from_state, row.to_state, *today,
                                             row.seq, row.rel_path);
                 });
  }
  history::run_retention_pass(*writes.app, vault_id);
  return reply;
}

}  // namespace nolvi::features::tasks
