/*
 * Builds whole export pages from hand-made blocks and then writes pages and attachments to disk.
 * The first half compares exact stretches of the HTML: the notice comment, the content policy, the
 * footer, the optional KaTeX styles and the JSON manifest embedded in a script element. The second
 * half runs export_files::write_files inside a temporary folder and checks both the error and what
 * is on disk afterwards. Its rule is that every target is checked before the first write, so a
 * refused export leaves no page behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "build_dirs.hpp"
#include "client/features/export/html/document/document.hpp"
#include "client/support/scoped_env.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::page_export {
namespace {

namespace stdfs = std::filesystem;
using K = DegradationCause::Kind;

ExportBlock block(ConstructTag tag, Construct construct, std::uint64_t at) {
  ExportBlock b;
  b.tag = tag;
  b.construct = std::move(construct);
  b.locator = PathLocator{{at}};
  return b;
}

// Each value strains one place: the path has a double hyphen for the notice comment, the title and
// the name have characters that need escaping, and the name ends in a hyphen. The first eight
// digits of the hash return in the manifest's element id.
DocumentTexts texts() {
  return {"notes/a--b-.md", "Plans <&> \"more\"", "0123456789abcdef", "2026-12-16T05:00:00Z",
          "Nolvi \"beta\" -"};
}

std::string between(const std::string& s, std::string_view from, std::string_view to) {
  // Yields an empty string if the start mark is absent. If only the end mark is absent, find gives
  // npos and the count becomes huge, so substr returns everything to the end.
  std::size_t a = s.find(from);
  if (a == std::string::npos) return {};
  a += from.size();
  return s.substr(a, s.find(to, a) - a);
}

// A page with a paragraph, a rule and an embed whose target would end the
// manifest's script element early if written as it is.
class DocumentTest : public ::testing::Test {
 protected:
  DocumentTest() {
    InlineItem hi;
    hi.text = "hi";
    blocks_.push_back(block(ConstructTag::Paragraph, TextConstruct{{hi}}, 0));
    blocks_.push_back(block(ConstructTag::Rule, RuleConstruct{}, 1));
    blocks_.push_back(block(
        ConstructTag::Transclusion,
        TransclusionConstruct{"x</script>", std::nullopt, TransclusionState::UnresolvedPage}, 2));
  }
  // On failure an empty document is returned, so the calling test goes on and reports its own
  // mismatches as well.
  BuiltDocument build(const std::optional<KatexAssets>& katex = std::nullopt) {
    auto built = document::build(texts(), blocks_, outcomes_, katex, options_, 1);
    EXPECT_TRUE(built) << built.error().message();
    return built ? std::move(*built) : BuiltDocument{};
  }

  std::vector<ExportBlock> blocks_;
  std::map<std::uint32_t, FinalOutcome> outcomes_;
  ExportOptions options_;
};

TEST_F(DocumentTest, HeadNoticeAndFooter) {
  std::string doc = build().text;
  // The same texts are encoded by where they stand. In the notice both hyphens of a--b become en
  // dashes, as does the hyphen at the end of the name, because a double hyphen could close an HTML
  // comment; the single one before .md stays. Quotes are escaped in attributes but not in the
  // title, which is element text.
  EXPECT_TRUE(doc.starts_with(
      "<!doctype html>\n<!--\nNolvi export\nNote: notes/a\u2013\u2013b-.md\n"
      "Content hash: 0123456789abcdef\nExported: 2026-12-16T05:00:00Z\nBy: Nolvi \"beta\" "
      "\u2013\n\n"
      "This file is for reading. It can't be imported back into Nolvi; your Markdown files are "
      "the originals.\n-->\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src &#39;none&#39;; "
      "script-src &#39;" +
      document::fold_script_hash() +
      "&#39;; style-src &#39;unsafe-inline&#39;; img-src data:; font-src data:; media-src file:; "
      "base-uri &#39;none&#39;; form-action &#39;none&#39;\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"generator\" content=\"Nolvi &quot;beta&quot; -\">\n"
      "<title>Plans &lt;&amp;&gt; \"more\"</title>\n<style>\n"))
      << doc.substr(0, 1500);
  // The notice comment holds no "--" of its own.
  std::string notice = between(doc, "<!--", "-->");
  EXPECT_EQ(notice.find("--"), std::string::npos);
  EXPECT_NE(notice.back(), '-');
  EXPECT_NE(doc.find("</head>\n<body>\n<main class=\"ed-doc\"><ul class=\"ex-tree\"><li "
                     "class=\"ed-row\" data-bullet-mark=\"0\"><p class=\"ed-block "
                     "ed-paragraph\">hi</p></li>"),
            std::string::npos);
  // The footer is element text, so it shows the path and name with their hyphens as given.
  EXPECT_NE(doc.find("</ul></main><footer class=\"ex-footer\"><dl><dt>Note</dt><dd>notes/a--b-.md"
                     "</dd><dt>Content hash</dt><dd>0123456789abcdef</dd><dt>Exported</dt><dd>"
                     "2026-12-16T05:00:00Z</dd><dt>By</dt><dd>Nolvi \"beta\" -</dd></dl></footer>\n"
                     "<script type=\"application/json\" id=\"nolvi-01234567-manifest\">"),
            std::string::npos);
  // The content policy admits scripts by hash alone, so the fold script must stand between its
  // tags without an added byte, not even a newline; otherwise the browser would refuse to run it.
  EXPECT_TRUE(doc.ends_with("<script>" + std::string(document::fold_script()) +
                            "</script>\n</body>\n</html>\n"));
}

TEST_F(DocumentTest, KatexGetsASecondStyleElement) {
  auto count = [](const std::string& s, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  };
  std::string plain = build().text;
  EXPECT_EQ(count(plain, "<style"), 1u);
  EXPECT_EQ(plain.find("data-katex-faces"), std::string::npos);
  // The search for "<style" counts both elements, with or without attributes. The KaTeX sheet
  // comes second, and its attribute records which Faces value was passed.
  std::string with = build(KatexAssets{".katex{font:x}", KatexAssets::Faces::FullFallback}).text;
  EXPECT_EQ(count(with, "<style"), 2u);
  EXPECT_NE(with.find("\n</style>\n<style data-katex-faces=\"full-fallback\">\n.katex{font:x}\n"
                      "</style>\n</head>"),
            std::string::npos);
  std::string used = build(KatexAssets{"k", KatexAssets::Faces::Used}).text;
  EXPECT_NE(used.find("<style data-katex-faces=\"used\">"), std::string::npos);
}

TEST_F(DocumentTest, TheManifestIslandParsesWithTheCensus) {
  BuiltDocument built = build();
  std::string island = between(
      built.text, "<script type=\"application/json\" id=\"nolvi-01234567-manifest\">", "</script>");
  EXPECT_NE(island.find("x\\u003c/script>"), std::string::npos) << island;
  EXPECT_EQ(island.find('<'), std::string::npos);
  auto json = nlohmann::json::parse(island);
  EXPECT_EQ(json["version"], 1);
  // The paragraph and the rule count as rendered, the unresolved embed as degraded. The built
  // manifest has to agree with the JSON in the page.
  EXPECT_EQ(json["host"]["totals"],
            nlohmann::json::parse(R"({"blocks_in":3,"rendered":2,"degraded":1,"dropped":0})"));
  EXPECT_EQ(json["host"]["by_construct"].size(), 3u);
  EXPECT_EQ(json["transcluded"]["by_construct"], nlohmann::json::array());
  EXPECT_EQ(json["degradations"][0]["cause"]["transclusion-unresolved"]["target"], "x</script>");
  EXPECT_EQ(built.manifest.host.totals, (ConstructCounts{3, 2, 1, 0}));
  ASSERT_EQ(built.manifest.degradations.size(), 1u);
  EXPECT_EQ(built.manifest.degradations[0].cause,
            DegradationCause::unresolved("x</script>", TransclusionState::UnresolvedPage));
}

TEST_F(DocumentTest, AManifestThatCannotBeWrittenFailsTheBuild) {
  // The byte 0xff can't occur in UTF-8, so the manifest has no JSON form. The build then fails as
  // a whole and returns no page without its manifest.
  blocks_[2] = block(ConstructTag::Transclusion,
                     TransclusionConstruct{"bad\xff", std::nullopt, TransclusionState::Cycle}, 2);
  auto built = document::build(texts(), blocks_, outcomes_, std::nullopt, options_, 1);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), CommandError::Kind::Editor);
  EXPECT_TRUE(built.error().message().starts_with(
      "editor error: the export manifest could not be written: "))
      << built.error().message();
}

TEST(FoldScriptHashTest, IsTheScriptsSha256AsPythonComputesIt) {
  std::string cmd =
      "python3 -c \"import hashlib,base64,sys;"
      "print('sha256-'+base64.b64encode(hashlib.sha256(open(sys.argv[1],'rb').read()).digest())"
      ".decode())\" " +
      std::string(NOLVI_SOURCE_DIR) + "/client/features/export/html/document/fold.js";
  // Python hashes fold.js from the source tree, so this also shows that the script held in the
  // program equals the file on disk. The exit status is checked as well, since a failed run would
  // leave only empty output to compare.
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  std::string out = std::fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  ASSERT_EQ(::pclose(p), 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  EXPECT_EQ(document::fold_script_hash(), out);
  // Equal addresses mean that both calls return the same object and no fresh copy.
  EXPECT_EQ(&document::fold_script_hash(), &document::fold_script_hash());
}

// ---- Writing ----

std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::vector<std::string> listing(const stdfs::path& dir) {
  std::vector<std::string> out;
  // Folders are listed too, but links to folders are not entered. The order of the walk is
  // unspecified, hence the sort.
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    out.push_back(stdfs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class WriteFilesTest : public ::testing::Test {
 protected:
  WriteFilesTest()
      : env_({{"NOLVI_STATE", (tmp_ / "state").c_str()}, {"NOLVI_DATA", (tmp_ / "data").c_str()}}) {
    stdfs::create_directories(out_);
    stdfs::create_directories(tmp_ / "state" / "logs");
    stdfs::create_directories(tmp_ / "data");
  }
  // tmp_ has to be declared first: members are initialised in the order of declaration, and both
  // env_ and out_ are made from its path.
  test::TempDir tmp_;
  test::ScopedEnv env_;
  stdfs::path out_ = tmp_ / "out";
};

TEST_F(WriteFilesTest, WithoutAttachmentsOnlyTheDocument) {
  ASSERT_TRUE(export_files::write_files(out_ / "page.html", "<doc>", {}));
  EXPECT_EQ(listing(out_), (std::vector<std::string>{"page.html"}));
  EXPECT_EQ(read(out_ / "page.html"), "<doc>");
}

TEST_F(WriteFilesTest, AttachmentsBesideTheDocument) {
  put(out_ / "assets" / "same.ogg", "same");
  struct stat before {};
  ASSERT_EQ(::stat((out_ / "assets" / "same.ogg").c_str(), &before), 0);
  // A file that already holds the same bytes is accepted and left in place, and the same
  // attachment may be listed twice. Missing folders are made on the way. Replacing the file by a
  // rename would show as a new inode below.
  ASSERT_TRUE(export_files::write_files(out_ / "page.html", "<doc>",
                                        {{"assets/same.ogg", "same"},
                                         {"assets/new/voice.ogg", "voice"},
                                         {"assets/new/voice.ogg", "voice"}}));
  EXPECT_EQ(listing(out_), (std::vector<std::string>{"assets", "assets/new", "assets/new/voice.ogg",
                                                     "assets/same.ogg", "page.html"}));
  EXPECT_EQ(read(out_ / "assets" / "new" / "voice.ogg"), "voice");
  struct stat after {};
  ASSERT_EQ(::stat((out_ / "assets" / "same.ogg").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not written again
}

TEST_F(WriteFilesTest, ATakenTargetRefusesBeforeAnythingIsWritten) {
  put(out_ / "assets" / "a.ogg", "other");
  stdfs::create_directories(out_ / "assets" / "dir.ogg");
  put(tmp_ / "elsewhere" / "x.ogg", "x");
  stdfs::create_symlink(tmp_ / "elsewhere" / "x.ogg", out_ / "assets" / "link.ogg");
  stdfs::create_directory_symlink(tmp_ / "elsewhere", out_ / "via");
  put(out_ / "file", "f");
  struct Case {
    std::string rel;
    std::string bytes;
  };
  // The bytes "othe!" are as long as the existing "other", so comparing sizes would not be enough.
  // Both link cases carry the very bytes of the linked file, which shows that the link itself is
  // refused, whether it is the last part or a folder on the way. The last four paths are refused
  // for their form: a step up, an empty part, an absolute path and a dot part.
  const Case cases[] = {{"assets/a.ogg", "mine"}, {"assets/a.ogg", "othe!"},
                        {"assets/dir.ogg", "d"},  {"assets/link.ogg", "x"},
                        {"via/x.ogg", "x"},       {"file/x.ogg", "x"},
                        {"../escape.ogg", "e"},   {"assets//a.ogg", "a"},
                        {"/abs.ogg", "a"},        {"assets/./b.ogg", "b"}};
  for (const Case& c : cases) {
    // fresh.ogg is valid and comes first, so it would be on disk if attachments were checked and
    // written one by one.
    auto r = export_files::write_files(out_ / "page.html", "<doc>",
                                       {{"fresh.ogg", "f"}, {c.rel, c.bytes}});
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(r.error().kind(), CommandError::Kind::InvalidPath) << c.rel;
    // Joining an absolute path replaces the left side, so for /abs.ogg the message names /abs.ogg
    // and not a place below out_.
    EXPECT_EQ(r.error().message(),
              "invalid path: a different file is already at " + (out_ / c.rel).string() +
                  ", so nothing was exported. Move it, or export to another folder")
        << c.rel;
    EXPECT_FALSE(stdfs::exists(out_ / "page.html")) << c.rel;
    EXPECT_FALSE(stdfs::exists(out_ / "fresh.ogg")) << c.rel;
  }
  EXPECT_EQ(read(tmp_ / "elsewhere" / "x.ogg"), "x");
}

TEST_F(WriteFilesTest, ATargetThatAppearsAfterTheCheckIsNotReplaced) {
  // The callback runs between the check and the writing, so the check has already found the target
  // free. The write itself therefore has to refuse an existing file, and it gives the same
  // message.
  auto r =
      export_files::detail::write_files(out_ / "page.html", "<doc>", {{"assets/a.ogg", "mine"}},
                                        [&] { put(out_ / "assets" / "a.ogg", "theirs"); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("a different file is already at"), std::string::npos);
  EXPECT_EQ(read(out_ / "assets" / "a.ogg"), "theirs");

  // A link planted on the way is not followed either.
  stdfs::create_directories(tmp_ / "elsewhere");
  r = export_files::detail::write_files(out_ / "page2.html", "<doc>", {{"sub/a.ogg", "mine"}}, [&] {
    stdfs::create_directory_symlink(tmp_ / "elsewhere", out_ / "sub");
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("a different file is already at"), std::string::npos);
  EXPECT_TRUE(stdfs::is_empty(tmp_ / "elsewhere"));
}

TEST_F(WriteFilesTest, TheDocumentReplacesAFileWholeAndWritesThroughALink) {
  // Another name for the old file keeps the old bytes: the destination was
  // replaced, never truncated and rewritten in place.
  put(out_ / "page.html", "old page");
  // A hard link is a second name for the same inode. Rewriting in place would change both names,
  // while putting a new file under page.html leaves kept.html alone.
  ASSERT_EQ(::link((out_ / "page.html").c_str(), (out_ / "kept.html").c_str()), 0);
  ASSERT_TRUE(export_files::write_files(out_ / "page.html", "new page", {}));
  EXPECT_EQ(read(out_ / "page.html"), "new page");
  EXPECT_EQ(read(out_ / "kept.html"), "old page");

  put(tmp_ / "real" / "target.html", "x");
  // Unlike an attachment, the document may be a link: the file it points to gets the new text and
  // the link stays a link.
  stdfs::create_symlink(tmp_ / "real" / "target.html", out_ / "linked.html");
  ASSERT_TRUE(export_files::write_files(out_ / "linked.html", "through", {}));
  EXPECT_TRUE(stdfs::is_symlink(out_ / "linked.html"));
  EXPECT_EQ(read(tmp_ / "real" / "target.html"), "through");
}

TEST_F(WriteFilesTest, DestinationsAUserFileMayNotTake) {
  struct Case {
    stdfs::path dest;
    std::vector<AssetToWrite> assets;
    std::string place;
  };
  // The first two destinations lie inside the folders that the fixture sets as NOLVI_STATE and
  // NOLVI_DATA. Each message has to name the place, so that the three refusals can be told apart.
  std::vector<Case> cases = {
      {tmp_ / "state" / "logs" / "x.html", {}, "Nolvi's state directory"},
      {tmp_ / "data" / "x.html", {}, "Nolvi's data root"},
      {"relative.html", {}, "a relative path"},
  };
  for (const Case& c : cases) {
    auto r = export_files::write_files(c.dest, "<doc>", c.assets);
    ASSERT_FALSE(r) << c.dest;
    EXPECT_EQ(r.error().kind(), CommandError::Kind::DestinationRefused) << c.dest;
    EXPECT_NE(r.error().message().find(c.place), std::string::npos) << r.error().message();
  }
  EXPECT_FALSE(stdfs::exists(tmp_ / "state" / "logs" / "x.html"));

  // A new attachment target inside the state directory, through a folder
  // that is a link to it, is refused as the link it is on the way.
  stdfs::create_directory_symlink(tmp_ / "state", out_ / "st");
  // The page's own destination is allowed here, so the attachment alone stops the export, again
  // before the page is written.
  auto r = export_files::write_files(out_ / "page.html", "<doc>", {{"st/logs/a.ogg", "a"}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(stdfs::exists(out_ / "page.html"));
}

}  // namespace
}  // namespace nolvi::features::page_export
