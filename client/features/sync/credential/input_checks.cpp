// The account requests' input rules: a new password, a device name, a
// code typed from an e-mail.

#include "client/features/sync/credential/credential.hpp"
#include "text/text.hpp"

namespace nolvi::features::sync::credential {

using sync_protocol::SecretText;

// The minimum counts characters while the maximum counts bytes, so eight two-byte letters such as
// "é" weigh 8 against the first limit and 16 against the second. Nothing is trimmed, so spaces at
// the ends count as part of the password.
Result<void> check_new_password(const SecretText& password) {
  const auto pw = password.view();
  if (text::scalar_count(pw) < kPasswordMinChars) {
    return std::unexpected(CommandError::sync("password must be at least " +
                                              std::to_string(kPasswordMinChars) + " characters"));
  }
  if (pw.size() > kPasswordMaxBytes) {
    return std::unexpected(CommandError::password_too_long(kPasswordMaxBytes));
  }
  return {};
}

// Trims before it measures, so a name of nothing but spaces is refused as empty. The caller has to
// keep the returned copy, since `name` itself still carries its white space.
Result<std::string> check_device_name(std::string_view name) {
  const std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(CommandError::sync("give this device a name"));
  if (text::scalar_count(trimmed) > kDeviceNameMaxChars) {
    return std::unexpected(CommandError::sync("a device name must be at most " +
                                              std::to_string(kDeviceNameMaxChars) + " characters"));
  }
  return std::string(trimmed);
}

// `required` is the message for a code that is blank after trimming.
Result<SecretText> trimmed_code(const SecretText& code, std::string_view required) {
  const std::string_view trimmed = text::trim_white_space(code.view());
  if (trimmed.empty()) return std::unexpected(CommandError::sync(std::string(required)));
  return SecretText(trimmed);
}

}  // namespace nolvi::features::sync::credential
