// A session kept in the OS secure store, and a shell without it (SSH, a container): a sign-in
// with VELMORA_STORAGE=file keeps the new session in the file, records the old entry, and the
// next run that reaches the store (a sign-out, a renewal) deletes it.

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/json/json.hpp"
#include "support/enroll_support.hpp"
#include "support/fake_gateway.hpp"
#include "support/keyring.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using test::FakeGateway;
using test::RunResult;

TEST(FileSignInOverKeyringEndToEnd, SignInWithoutTheStoreKeepsTheSessionAndTheNextRunDeletesTheOldEntry) {
  test::PrivateKeyring keyring;
  ASSERT_FALSE(keyring.address().empty()) << "dbus-daemon and gnome-keyring-daemon are needed here";
  // Who deletes the old entry once the store is back.
  for (const char* next : {"logout", "renewal"}) {
    SCOPED_TRACE(next);
    FakeGateway gw;
    test::TempDir dir;
    const std::string home = dir / "velmora";
    const std::string service = test::keyring_service(home);
    auto with_store =
        test::run_options(dir.path(), {{"VELMORA_HOME", home}, {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}});
    auto no_bus = test::run_options(
        dir.path(), {{"VELMORA_HOME", home}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus")}});

    auto keyring_mode = with_store;
    keyring_mode.env["VELMORA_STORAGE"] = "keyring";
    RunResult first = test::run_velmora({"login", gw.origin(), "--no-browser"}, keyring_mode);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(test::read_file(home + "/credentials.json"),
              test::credentials_text(gw.origin(), Json{{gw.origin(), test::slot_in_keyring()}}));
    ASSERT_EQ(test::items_of_service(keyring.address(), service).size(), 1u);

    // Without the store, the session in it cannot be read, and a plain sign-in is refused before
    // the gateway is asked for anything.
    gw.clear_requests();
    RunResult refused = test::run_velmora({"login", gw.origin(), "--no-browser"}, no_bus);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with(fmt::format(
        "velmora: the session for {} is kept in the OS secure store, which is not reachable: Platform failure: ",
        gw.origin())))
        << refused.err;
    EXPECT_TRUE(gw.requests().empty());

    auto file_no_bus = no_bus;
    file_no_bus.env["VELMORA_STORAGE"] = "file";
    RunResult signed_in = test::run_velmora({"login", gw.origin(), "--no-browser"}, file_no_bus);
    ASSERT_EQ(signed_in.status, 0) << signed_in.err;
    EXPECT_NE(signed_in.err.find("Signed in to " + gw.origin() + " as "), std::string::npos);
    EXPECT_NE(signed_in.err.find(fmt::format("warning: the session is kept in {}/credentials.json; the old one stays "
                                             "in the OS secure store until a later run reaches it and removes it "
                                             "(could not remove the session for {} from the OS secure store: ",
                                             home, gw.origin())),
              std::string::npos)
        << signed_in.err;
    Json after = Json::parse(test::read_file(home + "/credentials.json"));
    EXPECT_EQ(after["sessions"][gw.origin()]["storage"], "file");
    EXPECT_EQ(after["pending_deletions"], (Json{{gw.origin(), service}}));
    const std::string jwt = after["sessions"][gw.origin()]["jwt"].get<std::string>();

    // The session works without the store, and the record does not get in the way.
    RunResult token = test::run_velmora({"token"}, no_bus);
    EXPECT_EQ(token.status, 0) << token.err;
    EXPECT_EQ(token.out, jwt + "\n");
    EXPECT_EQ(token.err, "");
    EXPECT_EQ(test::items_of_service(keyring.address(), service).size(), 1u);

    if (std::string(next) == "logout") {
      RunResult out = test::run_velmora({"logout"}, with_store);
      EXPECT_EQ(out.status, 0) << out.err;
      EXPECT_EQ(out.err, "signed out of " + gw.origin() + "\n");
      EXPECT_EQ(test::read_file(home + "/credentials.json"), test::credentials_text(std::nullopt, Json::object()));
    } else {
      // Due now: ten minutes left of an hour.
      const uint64_t now = test::unix_now();
      after["sessions"][gw.origin()]["issued_at"] = now - 3000;
      after["sessions"][gw.origin()]["expires_at"] = now + 600;
      test::write_file(home + "/credentials.json", after.dump(2));
      gw.answer("/token", test::json_answer(Json{{"access_token", "renewed.jwt"}, {"expires_in", 3600}}));
      RunResult renewed = test::run_velmora({"token"}, with_store);
      EXPECT_EQ(renewed.status, 0) << renewed.err;
      EXPECT_EQ(renewed.out, "renewed.jwt\n");
      EXPECT_EQ(renewed.err, "");
      Json renewed_file = Json::parse(test::read_file(home + "/credentials.json"));
      EXPECT_EQ(renewed_file["sessions"][gw.origin()]["jwt"], "renewed.jwt");
      EXPECT_FALSE(renewed_file.contains("pending_deletions"));
    }
    EXPECT_TRUE(test::items_of_service(keyring.address(), service).empty());
  }
}

// The record is read by every reader, kept by every save, and shown by status; a record that
// cannot be read is ignored, and the sessions are used as before.
TEST(FileSignInOverKeyringEndToEnd, RecordIsKeptShownAndAMalformedOneIgnored) {
  FakeGateway gw;
  test::TempDir dir;
  const std::string home = dir / "velmora";
  const Json sessions = {
      {gw.origin(), test::file_slot(test::session_ending_in("file.jwt", "rt", gw.url("/token"), 3600, 3600))}};
  const std::string origin = gw.origin();
  auto options = test::run_options(
      dir.path(), {{"VELMORA_HOME", home}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus")}});
  struct Case {
    const char* name;
    Json record;
    bool readable;
  };
  const Case k_cases[] = {
      {"a record", Json{{origin, "velmora (" + home + ")"}}, true},
      {"not a map", Json::array({origin}), false},
      {"a value that is not a string", Json{{origin, 1}}, false},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    Json file = {{"current", origin}, {"sessions", sessions}, {"pending_deletions", c.record}};
    test::write_credentials(home, file.dump(2));
    RunResult token = test::run_velmora({"token"}, options);
    EXPECT_EQ(token.status, 0) << token.err;
    EXPECT_EQ(token.out, "file.jwt\n");
    EXPECT_EQ(token.err, "");
    RunResult status = test::run_velmora({"status"}, options);
    EXPECT_EQ(status.status, 0) << status.err;
    const std::string line = fmt::format("  {}: an older session in the OS secure store waits to be removed\n", origin);
    EXPECT_EQ(status.out.find(line) != std::string::npos, c.readable) << status.out;
    // The JSON form names the same record as a problem of its own.
    RunResult json = test::run_velmora({"status", "--json"}, options);
    EXPECT_EQ(json.status, 0) << json.err;
    const Json doc = Json::parse(json.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << json.out;
    bool named = false;
    for (const Json& p : doc["problems"])
      named = named || (p["code"] == "older_session_pending_removal" && p["gateway"] == origin);
    EXPECT_EQ(named, c.readable) << json.out;
  }
}

}  // namespace
}  // namespace velmora
