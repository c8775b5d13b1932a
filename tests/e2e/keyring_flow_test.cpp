// One gateway's session through its whole life in the OS secure store, through the binary:
// sign-in, token, renewal, logout, against the run's private gnome-keyring.
#include <gtest/gtest.h>

#include <string>

#include "lib/json/json.hpp"
#include "lib/store/session.hpp"
#include "support/enroll_support.hpp"
#include "support/fake_gateway.hpp"
#include "support/keyring.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

TEST(KeyringFlowEndToEnd, SignInTokenRenewalAndLogoutKeepOneItem) {
  auto bus = test::test_bus_address();
  if (!bus) GTEST_SKIP() << "no private Secret Service for this run (make test starts one)";
  test::FakeGateway gateway;
  test::TempDir dir;
  const std::string home = dir / "velmora";
  const std::string service = test::keyring_service(home);
  // Unset storage mode: the secure store, with the file only as a fallback.
  auto options = test::run_options(dir.path(), {{"VELMORA_HOME", home}}, /*with_bus=*/true);

  auto login = test::run_velmora({"login", gateway.origin(), "--no-browser"}, options);
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_NE(login.err.find("Signed in to " + gateway.origin() + " as user@example.com\n"), std::string::npos);
  EXPECT_EQ(login.err.find("warning:"), std::string::npos) << login.err;

  // The file only records where the session is; the tokens are in the item.
  const std::string file = test::read_file(home + "/credentials.json");
  EXPECT_EQ(file, test::credentials_text(gateway.origin(), Json{{gateway.origin(), test::slot_in_keyring()}}));
  const std::string first_jwt = gateway.default_tokens()["access_token"].get<std::string>();
  EXPECT_EQ(file.find(first_jwt), std::string::npos);
  EXPECT_EQ(file.find("refresh-token-1"), std::string::npos);
  auto items = test::items_of_service(*bus, service);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "keyring:" + gateway.origin() + "@" + service);

  auto token = test::run_velmora({"token"}, options);
  EXPECT_EQ(token.status, 0) << token.err;
  EXPECT_EQ(token.out, first_jwt + "\n");

  // Due: ten minutes left of an hour. The renewal replaces the item's secret, keeping the old
  // refresh token when the answer carries none.
  const uint64_t now = test::unix_now();
  ASSERT_TRUE(test::keyring_store(
      service, gateway.origin(),
      write_compact(test::session_record(first_jwt, "refresh-token-1", gateway.url("/token"), now - 3000, now + 600))));
  gateway.answer("/token", test::json_answer(Json{{"access_token", "renewed.jwt.token"}, {"expires_in", 3600}}));
  gateway.clear_requests();
  auto renewed = test::run_velmora({"token"}, options);
  EXPECT_EQ(renewed.status, 0) << renewed.err;
  EXPECT_EQ(renewed.out, "renewed.jwt.token\n");
  auto refreshes = gateway.requests_to("/token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, "grant_type=refresh_token&refresh_token=refresh-token-1&client_id=velmora");
  auto secret = test::keyring_lookup(service, gateway.origin());
  ASSERT_TRUE(secret.has_value());
  auto stored = session_from_json(*secret);
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(stored->jwt, "renewed.jwt.token");
  EXPECT_EQ(stored->refresh_token, "refresh-token-1");
  EXPECT_EQ(test::items_of_service(*bus, service).size(), 1u);
  EXPECT_EQ(test::read_file(home + "/credentials.json"), file);

  auto logout = test::run_velmora({"logout"}, options);
  EXPECT_EQ(logout.status, 0);
  EXPECT_EQ(logout.err, "signed out of " + gateway.origin() + "\n");
  EXPECT_TRUE(test::items_of_service(*bus, service).empty());
  EXPECT_FALSE(test::keyring_lookup(service, gateway.origin()).has_value());
}

}  // namespace
}  // namespace velmora
