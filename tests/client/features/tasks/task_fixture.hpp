#pragma once

// The page fixture's vault "v1" with the task commands: a fixed instant
// (2026-03-05 12:00 UTC) for the task day, reads of a page's hash and
// modification time, and the metadata signifiers as string pieces.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "client/features/files/page_fixture.hpp"
#include "client/features/tasks/tasks.hpp"
#include "dates/calendar.hpp"

// The signifiers, as the cases write them.
#define RULE "\xF0\x9F\x94\x81"
#define SCHED "\xE2\x8F\xB3"
#define DUE "\xF0\x9F\x93\x85"
#define DONE "\xE2\x9C\x85"
#define CANCEL "\xE2\x9D\x8C"
#define ESTIMATE "\xE2\x8F\xB1"

namespace nolvi::features::tasks::test {

using markdown::TaskState;

inline std::int64_t instant(dates::TaskDate day, int hour, int minute) {
  return dates::day_number(day) * 86'400 + hour * 3'600 + minute * 60;
}

class TaskFixture : public files::test::PageFixture {
 protected:
  const std::int64_t noon = instant({2026, 3, 5}, 12, 0);

  std::string hash_of(std::string_view rel) const { return files::content_hash(on_disk(rel)); }
  TaskRef ref(std::string_view rel, std::uint32_t seq) const {
    return TaskRef{"v1", std::string(rel), seq, hash_of(rel)};
  }

  Result<TaskEditReply> set_state(std::string_view rel, std::uint32_t seq, TaskState from,
                                  TaskState to, std::int32_t offset = 0) {
    return set_task_state(writes(), TaskStateRequest{ref(rel, seq), from, to, offset}, noon);
  }

  // The modification time in nanoseconds.
  std::int64_t mtime(std::string_view rel) const {
    struct stat st {};
    ::stat((vault() / rel).c_str(), &st);
    return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  }

  history::db::HistoryDb& history() { return *app().states().try_get<history::db::HistoryDb>(); }
};

}  // namespace nolvi::features::tasks::test
