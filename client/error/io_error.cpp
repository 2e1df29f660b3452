/*
 * Describes input and output failures by a kind, with an optional errno code, message or nested
 * error, and turns them into user text and a diagnostic form. Errno values are mapped to kinds by
 * a switch, and kinds to words by a table indexed with the enum's number. An error built from
 * errno keeps the code and looks up the system's text when shown, unless a context was given,
 * which fixes the message at once. Both text forms choose their source in the same order: message,
 * nested error, code, then the bare kind.
 */
#include "client/error/io_error.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "client/base/debug_quote.hpp"

namespace nolvi {
namespace {

// The two words for one kind: the name goes into the debug form, the description into the text of
// an error that has nothing else to show.
struct KindInfo {
  std::string_view name;
  std::string_view description;
};

// In the order of IoErrorKind.
constexpr std::array<KindInfo, 41> kKinds{{
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"HostUnreachable", "host unreachable"},
    {"NetworkUnreachable", "network unreachable"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"NetworkDown", "network down"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"NotADirectory", "not a directory"},
    {"IsADirectory", "is a directory"},
    {"DirectoryNotEmpty", "directory not empty"},
    {"ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {"FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"},
    {"StaleNetworkFileHandle", "stale network file handle"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"StorageFull", "no storage space"},
    {"NotSeekable", "seek on unseekable file"},
    {"QuotaExceeded", "quota exceeded"},
    {"FileTooLarge", "file too large"},
    {"ResourceBusy", "resource busy"},
    {"ExecutableFileBusy", "executable file busy"},
    {"Deadlock", "deadlock"},
    {"CrossesDevices", "cross-device link or rename"},
    {"TooManyLinks", "too many links"},
    {"InvalidFilename", "invalid filename"},
    {"ArgumentListTooLong", "argument list too long"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"Other", "other error"},
    {"Uncategorized", "uncategorized error"},
}};
// Catches an entry added or dropped on one side only, as the last kind must have number 40 for 41
// entries. It can't notice two entries swapped, so the order has to be kept by hand.
static_assert(kKinds.size() == static_cast<std::size_t>(IoErrorKind::Uncategorized) + 1);

}  // namespace

std::string_view io_error_kind_description(IoErrorKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].description;
}

std::string_view io_error_kind_name(IoErrorKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].name;
}

// Several codes may share a kind, so the mapping can't be reversed; from_errno stores the code
// beside the kind for that reason. Codes not listed become Uncategorized.
IoErrorKind io_error_kind_from_errno(int code) {
  switch (code) {
    case E2BIG: return IoErrorKind::ArgumentListTooLong;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EBUSY: return IoErrorKind::ResourceBusy;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EDEADLK: return IoErrorKind::Deadlock;
    case EDQUOT: return IoErrorKind::QuotaExceeded;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EFBIG: return IoErrorKind::FileTooLarge;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case EINTR: return IoErrorKind::Interrupted;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ELOOP: return IoErrorKind::FilesystemLoop;
    case ENOENT: return IoErrorKind::NotFound;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOSPC: return IoErrorKind::StorageFull;
    case ENOSYS: return IoErrorKind::Unsupported;
    case EMLINK: return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
    case ENETDOWN: return IoErrorKind::NetworkDown;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case ESPIPE: return IoErrorKind::NotSeekable;
    case ESTALE: return IoErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
    case EXDEV: return IoErrorKind::CrossesDevices;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this case covers both, and a separate
    // label would be a duplicate.
    case EAGAIN: return IoErrorKind::WouldBlock;
    default: return IoErrorKind::Uncategorized;
  }
}

std::string os_error_text(int code) {
  // Local to the call, so the text must be copied into a std::string before returning.
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : fmt::format("Unknown error {}", code);
}

// Takes ownership of the nested error, which may be null.
IoError::IoError(IoErrorKind kind, std::unique_ptr<ErrorValue> inner)
    : kind_(kind), inner_(std::move(inner)) {}

// Stores no message, so text() asks the system for it: on Linux code 2 reads "No such file or
// directory (os error 2)".
IoError IoError::from_errno(int code) {
  IoError e(io_error_kind_from_errno(code));
  e.code_ = code;
  return e;
}

IoError IoError::from_errno(int code, std::string_view context) {
  // The message is built now and comes first in text(), so code 2 with the context "open" reads
  // "open: No such file or directory (os error 2)". The code is still stored for comparison.
  IoError e(io_error_kind_from_errno(code),
            fmt::format("{}: {} (os error {})", context, os_error_text(code), code));
  e.code_ = code;
  return e;
}

// The nested error has a single owner, so a copy needs its own clone.
IoError::IoError(const IoError& other)
    : kind_(other.kind_),
      code_(other.code_),
      message_(other.message_),
      inner_(other.inner_ ? other.inner_->clone() : nullptr) {}

IoError& IoError::operator=(const IoError& other) {
  // Copies first and then moves the copy in, so if cloning throws, this object is unchanged. The
  // inner assignment must pick the move form; otherwise it would call this operator again without
  // end.
  if (this != &other) *this = IoError(other);
  return *this;
}

// Defined where ErrorValue is a complete type, which unique_ptr needs in order to delete it.
IoError::~IoError() = default;

std::string IoError::text() const {
  if (message_) return *message_;
  if (inner_) return inner_->text();
  if (code_) return fmt::format("{} (os error {})", os_error_text(*code_), *code_);
  return std::string(io_error_kind_description(kind_));
}

// Doubled braces are fmt's escape for single ones. With a message or nested error the code is not
// shown as a field of its own; an error with neither a code nor these, such as a plain TimedOut,
// gives "Kind(TimedOut)".
std::string IoError::debug() const {
  const std::string_view kind = io_error_kind_name(kind_);
  if (message_) {
    return fmt::format("Custom {{ kind: {}, error: {} }}", kind, base::debug_quote(*message_));
  }
  if (inner_) return fmt::format("Custom {{ kind: {}, error: {} }}", kind, inner_->debug());
  if (code_) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *code_, kind,
                       base::debug_quote(os_error_text(*code_)));
  }
  return fmt::format("Kind({})", kind);
}

bool operator==(const IoError& a, const IoError& b) {
  if (a.kind_ != b.kind_ || a.code_ != b.code_ || a.message_ != b.message_) return false;
  // If either nested error is missing, the two are equal only when both are.
  if (!a.inner_ || !b.inner_) return !a.inner_ && !b.inner_;
  // Nested errors are compared by their debug text, so two that print alike count as equal.
  return a.inner_->debug() == b.inner_->debug();
}

}  // namespace nolvi
