/*
 * Checks the words and shapes the export takes in and gives out: options text runs through the
 * strict JSON parser and read_options, attachment paths through the MIME lookup and read_asset,
 * and hand-built degradations through manifest::to_pretty_json or report::build_reply. Much of the
 * expected output is written out in full, so a changed key, key order, indent or error wording
 * fails here. The attachment tests share a fixture with its own temporary folder; otherwise the
 * tests hold no common state and can run in any order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/features/export/census/census.hpp"
#include "client/features/export/export.hpp"
#include "client/features/export/snapshot/snapshot.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::page_export {
namespace {

namespace json = base::json_strict;

// The parse has to succeed even for text that the options reader refuses, since the errors the
// tests compare are the reader's. A repeated key must therefore survive parsing, or read_options
// could not report the duplicate field.
std::expected<ExportOptions, std::string> options(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return read_options(*v);
}

// The object form takes its keys in any order and passes over the unknown key extra. The array
// form goes by position: capabilities, options, included assets. A capability may be a plain
// string, as math is here, or a one-key object holding null, as fold-state is.
TEST(ExportOptionsTest, ReadsTheObjectArrayAndIdAsObjectForms) {
  auto object = options(R"({"options":["export-fully-expanded"],"extra":1,
      "capabilities":["math",{"fold-state":null}],"included_assets":["a.png"]})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->capabilities, (std::vector{Capability::Math, Capability::FoldState}));
  EXPECT_TRUE(object->has(ExportOption::ExportFullyExpanded));
  EXPECT_TRUE(object->includes("a.png"));
  auto array = options(R"([["math",{"fold-state":null}],["export-fully-expanded"],["a.png"]])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, *object);

  auto empty = options(R"({"capabilities":[],"options":[],"included_assets":[]})");
  ASSERT_TRUE(empty);
  for (std::size_t c = 0; c < kCapabilityNames.size(); ++c) {
    EXPECT_FALSE(empty->has(static_cast<Capability>(c)));
  }
}

// Errors are compared whole, so the list of known names and its order are part of the result. An
// array is refused by its length, although both of its lists are valid, and {"math":1} is refused
// for its value, not its key.
TEST(ExportOptionsTest, RefusesWhatTheFormatDoesNotAllow) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"capabilities":[],"options":[]})", "missing field `included_assets`"},
      {R"({"capabilities":[],"capabilities":[],"options":[],"included_assets":[]})",
       "duplicate field `capabilities`"},
      {R"({"capabilities":["video"],"options":[],"included_assets":[]})",
       "unknown variant `video`, expected one of `images`, `diagrams`, `code`, `math`, "
       "`fold-state`, `transclusions`"},
      {R"({"capabilities":[{"math":1}],"options":[],"included_assets":[]})",
       "invalid type: integer `1`, expected unit variant"},
      {R"({"capabilities":[],"options":["expand"],"included_assets":[]})",
       "unknown variant `expand`, expected `export-fully-expanded`"},
      {R"({"capabilities":[],"options":[],"included_assets":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"([[],[]])", "invalid length 2, expected struct ExportOptions with 3 elements"},
      {R"("images")", "invalid type: string \"images\", expected struct ExportOptions"},
  };
  for (const Case& c : cases) {
    auto r = options(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// What counts is the text after the last dot of the last path part, in any letter case. So
// archive.tar.gz is not known by its gz, a.b/c has no extension because its dot is in the folder
// name, and .png counts although nothing stands before the dot.
TEST(ExportAssetTest, MimeTypeByTheLastExtension) {
  struct Case {
    std::string_view path, mime;
  } cases[] = {
      {"assets/Photo.PNG", "image/png"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".png", "image/png"},
      {"a.b/c", "application/octet-stream"},
      {"x\\clip.JPEG", "image/jpeg"},
      {"v.opus", "audio/ogg"},
      {"t.vtt", "text/vtt"},
      {"d.svg", "image/svg+xml"},
      {"s.m4a", "audio/mp4"},
  };
  for (const Case& c : cases) EXPECT_EQ(snapshot::mime_for_path(c.path), c.mime) << c.path;
}

class ReadAssetTest : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& bytes) {
    std::filesystem::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << bytes;
  }
  test::TempDir dir_;
};

// The budget is inclusive and counts raw bytes, before base64: five bytes fit a budget of 5 and
// are embedded, while a budget of 4 records the file's real size, 5.
TEST_F(ReadAssetTest, EmbedsUpToTheBudgetAndRecordsTheRest) {
  write("assets/a.png", "12345");
  EXPECT_EQ(snapshot::read_asset(dir_.path(), "assets/a.png", 5),
            (AssetRead{AssetRead::Embedded{"image/png", "12345"}}));
  EXPECT_EQ(snapshot::read_asset(dir_.path(), "assets/a.png", 4),
            (AssetRead{AssetRead::OverBudget{5}}));
  for (std::string_view missing : {"assets/none.png", "../a.png", "/etc/passwd", "assets"}) {
    EXPECT_EQ(snapshot::read_asset(dir_.path(), missing, 100), AssetRead{}) << missing;
  }
  // The link points at a file in the same root that reads well under its own name, so the link
  // itself is what gives the empty result.
  std::filesystem::create_symlink(dir_ / "assets/a.png", dir_ / "assets/link.png");
  EXPECT_EQ(snapshot::read_asset(dir_.path(), "assets/link.png", 100), AssetRead{});
}

TEST_F(ReadAssetTest, ASparseFileOverTheBudgetIsSizedNotRead) {
  // A hole of budget + 1 bytes: its size alone decides.
  write("big.png", "");
  std::filesystem::resize_file(dir_ / "big.png", snapshot::kImageBudget + 1);
  AssetRead r = snapshot::read_asset(dir_.path(), "big.png", snapshot::kImageBudget);
  EXPECT_EQ(r, (AssetRead{AssetRead::OverBudget{snapshot::kImageBudget + 1}}));
  EXPECT_EQ(encoded_size(r), 52'428'804u);
  // Base64 writes four characters for each group of three bytes and pads the last group. 1'572'864
  // bytes are 524'288 groups, hence 2'097'152 characters; one byte more opens another group and
  // adds four.
  EXPECT_EQ(base64_length(1'572'864), 2'097'152u);
  EXPECT_EQ(base64_length(1'572'865), 2'097'156u);
}

// ---- The report's encodings ----

BlockProvenance host(std::vector<std::uint64_t> path) {
  return {HostOrigin{}, PathLocator{std::move(path)}};
}

TEST(ExportManifestTest, PrettyFormOfAnEmptyExport) {
  ExportManifest m;
  EXPECT_EQ(*manifest::to_pretty_json(m), R"({
  "version": 1,
  "host": {
    "totals": {
      "blocks_in": 0,
      "rendered": 0,
      "degraded": 0,
      "dropped": 0
    },
    "by_construct": []
  },
  "transcluded": {
    "totals": {
      "blocks_in": 0,
      "rendered": 0,
      "degraded": 0,
      "dropped": 0
    },
    "by_construct": []
  },
  "degradations": []
})");
}

TEST(ExportManifestTest, DegradationsInTheirTaggedForms) {
  using K = DegradationCause::Kind;
  ExportManifest m;
  // In order: blocks in, rendered, degraded, dropped. They don't add up with the four host entries
  // below, and needn't: the writer encodes what it is given without comparing the two.
  m.host.totals = {3, 1, 1, 1};
  m.host.by_construct = {{ConstructTag::Math, {3, 1, 1, 1}}};
  // A cause without data is written as a bare string, one with data as an object whose single key
  // is the cause's tag; the origin follows the same pattern. The byte count is 2 to the power 33,
  // so it would be lost in a 32-bit field.
  m.degradations = {
      {host({}), ConstructTag::Math, DegradationOutcome::Degraded,
       DegradationCause::simple(K::RendererTimeout)},
      {{TranscludedOrigin{"a.md"}, AnchorLocator{"x"}},
       ConstructTag::Image,
       DegradationOutcome::Dropped,
       DegradationCause::over_budget(8'589'934'592)},
      {host({2, 0}), ConstructTag::Transclusion, DegradationOutcome::Dropped,
       DegradationCause::unresolved("Plan", TransclusionState::NestedInert)},
      {host({1}), ConstructTag::Mermaid, DegradationOutcome::Degraded,
       DegradationCause::renderer_failed(RendererFailure::Kind::DiagramInvalid, "bad")},
      {host({4}), ConstructTag::Code, DegradationOutcome::Degraded,
       DegradationCause::capability_disabled(Capability::FoldState)},
  };
  auto text = manifest::to_pretty_json(m);
  ASSERT_TRUE(text);
  // The degradations are the manifest's last key, so this cut runs to the closing brace. The
  // failure kind has an underscore, diagram_invalid, where the tags around it have hyphens.
  std::string_view degradations = std::string_view(*text).substr(text->find("\"degradations\""));
  EXPECT_EQ(degradations, R"("degradations": [
    {
      "block": {
        "origin": "Host",
        "locator": {
          "Path": []
        }
      },
      "construct": "math",
      "outcome": "degraded",
      "cause": "renderer-timeout"
    },
    {
      "block": {
        "origin": {
          "Transcluded": {
            "rel_path": "a.md"
          }
        },
        "locator": {
          "Anchor": "x"
        }
      },
      "construct": "image",
      "outcome": "dropped",
      "cause": {
        "asset-over-budget": {
          "encoded_bytes": 8589934592
        }
      }
    },
    {
      "block": {
        "origin": "Host",
        "locator": {
          "Path": [
            2,
            0
          ]
        }
      },
      "construct": "transclusion",
      "outcome": "dropped",
      "cause": {
        "transclusion-unresolved": {
          "target": "Plan",
          "state": "nested-inert"
        }
      }
    },
    {
      "block": {
        "origin": "Host",
        "locator": {
          "Path": [
            1
          ]
        }
      },
      "construct": "mermaid",
      "outcome": "degraded",
      "cause": {
        "renderer-failed": {
          "failure": {
            "kind": "diagram_invalid",
            "message": "bad"
          }
        }
      }
    },
    {
      "block": {
        "origin": "Host",
        "locator": {
          "Path": [
            4
          ]
        }
      },
      "construct": "code",
      "outcome": "degraded",
      "cause": {
        "capability-disabled": {
          "capability": "fold-state"
        }
      }
    }
  ]
})");
  EXPECT_NE(text->find(R"("by_construct": [
      {
        "construct": "math",
        "counts": {)"),
            std::string::npos);
}

// Bad bytes turn the whole result into an error and are not replaced. In the cause they follow the
// valid prefix "ok ", so looking at the first bytes alone would not find them.
TEST(ExportManifestTest, TextThatIsNotUtf8IsTheWritersError) {
  // A stray byte, a surrogate, an overlong form and a cut-off sequence, in
  // a path and in a cause's text.
  for (std::string bad : {"\xff.md", "\xed\xa0\x80", "\xc0\xaf", "a\xe2\x98"}) {
    ExportManifest m;
    m.degradations.push_back({{TranscludedOrigin{bad}, PathLocator{}},
                              ConstructTag::Raw,
                              DegradationOutcome::Dropped,
                              DegradationCause::simple(DegradationCause::Kind::AssetMissing)});
    EXPECT_FALSE(manifest::to_pretty_json(m)) << bad;
    ExportManifest c;
    c.degradations.push_back(
        {host({0}), ConstructTag::Paragraph, DegradationOutcome::Degraded,
         DegradationCause::with_text(DegradationCause::Kind::CrossNoteLink, "ok " + bad)});
    auto text = manifest::to_pretty_json(c);
    ASSERT_FALSE(text) << bad;
    EXPECT_NE(text.error().find("UTF-8"), std::string::npos) << text.error();
  }
}

// The JSON library's own dump of each string is the measure. The zero byte followed by x needs its
// explicit length, as the plain constructor would stop at the zero. A less-than sign stays as it
// is in this form; the document test expects it escaped once the manifest is inside a page.
TEST(ExportManifestTest, TextIsEscapedAsTheJsonLibraryEscapesIt) {
  for (std::string s : {std::string("a\"b\\c/d"), std::string("line\nbreak\ttab\r\b\f"),
                        std::string("\x01\x1f\x7f", 3), std::string("\0x", 2),
                        std::string("\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80"),
                        std::string("</script>&"), std::string()}) {
    ExportManifest m;
    m.degradations.push_back(
        {{TranscludedOrigin{s}, AnchorLocator{s}},
         ConstructTag::Paragraph,
         DegradationOutcome::Degraded,
         DegradationCause::with_text(DegradationCause::Kind::CrossNoteLink, s)});
    auto text = manifest::to_pretty_json(m);
    ASSERT_TRUE(text);
    const std::string quoted = nlohmann::ordered_json(s).dump();
    for (std::string_view key : {"rel_path", "Anchor", "target"}) {
      // Each of these keys is the last in its object, so a newline and not a comma follows its
      // value. A key written after one of them would make the search fail.
      EXPECT_NE(text->find(fmt::format("\"{}\": {}\n", key, quoted)), std::string::npos)
          << key << " of " << quoted << " in " << *text;
    }
  }
}

TEST(ExportReplyTest, BlockStringsCountsAndCapabilities) {
  std::vector<Degradation> d = {
      {host({2, 0}), ConstructTag::Code, DegradationOutcome::Degraded,
       DegradationCause::with_text(DegradationCause::Kind::UnknownLanguage, "zz")},
      {{TranscludedOrigin{"a.md"}, AnchorLocator{"x"}},
       ConstructTag::Paragraph,
       DegradationOutcome::Degraded,
       DegradationCause::with_text(DegradationCause::Kind::CrossNoteLink, "b")},
      {host({}), ConstructTag::Rule, DegradationOutcome::Dropped,
       DegradationCause::simple(DegradationCause::Kind::AssetSkipped)},
  };
  // Positions become short strings: path steps are joined by dots, so {2, 0} gives 2.0. A
  // transcluded block starts with its note and a colon, and an anchor gets a caret, giving
  // a.md:^x. An empty host path gives an empty string.
  ReplyReport r = report::build_reply("/out/page.html", d, {5, 3, 2, 0}, {1, 1, 0, 0}, 1234);
  EXPECT_EQ(r.dest, "/out/page.html");
  EXPECT_EQ(r.bytes_written, 1234u);
  ASSERT_EQ(r.degradations.size(), 3u);
  EXPECT_EQ(r.degradations[0].block, "2.0");
  EXPECT_EQ(r.degradations[1].block, "a.md:^x");
  EXPECT_EQ(r.degradations[2].block, "");
  EXPECT_EQ(r.degradations[1].cause, d[1].cause);
  EXPECT_EQ(r.host, (ConstructCounts{5, 3, 2, 0}));

  // An ordered object keeps keys as they were added, host before capability; the default one would
  // sort them and the text would differ.
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  report::write_counts_field(reply, "host", r.host);
  report::write_capability_field(reply, "capability", Capability::FoldState);
  EXPECT_EQ(
      reply.dump(),
      R"({"host":{"blocks_in":5,"rendered":3,"degraded":2,"dropped":0},"capability":"fold-state"})");
}

}  // namespace
}  // namespace nolvi::features::page_export
