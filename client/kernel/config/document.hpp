#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

// The configuration file held as text that can be edited in place.
//
// `Document` keeps every byte of the TOML text it was parsed from: comments,
// blank lines, key order, spacing and the written form of each value. An edit
// rewrites only the lines (or, inside inline tables and arrays, the items)
// that it changes; `render()` of an unedited document gives back the input.
// toml++ checks the text and gives positions; the layout is ours.
//
// Edits go through `TableRef`, a handle naming one table by its path from the
// root. A handle holds no pointer into the text, so it stays usable across
// edits. Values are read as toml++ trees, taken from the current text.
namespace nolvi::kernel::config {

// One step of a table path: a key, and for an element of an array of tables
// (`[[vaults]]`), which element.
struct PathSegment {
  std::string key;
  std::optional<std::size_t> index;
  friend bool operator==(const PathSegment&, const PathSegment&) = default;
};
using TablePath = std::vector<PathSegment>;

// The text could not be read as TOML.
struct ParseError {
  std::size_t line = 0;    // counted from 1
  std::size_t column = 0;  // counted from 1, in characters
  std::string description;
  // "TOML parse error at line {}, column {}", the offending line with a
  // marker under the position, then the description.
  std::string message;
};

// Builds the message of a problem at a position of `text`, in the form of a
// parse failure: the first line, the marked source line, the description.
std::string describe_at(std::string_view text, std::size_t line, std::size_t column,
                        std::string_view description);

// Why an edit was refused. Nothing was changed when an edit fails.
struct EditError {
  enum class Kind : std::uint8_t {
    NotATable,    // `path` holds a value of another kind where a table is needed
    NotAnArray,   // `path` holds a value that is not an array
    Missing,      // `path` does not exist
    Exists,       // `path` already exists (rename and move targets)
    Unsupported,  // the text's form can't take this edit (an array of tables written inline)
  };
  Kind kind;
  std::string path;  // dotted form, for messages
};

template <class T = void>
using EditResult = std::expected<T, EditError>;

namespace detail {
struct Cst;
}

class Document;
class ArrayOfTables;

class TableRef {
 public:
  const TablePath& path() const { return path_; }

  // Reading, from the current text.
  // The kind of value under `key`, none when absent.
  std::optional<toml::node_type> kind(std::string_view key) const;
  // A copy of the value under `key`, null when absent.
  std::unique_ptr<toml::node> get(std::string_view key) const;
  // The whole table; an empty table when it does not exist.
  toml::table value() const;
  bool exists() const;
  // True when `key` is written as one `key = value` line (an inline array
  // or table), false when it is absent or written as `[key]` / `[[key]]`
  // sections.
  bool written_inline(std::string_view key) const;

  // Editing.
  // Sets `key` to `value`. An existing value is replaced where it is written
  // (its key, spacing and comment stay); a new key is added after the last key
  // of the table. A table value is written inline.
  EditResult<> set(std::string_view key, const toml::node& value);
  EditResult<> set(std::string_view key, std::string_view value);
  EditResult<> set(std::string_view key, const char* value) {
    return set(key, std::string_view(value));
  }
  EditResult<> set(std::string_view key, std::int64_t value);
  EditResult<> set(std::string_view key, int value) { return set(key, std::int64_t{value}); }
  EditResult<> set(std::string_view key, double value);
  EditResult<> set(std::string_view key, bool value);
  // Removes `key` (a value, or a sub-table with all its sections). A line
  // goes together with the comment lines right above it; the comment lines
  // that end a removed section stand above the next table and stay.
  // Removing an absent key succeeds.
  EditResult<> remove(std::string_view key);
  // Appends `value` to the array under `key`, keeping the array's layout;
  // creates a one-element array when the key is absent.
  EditResult<> push(std::string_view key, const toml::node& value);
  // Makes this table hold exactly `value`: keys that are gone are removed,
  // new ones added, changed ones rewritten; everything that keeps its value
  // keeps its text. Sub-tables are merged the same way.
  EditResult<> assign(const toml::table& value);
  // Gives `from` the name `to` in place: its value, its comments and its
  // position stay. Works for values and for sub-tables.
  EditResult<> rename(std::string_view from, std::string_view to);
  // Moves `key` with its comment lines into `dest` under `new_key`.
  EditResult<> move(std::string_view key, const TableRef& dest, std::string_view new_key);

  // The sub-table under `key`; refused when the key holds another kind of
  // value. An absent table is created by its first write.
  EditResult<TableRef> table(std::string_view key) const;
  // The array of tables under `key` (`[[key]]` sections).
  EditResult<ArrayOfTables> array_of_tables(std::string_view key) const;
  // Writes the table's header now, even while it has no keys.
  EditResult<> ensure();

 private:
  friend class Document;
  friend class ArrayOfTables;
  TableRef(Document* doc, TablePath path) : doc_(doc), path_(std::move(path)) {}
  Document* doc_;
  TablePath path_;
};

class ArrayOfTables {
 public:
  std::size_t size() const;
  TableRef at(std::size_t index) const;
  // Adds an element after the last one (as a `[[key]]` section).
  EditResult<TableRef> push_back();
  // Removes element `index` with all its sections, keeping the comment
  // lines that stand above the next table.
  EditResult<> erase(std::size_t index);

 private:
  friend class TableRef;
  ArrayOfTables(Document* doc, TablePath path) : doc_(doc), path_(std::move(path)) {}
  Document* doc_;
  TablePath path_;  // the array's own path; the last segment has no index
};

class Document {
 public:
  Document();  // empty text
  ~Document();
  Document(const Document& other);
  Document& operator=(const Document& other);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  static std::expected<Document, ParseError> parse(std::string_view text);

  // The current text.
  std::string render() const;
  // The whole document as a value tree (source positions refer to `render()`).
  toml::table values() const;

  TableRef root() { return TableRef(this, {}); }
  EditResult<TableRef> table(std::string_view key) { return root().table(key); }

 private:
  friend class TableRef;
  friend class ArrayOfTables;
  std::unique_ptr<detail::Cst> cst_;
};

// Writes `value` in TOML's default form: basic strings, decimal numbers,
// arrays as `[a, b]`, tables as `{ k = v }`.
std::string format_value(const toml::node& value);
// A key as written: bare when it can be, else a basic string.
std::string format_key(std::string_view key);

}  // namespace nolvi::kernel::config
