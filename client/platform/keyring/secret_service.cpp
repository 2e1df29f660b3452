// The keyring over the desktop's Secret Service, through libsecret. Every
// entry is one stored password item whose attributes name the service and
// the entry; the item's secret is the entry's text.

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "client/platform/keyring/keyring.hpp"

namespace nolvi::platform::keyring {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema built{};
    built.name = "dev.nolvi.Keyring";
    built.flags = SECRET_SCHEMA_NONE;
    built.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[1] = {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return &s;
}

// The GError as an Io error, and the GError released.
CommandError failure(GError* error, std::string_view doing) {
  std::string text = "the keyring could not " + std::string(doing);
  if (error != nullptr) {
    text += ": ";
    text += error->message != nullptr ? error->message : "unknown failure";
    g_error_free(error);
  }
  return CommandError::io(IoError(IoErrorKind::Other, std::move(text)));
}

// Whether a session bus can be reached without starting one: glib would
// otherwise try to launch a bus through X11, which a headless process has
// no business doing.
bool session_bus_named() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  const std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class SecretServiceKeyring final : public Keyring {
 public:
  explicit SecretServiceKeyring(std::string service) : service_(std::move(service)) {}

  Result<std::optional<secret::SecretBytes>> get(std::string_view entry) override {
    const std::string name(entry);
    GError* error = nullptr;
    SecretValue* found = secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "service", service_.c_str(), "entry", name.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(failure(error, "read an entry"));
    if (found == nullptr) return std::optional<secret::SecretBytes>();
    // The value's bytes exactly: an entry may hold binary keys with zero
    // bytes in them.
    gsize len = 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(found, &len));
    std::vector<std::uint8_t> bytes(data, data + len);
    // libsecret keeps the value in its own secure memory, cleared on release.
    secret_value_unref(found);
    return std::optional<secret::SecretBytes>(secret::SecretBytes(std::move(bytes)));
  }

  Result<void> set(std::string_view entry, std::string_view text) override {
    const std::string name(entry);
    // Stored as bytes with their length, so binary values (cached keys)
    // survive; text that reads as UTF-8 is labelled as text for the
    // desktop's keyring viewers. libsecret copies the bytes into its own
    // secure memory.
    const bool is_text = std::memchr(text.data(), 0, text.size()) == nullptr &&
                         g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
    SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()),
                                          is_text ? "text/plain" : "application/octet-stream");
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, ("Nolvi " + service_).c_str(), value, nullptr, &error,
        "service", service_.c_str(), "entry", name.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr || !stored) return std::unexpected(failure(error, "write an entry"));
    return {};
  }

  Result<void> remove(std::string_view entry) override {
    const std::string name(entry);
    GError* error = nullptr;
    // False without an error means there was nothing to remove.
    (void)secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                     "entry", name.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(failure(error, "delete an entry"));
    return {};
  }

 private:
  std::string service_;
};

}  // namespace

std::shared_ptr<Keyring> secret_service(std::string service) {
  if (!session_bus_named()) return nullptr;
  // A lookup that answers, even with nothing, proves a service is there;
  // without one the bus answers that no one provides the name.
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(),
                                             "entry", "", nullptr);
  if (found != nullptr) secret_password_free(found);
  if (error != nullptr) {
    g_error_free(error);
    return nullptr;
  }
  return std::make_shared<SecretServiceKeyring>(std::move(service));
}

}  // namespace nolvi::platform::keyring
