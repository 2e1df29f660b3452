/*
 * Builds error values from one variant table and turns them into a user sentence, a diagnostic
 * text and a serialisable description. The table expands twice here: into a constant row per kind,
 * and into the factories, which pack their arguments into the field vector in order. Lookups by
 * name and the diagnostic text then pair that vector with the row by index. The kind name, detail
 * and description look through Traced wrappers first, while the sentence and the diagnostic text
 * take the error as it stands. Store damage travels as a typed value inside an io error and is
 * found again by its type.
 */
#include "client/error/command_error.hpp"

#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "client/base/debug_quote.hpp"
#include "client/error/debug_value.hpp"
#include "text/hex.hpp"

namespace nolvi {
namespace {

struct VariantRow {
  std::string_view name;
  std::array<std::string_view, 3> fields;
  std::size_t count;
  std::string_view sentence;
  // One digit per "{}" of the sentence, naming the payload field that goes there: "10" puts field
  // 1 first and field 0 second. Indexes above 9 cannot be written.
  std::string_view fill;
};

// Runs at compile time for kRows, so a fourth field name, which would overrun the array of three,
// stops the build.
constexpr VariantRow make_row(std::string_view name, std::initializer_list<std::string_view> fields,
                              std::string_view sentence, std::string_view fill) {
  VariantRow row{name, {}, fields.size(), sentence, fill};
  std::size_t i = 0;
  for (auto f : fields) row.fields[i++] = f;
  return row;
}

// Strips the parentheses around a table entry's name list, so that it can stand inside braces as
// an initializer list.
#define NOLVI_ID(...) __VA_ARGS__
#define NOLVI_X(Name, factory, params, args, names, sentence, fill) \
  make_row(#Name, {NOLVI_ID names}, sentence, fill),
// Indexed by Kind: the enum and these rows expand the same table, so their order agrees. More rows
// than variant_count fail to compile, but fewer would leave empty rows at the end, so the count
// must follow the table.
constexpr std::array<VariantRow, CommandError::variant_count> kRows{
    {NOLVI_COMMAND_ERROR_VARIANTS(NOLVI_X)}};
#undef NOLVI_X

const VariantRow& row(CommandError::Kind kind) { return kRows[static_cast<std::size_t>(kind)]; }

template <class T>
CommandError::Field to_field(T&& value) {
  using V = std::decay_t<T>;
  // The variant cannot contain the class that holds it, so an inner error goes into a box. Other
  // types name their alternative exactly, which rules out a silent conversion, say between bool
  // and an integer.
  if constexpr (std::is_same_v<V, CommandError>) {
    return CommandError::Field(std::in_place_type<BoxedError>, std::move(value));
  } else {
    return CommandError::Field(std::in_place_type<V>, std::move(value));
  }
}

// Moves the values out of the caller's variables. The comma fold runs left to right, so the fields
// keep the order of the arguments.
template <class... A>
std::vector<CommandError::Field> pack(A&... values) {
  std::vector<CommandError::Field> fields;
  fields.reserve(sizeof...(values));
  (fields.push_back(to_field(std::move(values))), ...);
  return fields;
}

// The text a field puts into a sentence.
std::string sentence_text(const CommandError::Field& field) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, IoError>) {
          return v.text();
        } else if constexpr (std::is_same_v<T, VoiceReasonSpec>) {
          return v.sentence();
        } else if constexpr (std::is_same_v<T, BoxedError>) {
          // Recurses into the inner error, whose whole sentence becomes part of the outer one.
          return v.get().message();
        } else if constexpr (std::is_same_v<T, HistoryStore> || std::is_same_v<T, TransferAction> ||
                             std::is_same_v<T, ReservedFolder> ||
                             std::is_same_v<T, RelayAddressProblem> ||
                             std::is_same_v<T, ReopenStaleReason>) {
          return std::string(enum_sentence_word(v));
        } else {
          // No sentence shows the other payload types.
          return std::string();
        }
      },
      field);
}

template <class Id>
std::string debug_id(std::string_view type, const std::optional<Id>& id) {
  if (!id) return "None";
  return fmt::format("Some({}([{}]))", type, fmt::join(id->bytes, ", "));
}

std::string debug_field(const CommandError::Field& field) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, IoError>) {
          return v.debug();
        } else if constexpr (std::is_same_v<T, BoxedError>) {
          return v.get().debug();
        } else if constexpr (std::is_same_v<T, WireSkew>) {
          return fmt::format("WireSkew {{ relay: {}, app: {}, behind: {} }}",
                             v.relay ? fmt::format("Some({})", *v.relay) : std::string("None"),
                             v.app, enum_name(v.behind));
        } else if constexpr (std::is_same_v<T, std::optional<VaultId>>) {
          return debug_id("VaultId", v);
        } else if constexpr (std::is_same_v<T, std::optional<RootId>>) {
          return debug_id("RootId", v);
        } else {
          return debug_value(v);
        }
      },
      field);
}

// Ends at the first error that is not Traced; each wrapper owns its source, so the chain cannot
// loop. The result is a reference into `error` and lives no longer than it.
const CommandError& untraced(const CommandError& error) {
  const CommandError* e = &error;
  while (e->kind() == CommandError::Kind::Traced) e = e->source();
  return *e;
}

}  // namespace

// The argument list keeps its parentheses and so completes the call to pack. Its order must match
// the variant's field names, because field() and debug() pair the two by index.
#define NOLVI_X(Name, factory, params, args, names, sentence, fill) \
  CommandError CommandError::factory params { return CommandError(Kind::Name, pack args); }
NOLVI_COMMAND_ERROR_VARIANTS(NOLVI_X)
#undef NOLVI_X

BoxedError::BoxedError(CommandError error)
    : error_(std::make_unique<CommandError>(std::move(error))) {}
// Copies the inner error itself, so two boxes never share one. A moved-from box holds nothing and
// must not be copied, compared or read.
BoxedError::BoxedError(const BoxedError& other)
    : error_(std::make_unique<CommandError>(*other.error_)) {}
BoxedError& BoxedError::operator=(const BoxedError& other) {
  // The new copy is made before the old error is released, so a failed allocation leaves this box
  // as it was.
  if (this != &other) error_ = std::make_unique<CommandError>(*other.error_);
  return *this;
}
// Defined outside the class because CommandError is still incomplete where the box is declared,
// and unique_ptr needs the full type to delete it.
BoxedError::~BoxedError() = default;
bool operator==(const BoxedError& a, const BoxedError& b) { return a.get() == b.get(); }

std::string_view CommandError::variant_name_of(Kind kind) { return row(kind).name; }

std::string_view CommandError::kind_name() const {
  const CommandError& e = untraced(*this);
  // spec() picks its kinds by the same cases, so a change here needs its counterpart there for the
  // two to keep agreeing.
  switch (e.kind_) {
    case Kind::Io: return e.io_error()->kind() == IoErrorKind::NotFound ? "NotFound" : "Io";
    case Kind::RelayMovePasswordRejected:
    case Kind::PasswordChangeCurrentRejected: return "MasterPasswordRejected";
    case Kind::RelayMoveInResetWindow: return "ResetWindowActive";
    default: return e.variant_name();
  }
}

std::string CommandError::message() const {
  const VariantRow& r = row(kind_);
  if (kind_ == Kind::VaultAdoptable) {
    const auto& vault = std::get<std::optional<std::string>>(fields_[0]);
    const auto& last_seen = std::get<std::optional<std::string>>(fields_[1]);
    // The vault is named only when both its name and the last place are known; with either one
    // absent the general wording stands in.
    const std::string opening =
        vault && last_seen
            ? fmt::format("this folder is the vault \u201c{}\u201d, which Nolvi last saw at {}",
                          *vault, *last_seen)
            : std::string("this folder is a vault that was closed on this device");
    // This sentence takes the computed opening and field 2 directly and ignores the row's fill
    // digits.
    return fmt::format(fmt::runtime(r.sentence), opening, std::get<std::string>(fields_[2]));
  }
  if (kind_ == Kind::AccountSuspended) {
    const auto& sentence = std::get<std::optional<std::string>>(fields_[0]);
    return sentence ? fmt::format("{}: {}", r.sentence, *sentence) : std::string(r.sentence);
  }
  std::string out;
  std::size_t next = 0;
  std::string_view rest = r.sentence;
  // Only the row's sentence is searched, never the inserted text, so a value that itself contains
  // "{}" is copied as it is. A fill string that is too short, or a digit beyond the payload,
  // throws std::out_of_range.
  for (auto at = rest.find("{}"); at != std::string_view::npos; at = rest.find("{}")) {
    out += rest.substr(0, at);
    out += sentence_text(fields_.at(static_cast<std::size_t>(r.fill.at(next++) - '0')));
    rest.remove_prefix(at + 2);
  }
  out += rest;
  return out;
}

const CommandError* CommandError::source() const {
  // The position of the box differs: field 0 for StartOverIncomplete, field 1 for Traced. The
  // pointer refers into this error's own payload.
  switch (kind_) {
    case Kind::StartOverIncomplete: return &std::get<BoxedError>(fields_[0]).get();
    case Kind::Traced: return &std::get<BoxedError>(fields_[1]).get();
    default: return nullptr;
  }
}

const IoError* CommandError::io_error() const {
  if (kind_ != Kind::Io && kind_ != Kind::Trash) return nullptr;
  return &std::get<IoError>(fields_[0]);
}

// Answers for this error alone: Trash counts as well as Io, but a Traced wrapper gives false
// whatever its source is.
bool CommandError::is_io(IoErrorKind kind) const {
  const IoError* io = io_error();
  return io != nullptr && io->kind() == kind;
}

const CommandError::Field* CommandError::field(std::string_view name) const {
  const VariantRow& r = row(kind_);
  // The bound matters because unused name slots are empty: without it, asking for "" could match a
  // slot that has no payload field behind it.
  for (std::size_t i = 0; i < r.count; ++i) {
    if (r.fields[i] == name) return &fields_[i];
  }
  return nullptr;
}

const std::string* CommandError::text(std::string_view name) const {
  const Field* f = field(name);
  // A field of another type, an optional string included, gives null just as a missing one does.
  return f != nullptr ? std::get_if<std::string>(f) : nullptr;
}

std::string CommandError::debug() const {
  const VariantRow& r = row(kind_);
  if (r.count == 0) return std::string(r.name);
  // One unnamed value prints in tuple form; named fields print in braces, which are doubled below
  // because fmt reads a single one as a placeholder.
  if (r.count == 1 && r.fields[0].empty()) {
    return fmt::format("{}({})", r.name, debug_field(fields_[0]));
  }
  std::string out = fmt::format("{} {{ ", r.name);
  for (std::size_t i = 0; i < r.count; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}: {}", r.fields[i], debug_field(fields_[i]));
  }
  out += " }";
  return out;
}

// A Traced error does not equal its source, since the kinds differ; boxed errors compare by
// content.
bool operator==(const CommandError& a, const CommandError& b) {
  return a.kind_ == b.kind_ && a.fields_ == b.fields_;
}

std::string StoreDamage::debug() const { return fmt::format("StoreDamage({})", error_.debug()); }

std::unique_ptr<ErrorValue> StoreDamage::clone() const {
  return std::make_unique<StoreDamage>(error_);
}

// The mark sits directly inside the io error, which is where find() looks for it.
CommandError StoreDamage::mark(CommandError error) {
  return CommandError::io(
      IoError(IoErrorKind::Other, std::make_unique<StoreDamage>(std::move(error))));
}

const StoreDamage* StoreDamage::find(const CommandError& error) {
  // Starting at the error itself, the walk follows source(), so a mark under Traced or
  // StartOverIncomplete is reached. The first error that carries an io error decides the result.
  for (const CommandError* e = &error; e != nullptr; e = e->source()) {
    const IoError* io = e->io_error();
    if (io == nullptr) continue;
    for (const ErrorValue* link = io->inner(); link != nullptr;) {
      if (const auto* damage = dynamic_cast<const StoreDamage*>(link)) return damage;
      break;
    }
    return nullptr;
  }
  return nullptr;
}

std::string UnreadableHistory::text() const {
  return fmt::format("{}'s recorded migration history cannot be read", store_);
}

std::string UnreadableHistory::debug() const {
  return fmt::format("UnreadableHistory {{ store: {} }}", base::debug_quote(store_));
}

std::unique_ptr<ErrorValue> UnreadableHistory::clone() const {
  return std::make_unique<UnreadableHistory>(store_);
}

}  // namespace nolvi

namespace nolvi {
namespace {

using SpecKind = CommandErrorSpec::Kind;
using SpecValue = CommandErrorSpec::Value;

SpecValue spec_text(std::string text) {
  return SpecValue(std::in_place_type<std::string>, std::move(text));
}

template <class Id>
SpecValue spec_hex(const std::optional<Id>& id) {
  // An absent id stays an empty optional, so it remains distinct from any text.
  if (!id) return SpecValue(std::in_place_type<std::optional<std::string>>);
  return SpecValue(std::in_place_type<std::optional<std::string>>,
                   nolvi::text::hex_lower(id->bytes));
}

// The description field copied from an error field of the same name.
SpecValue copy_field(const CommandError::Field& field) {
  return std::visit(
      [](const auto& v) -> SpecValue {
        using T = std::decay_t<decltype(v)>;
        // Tested at compile time for each payload type. One that the description lacks passes
        // without complaint as empty text, so a variant holding such a field needs its own case in
        // spec().
        if constexpr (std::is_constructible_v<SpecValue, std::in_place_type_t<T>, const T&>) {
          return SpecValue(std::in_place_type<T>, v);
        } else {
          // No description field has this payload type.
          return SpecValue(std::in_place_type<std::string>);
        }
      },
      field);
}

SpecKind same_kind(CommandError::Kind kind) {
  // The lookup result is dereferenced unchecked: `kind` must have a description kind of the same
  // name.
  return *CommandErrorSpec::kind_named(CommandError::variant_name_of(kind));
}

}  // namespace

std::string CommandError::detail() const {
  const CommandError& d = untraced(*this);
  switch (d.kind_) {
    case Kind::Io:
    case Kind::Trash: return d.io_error()->text();
    case Kind::Config:
    case Kind::InvalidPath:
    case Kind::Vault:
    case Kind::Editor:
    case Kind::Sync:
    case Kind::Clipboard:
    case Kind::ShareSheet:
    case Kind::Clipper:
    // Each kind listed above must hold a plain string as its first field; std::get throws
    // std::bad_variant_access for any other type.
    case Kind::CaptureFailed: return std::get<std::string>(d.fields_[0]);
    default: return d.message();
  }
}

CommandErrorSpec CommandError::spec() const {
  const CommandError& e = untraced(*this);
  // The name must exist in this variant's row, as a missing one would dereference null.
  const auto field = [&e](std::string_view name) -> const Field& { return *e.field(name); };
  // Values are positional: a case written out by hand must list them in the order of fields_of(),
  // which the default case follows by itself.
  switch (e.kind_) {
    case Kind::Io:
      return {e.io_error()->kind() == IoErrorKind::NotFound ? SpecKind::NotFound : SpecKind::Io,
              {spec_text(e.detail())}};
    case Kind::StartOverIncomplete:
      // Uses the inner error's detail rather than its sentence, so an inner Io contributes just
      // its io text.
      return {SpecKind::StartOverIncomplete, {spec_text(e.source()->detail())}};
    case Kind::MasterPasswordRejected:
      // Three variants share this description kind, and the action tells them apart.
      return {SpecKind::MasterPasswordRejected, {AccountAction::Delete}};
    case Kind::RelayMovePasswordRejected:
      return {SpecKind::MasterPasswordRejected, {AccountAction::Move}};
    case Kind::PasswordChangeCurrentRejected:
      return {SpecKind::MasterPasswordRejected, {AccountAction::ChangePassword}};
    case Kind::ResetWindowActive: return {SpecKind::ResetWindowActive, {AccountAction::Delete}};
    case Kind::RelayMoveInResetWindow: return {SpecKind::ResetWindowActive, {AccountAction::Move}};
    case Kind::VersionMismatch:
      // Carries only which side is behind; the version numbers stay in the error.
      return {SpecKind::VersionMismatch, {std::get<WireSkew>(field("skew")).behind}};
    case Kind::AccountSuspended:
      return {SpecKind::AccountSuspended, {copy_field(field("sentence"))}};
    case Kind::ExportStoreUnchecked:
      return {SpecKind::ExportStoreUnchecked,
              {copy_field(field("store")), copy_field(field("failure"))}};
    case Kind::ImportStoreUnchecked:
      return {SpecKind::ImportStoreUnchecked,
              {copy_field(field("failure")), copy_field(field("folder"))}};
    case Kind::PasswordChangeVaultUnchecked:
    case Kind::PasswordChangeVaultUnreadable:
      return {same_kind(e.kind_), {copy_field(field("vault")), copy_field(field("failure"))}};
    case Kind::ImageTooLarge:
      // Bytes become whole mebibytes, rounded down: 26214400 gives 25, and anything below 1048576
      // gives 0.
      return {SpecKind::ImageTooLarge, {std::get<std::uint64_t>(field("max_bytes")) / 1048576}};
    case Kind::RootMismatch:
      return {
          SpecKind::RootMismatch,
          {spec_hex(std::get<std::optional<VaultId>>(field("current"))), copy_field(field("epoch")),
           spec_hex(std::get<std::optional<RootId>>(field("successor")))}};
    case Kind::TranscriptionFailed:
      return {SpecKind::TranscriptionFailed, {copy_field(e.fields_[0])}};
    default: {
      // The description has the variant's name; `detail` takes the detail
      // text, the other fields copy the like-named fields of the error. A
      // kind without fields carries nothing over.
      const SpecKind kind = same_kind(e.kind_);
      std::vector<SpecValue> values;
      for (const auto& desc : CommandErrorSpec::fields_of(kind)) {
        values.push_back(desc.name == "detail" ? spec_text(e.detail())
                                               : copy_field(field(desc.name)));
      }
      return {kind, std::move(values)};
    }
  }
}

}  // namespace nolvi
