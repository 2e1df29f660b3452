// The relay origin: the canonical form of usable addresses and the reason
// for every unusable one, with the fault logged only for unusable hosts
// and ports.

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/relay_client/client.hpp"

namespace nolvi::features::sync::relay_client {
namespace {

using Reason = RelayAddressProblem;

TEST(RelayOrigin, UsableAddressesGiveTheirCanonicalOrigin) {
  struct Case {
    std::string address;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"HTTPS://Relay.Example.", "https://relay.example:443"},
      {"  HTTPS://Relay.Example.  ", "https://relay.example:443"},
      {"\u2003https://relay.example\u3000", "https://relay.example:443"},
      {"https://user@relay.example/a/b?q=1", "https://relay.example:443"},
      {"http://127.1.2.3", "http://127.1.2.3:80"},
      {"https://_", "https://_:443"},
      {"https://~", "https://~:443"},
      {" \t https://relay.example/sync?x=1#top \u00a0", "https://relay.example:443"},
      {"https://user:pw@relay.example:8443/path", "https://relay.example:8443"},
      {"http://127.0.0.1", "http://127.0.0.1:80"},
      {"http://127.1.2.3:8080", "http://127.1.2.3:8080"},
      {"https://[::1]", "https://[::1]:443"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://[::ffff:127.0.0.9]", "http://[::ffff:127.0.0.9]:80"},
      {"https://[2001:DB8::1]", "https://[2001:db8::1]:443"},
      {"https://relay_1.ex~ample", "https://relay_1.ex~ample:443"},
      {"https://relay.example:", "https://relay.example:443"},
  };
  for (const Case& c : cases) {
    auto origin = relay_origin(c.address);
    // A failed ASSERT leaves the whole test, so the dereference below never meets an error, but
    // later rows then go unchecked.
    ASSERT_TRUE(origin) << c.address << ": " << origin.error().message();
    EXPECT_EQ(*origin, c.origin) << c.address;
  }
}

TEST(RelayOrigin, UnusableAddressesSayWhyAndOnlyHostAndPortFaultsAreLogged) {
  struct Case {
    std::string address;
    Reason reason;
    std::string logged;  // empty: nothing logged
  };
  const std::string not_a_name = "the relay host is not a valid name or address";
  const std::vector<Case> cases = {
      {"", Reason::NotAUrl, ""},
      {"   ", Reason::NotAUrl, ""},
      {"https://relay example", Reason::NotAUrl, ""},
      {"https://relay.example:99999", Reason::NotAUrl, ""},
      {"https://relay.example:44x", Reason::NotAUrl, ""},
      {"https://::1", Reason::NotAUrl, ""},
      {"1http://relay.example", Reason::NotAUrl, ""},
      {"relay.example/path", Reason::NotAUrl, ""},
      {"relay.example", Reason::HttpsRequired, ""},
      {"relay.example:443", Reason::HttpsRequired, ""},
      {"/health", Reason::HttpsRequired, ""},
      {"https://", Reason::HttpsRequired, ""},
      {"https://:443", Reason::HttpsRequired, ""},
      {"ftp://x", Reason::HttpsRequired, ""},
      {"http://localhost", Reason::HttpsRequired, ""},
      {"http://relay.example", Reason::HttpsRequired, ""},
      {"http://128.0.0.1", Reason::HttpsRequired, ""},
      {"https://relay.example:0", Reason::Unusable, "the relay port must not be 0"},
      {"http://127.0.0.1:0", Reason::Unusable, "the relay port must not be 0"},
      {"https://bad!host", Reason::Unusable, not_a_name},
      {"https://a!b", Reason::Unusable, not_a_name},
      {"http://LocalHost:8080", Reason::HttpsRequired, ""},
      {"https://relay..example", Reason::Unusable, not_a_name},
      {"https://.", Reason::Unusable, "the relay address has no host"},
      {"https://[]", Reason::Unusable, not_a_name},
      {"https://[fe80::1%25eth0]", Reason::Unusable, not_a_name},
      {"https://r\u00e9lay.example", Reason::Unusable,
       "the relay host must be written in ASCII (xn-- form)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Made anew for each row, so the events counted below come from this row's call alone.
    log::CaptureLog capture;
    auto origin = relay_origin(c.address);
    ASSERT_FALSE(origin) << *origin;
    EXPECT_EQ(origin.error().kind(), CommandError::Kind::RelayAddressInvalid);
    // The reason travels as a typed field of the error, not in its text. The pointer is checked
    // first because std::get on the next step needs a value to look at.
    const auto* reason = origin.error().field("reason");
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(std::get<Reason>(*reason), c.reason);
    auto events = capture.with_message("the relay address has no usable origin");
    // Rows with NotAUrl or HttpsRequired have no text and must leave this message out of the log.
    // The Unusable rows must log it exactly once, at Info.
    if (c.logged.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, log::Level::Info);
      EXPECT_EQ(events[0].field("error"), c.logged);
    }
  }
  EXPECT_EQ(relay_origin("http://localhost").error().message(),
            "sync error: the relay address must start with https:// (http:// is only for a relay "
            "on this device)");
}

}  // namespace
}  // namespace nolvi::features::sync::relay_client
