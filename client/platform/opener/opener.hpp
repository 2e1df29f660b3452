#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The desktop's opener: hand a path to the application the desktop
// associates with it, or show the folder an item sits in. On this system
// both go through `xdg-open`, started with the path as its one argument
// and no shell, so no character of a path is ever read as a command; its
// exit status is the answer, unless it is still running after a few seconds
// (then it is showing the item). Tests use a `RecordingOpener`.
//
//   platform::opener::XdgOpener opener;
//   if (auto opened = opener.open(pdf); !opened) show(opened.error());
//   opener.reveal(pdf);   // the file manager on the PDF's folder
//
// `xdg-open` cannot select an item in a file manager, and handed the item
// it would open the item itself; so revealing opens the item's folder.
namespace nolvi::platform::opener {

// A failure: the text users see.
using OpenResult = std::expected<void, std::string>;

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens `path` with its default application (a folder: the file manager).
  virtual OpenResult open(const std::filesystem::path& path) = 0;
  // Shows the folder holding `path` in the file manager.
  virtual OpenResult reveal(const std::filesystem::path& path) = 0;
};

// The folder a reveal of `path` opens: its parent, ignoring a trailing
// separator ("/v/docs/" reveals "/v").
std::filesystem::path folder_of(const std::filesystem::path& path);

// The opener over `xdg-open` (or another program taking the same one
// argument, found on PATH unless it names a path). A relative path is made
// absolute first, so it can't pass for an option or an address. The program
// gets /dev/null as its input and output, the default signal dispositions,
// and none of our descriptors. Its exit status is waited for up to
// `longest_wait`; still running then, it counts as started (it is showing the
// file) and is reaped in the background when it ends. A reveal whose folder
// is missing or no folder (a file, or a link to one) fails without starting
// anything.
class XdgOpener final : public Opener {
 public:
  static constexpr std::chrono::milliseconds kLongestWait{5000};
  explicit XdgOpener(std::string program = "xdg-open",
                     std::chrono::milliseconds longest_wait = kLongestWait);
  OpenResult open(const std::filesystem::path& path) override;
  OpenResult reveal(const std::filesystem::path& path) override;

 private:
  std::string program_;
  std::chrono::milliseconds longest_wait_;
};

// An opener that only records what it was asked, for tests; it fails with
// the text given to `fail_with` until that is reset.
class RecordingOpener final : public Opener {
 public:
  enum class Op { Open, Reveal };
  struct Call {
    Op op;
    std::filesystem::path path;
    bool operator==(const Call&) const = default;
  };

  OpenResult open(const std::filesystem::path& path) override;
  OpenResult reveal(const std::filesystem::path& path) override;
  void fail_with(std::optional<std::string> message);
  std::vector<Call> calls() const;

 private:
  OpenResult record(Op op, const std::filesystem::path& path);
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<std::string> failing_;
};

}  // namespace nolvi::platform::opener
