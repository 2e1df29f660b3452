/*
 * Checks kind_of and is_openable on path strings alone; no file is created, so neither answer can
 * depend on a file's content or existence.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "client/features/storage/storage.hpp"

namespace nolvi::features::storage {
namespace {

TEST(StorageKinds, KindAndOpenabilityFollowThePathAlone) {
  // The extension is what follows the last full stop of the last segment, with "/" and "\" both
  // ending a segment, so v1.2/README has none. A leading full stop starts no extension either:
  // .hidden is Other, .hidden.png an Image. Openability is not implied by the kind, as photo.JPG
  // against plan.svg and plan.pdf against old.doc show.
  const struct {
    std::string_view path;
    FileKind kind;
    bool openable;
  } cases[] = {
      {"Notes/a.md", FileKind::Note, false},
      {"a.md", FileKind::Note, false},
      {"assets2/a.md", FileKind::Note, false},
      // Attachments are never pages, and only a lower-case "md" makes one.
      {"assets/a.md", FileKind::Document, true},
      {"Notes/A.MD", FileKind::Document, true},
      {"assets/photo.JPG", FileKind::Image, true},
      {"assets/plan.svg", FileKind::Image, false},
      {"voice/clip.Opus", FileKind::Audio, true},
      {"voice/clip.vtt", FileKind::Sidecar, true},
      {"films/trip.MKV", FileKind::Video, true},
      {"Docs/plan.pdf", FileKind::Document, true},
      {"Docs/old.doc", FileKind::Document, false},
      {"Docs/sheet.ods", FileKind::Document, false},
      {"Docs/deck.pptx", FileKind::Document, true},
      {"assets/README", FileKind::Other, false},
      {"assets/.hidden", FileKind::Other, false},
      {"assets/.hidden.png", FileKind::Image, true},
      {"v1.2/README", FileKind::Other, false},
      {"v1.2\\README", FileKind::Other, false},
      {"name.", FileKind::Other, false},
      {"tools/setup.exe", FileKind::Other, false},
      {"backup.tar.gz", FileKind::Other, false},
      {"run.sh", FileKind::Other, false},
      {"app.desktop", FileKind::Other, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_text(kind_of(c.path)), kind_text(c.kind)) << c.path;
    EXPECT_EQ(is_openable(c.path), c.openable) << c.path;
  }
}

}  // namespace
}  // namespace nolvi::features::storage
