#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/error/command_error_description.hpp"
#include "client/error/command_error_variants.hpp"
#include "client/error/error_enums.hpp"
#include "client/error/io_error.hpp"
#include "client/error/voice_reason_description.hpp"

namespace nolvi {

class CommandError;

// An inner CommandError owned by the outer one (the type contains itself).
// Copying copies the inner error deeply.
class BoxedError {
 public:
  explicit BoxedError(CommandError error);
  BoxedError(const BoxedError& other);
  BoxedError& operator=(const BoxedError& other);
  BoxedError(BoxedError&&) noexcept = default;
  BoxedError& operator=(BoxedError&&) noexcept = default;
  ~BoxedError();

  const CommandError& get() const { return *error_; }
  friend bool operator==(const BoxedError& a, const BoxedError& b);

 private:
  std::unique_ptr<CommandError> error_;
};

// The one error value that every command and kernel service fails with. Each
// variant names one failure the user can meet and carries what its sentence
// needs; the table of variants is NOLVI_COMMAND_ERROR_VARIANTS.
class CommandError {
 public:
  enum class Kind : std::uint8_t {
#define NOLVI_X(Name, ...) Name,
    NOLVI_COMMAND_ERROR_VARIANTS(NOLVI_X)
#undef NOLVI_X
  };
  static constexpr std::size_t variant_count = 144;

  // One payload field. The alternatives cover every payload type.
  using Field = std::variant<std::string, std::optional<std::string>, std::uint64_t, bool, IoError,
                             WireSkew, VoiceReasonSpec, BoxedError, HistoryStore, TransferAction,
                             ReservedFolder, RelayAddressProblem, ReopenStaleReason,
                             std::optional<VaultId>, std::optional<RootId>>;

  // One factory per variant, named after it; fields in declaration order.
#define NOLVI_X(Name, factory, params, args, names, sentence, fill) \
  static CommandError factory params;
  NOLVI_COMMAND_ERROR_VARIANTS(NOLVI_X)
#undef NOLVI_X

  Kind kind() const { return kind_; }
  // The variant's own name ("RelayMoveInResetWindow").
  std::string_view variant_name() const { return variant_name_of(kind_); }
  static std::string_view variant_name_of(Kind kind);
  // The kind name the front end sees: a Traced error gives that of its
  // source, an Io error of kind not found gives "NotFound", and the three
  // variants that report another variant's kind give that one.
  std::string_view kind_name() const;

  // The user sentence (the error's display text).
  std::string message() const;
  // The inner error of StartOverIncomplete and Traced; null for others.
  const CommandError* source() const;
  // The io error of Io and Trash; null for others.
  const IoError* io_error() const;
  // Whether this is an io error of `kind`.
  bool is_io(IoErrorKind kind) const;
  // The payload fields in declaration order.
  const std::vector<Field>& fields() const { return fields_; }
  // The field called `name` (the payload names of the variant table), or
  // null. A single unnamed value is called "".
  const Field* field(std::string_view name) const;
  // The text of a variant that carries one text (Config, Sync, ...), or of
  // a field named `name`; null when there is none.
  const std::string* text(std::string_view name = "") const;

  // The serialisable description of this error.
  CommandErrorSpec spec() const;
  // The text that fills a description's `detail`: the io error's text, the
  // variant's own text for the plain text variants, else the sentence.
  std::string detail() const;
  // The error reply as a JSON value: kind, message, trace_id, failure, spec
  // (members sorted by key at every depth).
  nlohmann::json to_json_value() const;

  // Diagnostic form: Config("x"), ExportOverBudget { size_mib: 1, limit_mib: 2 }.
  std::string debug() const;

  friend bool operator==(const CommandError& a, const CommandError& b);

 private:
  CommandError(Kind kind, std::vector<Field> fields) : kind_(kind), fields_(std::move(fields)) {}

  Kind kind_;
  std::vector<Field> fields_;
};

template <class T>
using Result = std::expected<T, CommandError>;

// Marks an error as damage found in a store: placed inside an io error of
// kind other, carried as CommandError::Io. Code that walks the chain of
// causes finds the mark by its type.
class StoreDamage final : public ErrorValue {
 public:
  explicit StoreDamage(CommandError error) : error_(std::move(error)) {}
  const CommandError& error() const { return error_; }
  std::string text() const override { return error_.message(); }
  std::string debug() const override;
  std::unique_ptr<ErrorValue> clone() const override;
  const CommandError* cause() const override { return &error_; }

  // An Io error of kind other holding StoreDamage(error).
  static CommandError mark(CommandError error);
  // The damage mark in the chain of causes of `error`, or null.
  static const StoreDamage* find(const CommandError& error);

 private:
  CommandError error_;
};

// A store's recorded migration history could not be read.
class UnreadableHistory final : public ErrorValue {
 public:
  explicit UnreadableHistory(std::string store) : store_(std::move(store)) {}
  const std::string& store() const { return store_; }
  std::string text() const override;
  std::string debug() const override;
  std::unique_ptr<ErrorValue> clone() const override;

 private:
  std::string store_;
};

}  // namespace nolvi
