/*
 * Starts the relay binary with a freshly made certificate and sends it the same health request
 * from two clients. One transport is given the test authority and gets an answer; the other has no
 * such authority and must report the relay unreachable. Both share one list of pauses, which shows
 * that neither of them retried.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "build_dirs.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/lib/build_info.hpp"
#include "relay/testing/testing.hpp"

namespace nolvi::features::sync::relay_client {
namespace {

// A file that can't be opened gives an empty string, with no error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Goes through the same attempt loop as real operations, so retries and the protocol check apply.
Result<Answer> probe(RelayClient& c) {
  return run_attempts(
      c, ops::kAuthedGetJson, ProtocolCheck::Full,
      [](const RelayClient& rc) {
        return begin_get(rc, ops::kAuthedGetJson, join_relay_url(rc.relay, "/health"));
      },
      [](RelayClient& rc, Answer& a) { return status_failure(rc, a.status); });
}

TEST(RelayTls, TrustsTheGivenAuthorityOnly) {
  relay::testing::TempFolder keys;
  ASSERT_TRUE(relay::testing::make_test_authority(keys.path()));
  relay::testing::Process relay(NOLVI_BINARY_DIR "/relay/nolvi-relay",
                                {"--cert", (keys.path() / "leaf.pem").string(), "--key",
                                 (keys.path() / "leaf.key").string()});
  ASSERT_TRUE(relay.started());
  const std::string url = "https://127.0.0.1:" + std::to_string(relay.port());

  std::vector<long> pauses;
  auto record = [&](std::chrono::milliseconds ms) { pauses.push_back(ms.count()); };
  // The authority's certificate is passed as PEM text, not as a path.
  RelayClient trusted(url,
                      new_relay_transport(lib::kBuildIdentity, read_file(keys.path() / "ca.pem")));
  trusted.sleep = record;
  auto ok = probe(trusted);
  EXPECT_TRUE(ok) << ok.error().message();

  RelayClient stranger(url, new_relay_transport(lib::kBuildIdentity));
  // Recording instead of sleeping makes a retry visible without slowing the test.
  stranger.sleep = record;
  auto refused = probe(stranger);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CommandError::Kind::RelayUnreachable);
  // A certificate failure is final: no second attempt.
  EXPECT_TRUE(pauses.empty());
}

}  // namespace
}  // namespace nolvi::features::sync::relay_client
