/*
 * Drives `Document` with a repeatable stream of random edits and checks the whole text after each
 * one. A step walks to a table, snapshots the document, then sets, removes, pushes or renames a
 * key. An edit may be refused, but whatever it did, the result must parse with both toml++ and
 * `Document` and leave the other top-level sections with their old values. Edits build up within a
 * round, and each round starts again from the same text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "client/kernel/config/document.hpp"

namespace nolvi::kernel::config {
namespace {

// Random edits over a document that uses every way of writing a table. After
// each edit the text must still be TOML, the edited value must read back,
// and every other top-level section must keep its values.
TEST(DocumentEdits, RandomEditsKeepTheTextValidAndTouchOnlyTheirSection) {
  const char* start =
      "top = 1 # root key\n"
      "dotted.k = 1\n"
      "inl = { k = 1, nested = { q = 2 } }\n"
      "\n"
      "[s1]\n"
      "x = 1\n"
      "list = [\n  1, # one\n  2,\n]\n"
      "[s1.sub]\n"
      "y = 2\n"
      "\n"
      "[[arr]]\n"
      "id = 1\n"
      "[[arr]]\n"
      "id = 2\n";
  // Each entry is a path from the root, and the empty one is the root itself. `arr#1` is this
  // test's own notation for the table at index 1 of `arr`. Some paths, such as `fresh`, don't
  // exist at the start, so walking them also tests creation.
  const std::vector<std::vector<std::string>> tables = {
      {},       {"dotted"},    {"dotted", "deeper"}, {"inl"},   {"inl", "nested"},
      {"s1"},   {"s1", "sub"}, {"s1", "new"},        {"fresh"}, {"arr#0"},
      {"arr#1"}};
  // The last two need quotes, and `a.b` is one key with a dot in it, not a path. The list is short
  // so that edits often hit keys that already exist.
  const std::vector<std::string> keys = {"x", "y", "k", "list", "with space", "a.b"};

  // Without the variable each run makes the same edits. A value that isn't a number makes `stoul`
  // throw.
  std::mt19937 rng(std::getenv("NOLVI_SEED") ? std::stoul(std::getenv("NOLVI_SEED")) : 20261214);
  // `n` must not be zero. Plain modulo on the generator gives the same picks with every standard
  // library, which the standard distributions don't promise.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto value = [&]() -> std::unique_ptr<toml::node> {
    switch (pick(4)) {
      case 0:
        return std::make_unique<toml::value<std::int64_t>>(static_cast<std::int64_t>(pick(1000)));
      // The quote inside the string forces the writer to escape it.
      case 1: return std::make_unique<toml::value<std::string>>("v\"" + std::to_string(pick(100)));
      case 2: return std::make_unique<toml::array>(toml::array{1, "two"});
      default: {
        auto t = std::make_unique<toml::table>();
        t->insert("n", static_cast<std::int64_t>(pick(10)));
        return t;
      }
    }
  };

  for (int round = 0; round < 4; ++round) {
    auto parsed = Document::parse(start);
    ASSERT_TRUE(parsed);
    Document doc = std::move(*parsed);
    for (int step = 0; step < 60; ++step) {
      const auto& where = tables[pick(tables.size())];
      // Walks the path from the root and gives nothing when it can't be followed, for instance
      // because an earlier edit put a plain value where a table was. Such a step is skipped.
      auto ref = [&]() -> std::optional<TableRef> {
        TableRef t = doc.root();
        for (const auto& part : where) {
          if (auto hash = part.find('#'); hash != std::string::npos) {
            auto aot = t.array_of_tables(part.substr(0, hash));
            if (!aot) return std::nullopt;
            std::size_t index = std::stoul(part.substr(hash + 1));
            // Earlier edits may have removed entries, so the index is checked before `at`.
            if (index >= aot->size()) return std::nullopt;
            t = aot->at(index);
          } else {
            auto sub = t.table(part);
            if (!sub) return std::nullopt;
            t = *sub;
          }
        }
        return t;
      }();
      if (!ref) continue;
      const std::string& key = keys[pick(keys.size())];
      // Names the one top-level key the edit may change: the key itself at the root, otherwise the
      // first part of the path, with `arr#1` cut to `arr`.
      std::string section = where.empty() ? key : where[0].substr(0, where[0].find('#'));
      // Taken after the walk, so a table the walk created is already part of the snapshot.
      toml::table before = doc.values();
      std::string text_before = doc.render();
      std::string op;
      switch (pick(4)) {
        case 0: {
          auto v = value();
          op = "set " + key + " = " + format_value(*v);
          if (ref->set(key, *v)) {
            auto back = ref->get(key);
            ASSERT_TRUE(back) << op << "\n" << doc.render();
            // Values are compared in their formatted form, which works alike for scalars, arrays
            // and tables.
            EXPECT_EQ(format_value(*back), format_value(*v)) << op << "\n" << doc.render();
          }
          break;
        }
        case 1:
          op = "remove " + key;
          if (ref->remove(key)) {
            EXPECT_FALSE(ref->kind(key)) << op << "\n" << doc.render();
          }
          break;
        case 2: {
          op = "push " + key;
          auto kind = ref->kind(key);
          auto r = ref->push(key, toml::value<std::int64_t>(7));
          // A missing key may become a new array and an existing array may grow, though either
          // push may be refused. Pushing to any other kind has to fail.
          if (!kind || *kind == toml::node_type::array) {
            if (r) {
              auto back = ref->get(key);
              ASSERT_TRUE(back && back->is_array()) << op << "\n" << doc.render();
              EXPECT_EQ(format_value(back->as_array()->back()), "7");
            }
          } else {
            EXPECT_FALSE(r) << op;
          }
          break;
        }
        default: {
          const std::string& to = keys[pick(keys.size())];
          op = "rename " + key + " -> " + to;
          auto old = ref->get(key);
          // Renaming a key to itself leaves it in place, so the check that the old name is gone
          // would be wrong there.
          if (ref->rename(key, to) && old && key != to) {
            EXPECT_FALSE(ref->kind(key)) << op;
            auto moved = ref->get(to);
            ASSERT_TRUE(moved) << op << "\n" << doc.render();
            EXPECT_EQ(format_value(*moved), format_value(*old)) << op;
          }
        }
      }
      std::string text = doc.render();
      toml::table after;
      ASSERT_NO_THROW(after = toml::parse(text)) << op << "\nbefore:\n"
                                                 << text_before << "\nafter:\n"
                                                 << text;
      // A re-parse of the new text keeps it byte for byte.
      auto again = Document::parse(text);
      ASSERT_TRUE(again) << op << "\n" << text;
      EXPECT_EQ(again->render(), text);
      for (const auto& [k, v] : before) {
        // Edits at the root are left out, because a rename there touches two top-level keys and
        // `section` holds only one.
        if (k.str() == section || where.empty()) continue;
        const toml::node* now = after.get(k.str());
        ASSERT_NE(now, nullptr) << op << " lost " << k.str();
        EXPECT_EQ(format_value(*now), format_value(v)) << op << " changed " << k.str();
      }
    }
  }
}

}  // namespace
}  // namespace nolvi::kernel::config
