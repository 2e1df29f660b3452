#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nolvi {

class CommandError;

// The standard kinds of input/output failure.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

// "entity not found", "other error", ...
std::string_view io_error_kind_description(IoErrorKind kind);
// The kind's name in the diagnostic form ("NotFound").
std::string_view io_error_kind_name(IoErrorKind kind);
// The kind an errno value stands for; Uncategorized when none fits.
IoErrorKind io_error_kind_from_errno(int code);

// An error value that can stand inside an io error, so that a chain of
// causes can carry errors of the program's own types (see StoreDamage).
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string text() const = 0;
  virtual std::string debug() const = 0;
  virtual std::unique_ptr<ErrorValue> clone() const = 0;
  // The error this one wraps, for values that mark another error (see
  // StoreDamage); null for the rest.
  virtual const CommandError* cause() const { return nullptr; }
};

// An operating-system or library input/output error: a kind, and an OS
// error code, a fixed message, or an inner error value.
class IoError {
 public:
  explicit IoError(IoErrorKind kind) : kind_(kind) {}
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  IoError(IoErrorKind kind, std::unique_ptr<ErrorValue> inner);

  // The error of an OS code (errno), its kind derived from the code.
  static IoError from_errno(int code);
  // The same, with what was being done in front of the system's text:
  // "{context}: {system text} (os error {code})". The code stays readable.
  static IoError from_errno(int code, std::string_view context);

  IoError(const IoError& other);
  IoError& operator=(const IoError& other);
  IoError(IoError&&) noexcept = default;
  IoError& operator=(IoError&&) noexcept = default;
  ~IoError();

  IoErrorKind kind() const { return kind_; }
  std::optional<int> raw_os_error() const { return code_; }
  // The fixed message, when the error was made with one.
  const std::optional<std::string>& message() const { return message_; }
  // The inner error value, when the error holds one.
  const ErrorValue* inner() const { return inner_.get(); }

  // "{system text} (os error {code})", the kind's description, the fixed
  // message, or the inner value's text.
  std::string text() const;
  // Diagnostic form: Os { code: 2, kind: NotFound, message: "..." },
  // Kind(NotFound), Custom { kind: Other, error: "..." }.
  std::string debug() const;

  // Equal kind, code and message, and inner values with the same diagnostic form.
  friend bool operator==(const IoError& a, const IoError& b);

 private:
  IoErrorKind kind_;
  std::optional<int> code_;
  std::optional<std::string> message_;
  std::unique_ptr<ErrorValue> inner_;
};

// The system's message text for an errno value.
std::string os_error_text(int code);

}  // namespace nolvi
