#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/features/updates/version.hpp"
#include "client/platform/shell/invocation.hpp"

// Release notes: a release's notes text checked against the notes format
// and turned into blocks of runs, and this build's own notes.
//
//   auto release = updates::current_release_notes();   // version and notes
namespace nolvi::features::updates {

struct NotesRun {
  std::string text;
  bool strong = false;
  bool em = false;
  bool code = false;
  std::optional<std::string> href;
  friend bool operator==(const NotesRun&, const NotesRun&) = default;
};
using NotesRuns = std::vector<NotesRun>;

struct NotesItem {
  NotesRuns runs;
  std::vector<NotesRuns> children;  // one per sub-bullet
  friend bool operator==(const NotesItem&, const NotesItem&) = default;
};

struct NotesHeading {
  std::uint8_t level = 2;  // 2 or 3
  NotesRuns runs;
  friend bool operator==(const NotesHeading&, const NotesHeading&) = default;
};
struct NotesParagraph {
  NotesRuns runs;
  friend bool operator==(const NotesParagraph&, const NotesParagraph&) = default;
};
struct NotesList {
  std::vector<NotesItem> items;
  friend bool operator==(const NotesList&, const NotesList&) = default;
};
using NotesBlock = std::variant<NotesHeading, NotesParagraph, NotesList>;

struct ReleaseNotes {
  std::string summary;
  std::vector<NotesBlock> blocks;
};

// Checks a release's notes text against the notes format and turns it into
// blocks of runs. A run keeps the target of a link only when it lies under
// `site` (followed by "/"); with no site no run keeps one. The failure is
// the first rule broken, with the offending line where the rule names one.
std::expected<ReleaseNotes, std::string> check_notes(std::string_view text, std::string_view site);

// The blocks in their JSON form.
platform::shell::Json blocks_json(const std::vector<NotesBlock>& blocks);

// This build's running version and its notes: no version when the build
// version string does not hold one, and then no notes either; no notes
// when the compiled-in text fails the format. Made once; cheap to call.
struct CurrentRelease {
  std::optional<UpdateVersion> version;
  std::optional<ReleaseNotes> notes;
};
const CurrentRelease& current_release_notes();
// The same over a given build version string and notes text.
CurrentRelease release_of(std::string_view build_version, std::string_view notes_text,
                          std::string_view site);

}  // namespace nolvi::features::updates
