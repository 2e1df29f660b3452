#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/kernel/fs/unique_fd.hpp"
#include "client/kernel/fs/vault_parent.hpp"
#include "client/kernel/fs/vault_path.hpp"

// Reading whole files where a missing file simply means "nothing yet": page
// reads (a page that does not exist reads as an empty page) and the stores'
// small side files.
//
//   auto bytes = fs::read_if_present(path);          // "" when missing
//   auto page = fs::read_if_present_in_vault(root, "Notes/Plan.md");
namespace nolvi::kernel::fs {

// The whole content of the file at `path`, or no bytes when it does not
// exist. Any other failure (no access, a folder) is an Io error; so is
// anything that is not a regular file (a FIFO, a socket, a device: the
// InvalidInput kind), opened without waiting for a FIFO's writer. The last
// component is not followed when it is a link.
Result<std::string> read_if_present(const std::filesystem::path& path);

// The same for the page path `rel` inside the vault at `root`, opened
// without following a link in any component (see `open_in_vault`).
Result<std::string> read_if_present_in_vault(const std::filesystem::path& root,
                                             std::string_view rel);

// The whole content of the page path `rel` inside the vault at `root`,
// opened the same way; a missing file is the Io error of kind not found.
Result<std::string> read_in_vault(const std::filesystem::path& root, std::string_view rel);

// What an open file says of itself that a write to it changes: which file
// it is (device and inode), its size, and its modification and change
// times. Two equal stamps of one path mean its bytes were not written
// between them, provided the first was settled when it was taken: both its
// times a clear margin in the past, so that a write landing in the same
// tick of the file system's clock, which would leave them as they were,
// could no longer come after it.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// A page read by `read_stamped_in_vault`: the open file's stamp, taken
// before its bytes were read, whether it was settled then, and its bytes,
// none when the stamp equalled the one the caller knew.
struct StampedRead {
  FileStamp stamp;
  bool settled = false;
  std::optional<std::string> bytes;
};

// Reads the page path `rel` inside the vault at `root` as `read_in_vault`
// does (the same refusals, a missing file the same not-found error), but
// leaves its bytes unread when `known` is given and the open file's stamp
// equals it. With `stats` (a pass's folders, opened once for the pass), a
// regular file whose entry already shows `known` is not opened at all: it
// is the file that was read through the full checks when the stamp was
// taken, so it would meet the same checks now. Anything else (no entry, a
// link, another stamp) is opened and read as without `stats`.
Result<StampedRead> read_stamped_in_vault(const std::filesystem::path& root, std::string_view rel,
                                          const FileStamp* known, EntryStats* stats = nullptr);

// Whether the page path `rel` inside the vault at `root`, opened the same
// way, holds exactly `bytes`: read in pieces and compared as it comes, with
// no buffer of the page's size. Absent, shorter, longer or different is
// false; other failures are those of `read_in_vault`. `opened`, when
// given, gets the page's descriptor (open for reading) whatever the answer,
// for a caller that goes on with the same page; it stays empty when the
// page could not be opened.
Result<bool> holds_in_vault(const std::filesystem::path& root, std::string_view rel,
                            std::string_view bytes, UniqueFd* opened = nullptr);

// Everything that is left to read from `fd`, which must be a regular file
// (else the Io errors above).
Result<std::string> read_all(const UniqueFd& fd);

// What is left to read from `fd`, but no more than `limit` bytes: a caller
// that passes its ceiling plus one sees an oversized file without reading
// all of it. Interrupted reads are retried.
Result<std::vector<std::uint8_t>> read_at_most(const UniqueFd& fd, std::uint64_t limit);

// No more than `limit` bytes of the regular file at `path`, opened without
// following a link and without waiting (a FIFO put there never stalls the
// reader). A link is the Io error of its errno (ELOOP); anything that is not
// a regular file is an InvalidInput Io error.
Result<std::vector<std::uint8_t>> read_regular_at_most(const std::filesystem::path& path,
                                                       std::uint64_t limit);

// The whole content of the page `folder` holds, whose page path is `rel`,
// read as `read_in_vault` reads it (the same refusals, a missing file the
// same not-found error), through the folder opened already.
Result<std::string> read_in_page_folder(const PageFolder& folder, std::string_view rel);

}  // namespace nolvi::kernel::fs
