#include "lib/store/secure_store.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/store/secret_service.hpp"
#include "support/keyring.hpp"
#include "support/runner.hpp"
#include "support/scoped_env.hpp"
#include "support/wait.hpp"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A guard against a hanging bus call, far above what any case here takes.
constexpr unsigned k_child_limit = 60;

constexpr const char* k_gateway = "https://gw.example";
constexpr const char* k_unreachable = "Platform failure: no secret service provider or dbus session found";
constexpr const char* k_dismissed = "Couldn't access platform storage: SS error: prompt dismissed";
constexpr const char* k_no_daemons = "scripts/with-keyring could not start the daemons; it said why above";

Session make_session(const std::string& jwt, std::optional<std::string> refresh = "refresh-1") {
  return Session{jwt, std::move(refresh), "https://gw.example/oauth/token", 1'700'000'000, 1'700'003'600};
}

std::string could_not_open(const std::string& gateway, const std::string& cause) {
  return "the session for " + gateway + " is in the OS secure store, which could not be opened: " + cause;
}

std::string could_not_remove(const std::string& gateway, const std::string& cause) {
  return "could not remove the session for " + gateway + " from the OS secure store: " + cause;
}

// Gives the child its own VELMORA_HOME, so its service name meets no other test's items
// (and never a real user's), and returns that name.
std::string use_home(const test::TempDir& home) {
  setenv("VELMORA_HOME", home.path().c_str(), 1);
  std::string service = service_name();
  EXPECT_EQ(service, "velmora (" + home.path() + ")");
  return service;
}

// The lines that follow the first message header containing `header` in dbus-monitor's
// output, up to the next message.
std::string message_body(const std::string& traffic, const std::string& header) {
  auto at = traffic.find(header);
  if (at == std::string::npos) return {};
  auto start = traffic.find('\n', at);
  if (start == std::string::npos) return {};
  std::string body;
  std::istringstream lines(traffic.substr(start + 1));
  std::string line;
  while (std::getline(lines, line) && line.starts_with(" ")) body += line + "\n";
  return body;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(SecureStoreServiceName, FollowsVelmoraHome) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::string want;
  };
  const Case k_cases[] = {
      {"unset", std::nullopt, "velmora"},
      {"empty", "", "velmora"},
      {"set", "/tmp/h", "velmora (/tmp/h)"},
      {"taken unchanged", "rel/dir/", "velmora (rel/dir/)"},
      {"invalid UTF-8 replaced",
       "/tmp/\xff"
       "x",
       "velmora (/tmp/\xEF\xBF\xBDx)"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    env.set("VELMORA_HOME", c.home);
    EXPECT_EQ(service_name(), c.want);
  }
}

// The tests below make their store calls in forked children, one fresh process each. They come
// first in the test binary, before any test that uses the store in-process.
class SecureStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::holds_bus_state())
      GTEST_FAIL() << "an earlier test used the store in this process, so a forked child would inherit its "
                      "bus connection: run the secure-store tests first (the default order), on their own "
                      "(--gtest_filter=SecureStore*) or through ctest";
  }
};

class SecureStoreLoading : public SecureStoreTest {};
class SecureStoreUnreachable : public SecureStoreTest {};
class SecureStoreLifecycle : public SecureStoreTest {};
class SecureStoreEncryption : public SecureStoreTest {};
class SecureStoreLocked : public SecureStoreTest {};

TEST_F(SecureStoreLoading, MapsNoLibraryBeforeTheFirstStoreCall) {
  test::TempDir dir;
  EXPECT_TRUE(test::in_child(k_child_limit, [&] {
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir / "no-bus").c_str(), 1);
    EXPECT_EQ(service_name(), "velmora");
    EXPECT_FALSE(test::maps_library("libsecret-1.so"));
    EXPECT_FALSE(test::maps_library("libglib-2.0.so"));
    EXPECT_EQ(secure_store_probe().error().message, k_unreachable);
    EXPECT_TRUE(test::maps_library("libsecret-1.so"));
    EXPECT_TRUE(test::maps_library("libglib-2.0.so"));
  }));
}

// Probe, read, write and delete when no Secret Service can be reached.
void expect_unreachable(const test::TempDir& home) {
  std::string service = use_home(home);
  auto probed = secure_store_probe();
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message, k_unreachable);
  auto read = secure_store_read(service, k_gateway);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, could_not_open(k_gateway, k_unreachable));
  auto written = secure_store_write(service, k_gateway, make_session("jwt-a"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, k_unreachable);
  auto deleted = secure_store_delete(service, k_gateway);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, could_not_remove(k_gateway, k_unreachable));
}

TEST_F(SecureStoreUnreachable, NoSessionBus) {
  test::TempDir home;
  struct Case {
    const char* name;
    std::optional<std::string> address;
  };
  const Case k_cases[] = {
      {"address of a socket that does not exist", "unix:path=" + home / "no-bus"},
      {"no address at all", std::nullopt},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(test::in_child(k_child_limit, [&] {
      if (c.address)
        setenv("DBUS_SESSION_BUS_ADDRESS", c.address->c_str(), 1);
      else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
      // Without an address GLib looks for $XDG_RUNTIME_DIR/bus and then an X11 display.
      unsetenv("XDG_RUNTIME_DIR");
      unsetenv("DISPLAY");
      expect_unreachable(home);
    }));
  }
}

TEST_F(SecureStoreUnreachable, BusWithoutProvider) {
  test::PrivateKeyring bus(test::PrivateKeyring::Provider::no);
  ASSERT_NE(bus.address(), "") << k_no_daemons;
  test::TempDir home;
  EXPECT_TRUE(test::in_child(k_child_limit, [&] {
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    expect_unreachable(home);
  }));
}

// Tests against the run's gnome-keyring (scripts/with-keyring). Each runs in a child of its
// own, with its own home and so its own service name.
class SecureStoreKeyring : public SecureStoreTest {
 protected:
  void SetUp() override {
    SecureStoreTest::SetUp();
    if (HasFatalFailure()) return;
    auto bus = test::test_bus_address();
    ASSERT_TRUE(bus) << "this test needs the run's private Secret Service: run it under scripts/with-keyring, "
                        "e.g. scripts/with-keyring build/tests/velmora_tests --gtest_filter=SecureStore*";
    m_bus = *bus;
  }

  void in_store(const std::function<void(const std::string& service)>& body) {
    EXPECT_TRUE(test::in_child(k_child_limit, [&] { body(use_home(m_home)); }));
  }

  std::string m_bus;
  test::TempDir m_home;
};

TEST_F(SecureStoreKeyring, EntriesAreFoundByServiceAndGatewayExactly) {
  in_store([&](const std::string& service) {
    ASSERT_TRUE(secure_store_write(service, k_gateway, make_session("jwt-a")));
    struct Case {
      const char* name;
      std::string service;
      std::string gateway;
    };
    const Case k_cases[] = {
        {"another port", service, "https://gw.example:8443"},
        {"another host", service, "https://gw2.example"},
        {"another home's service", service + "x", k_gateway},
    };
    for (const auto& c : k_cases) {
      SCOPED_TRACE(c.name);
      auto read = secure_store_read(c.service, c.gateway);
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, std::nullopt);
    }
    auto read = secure_store_read(service, k_gateway);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, make_session("jwt-a"));
  });
}

TEST_F(SecureStoreKeyring, ReadsWhatOthersLeftInTheStore) {
  in_store([&](const std::string& service) {
    struct Case {
      const char* name;
      std::string secret;        // stored with secret-tool, unless:
      bool clear_after_writing;  // our own entry, then removed with secret-tool
      std::string want_error;    // empty: no session
    };
    const std::string missing = session_from_json("{}").error().message;
    EXPECT_THAT(missing, StartsWith("missing field `jwt`"));
    const Case k_cases[] = {
        {"deleted outside", "", true, ""},
        {"an empty object", "{}", false,
         std::string("the session for ") + k_gateway + " in the OS secure store is unreadable: " + missing},
        {"bytes that are not UTF-8", "\xff\xfe{}", false,
         could_not_open(k_gateway, "Password data is not valid UTF-8")},
    };
    for (const auto& c : k_cases) {
      SCOPED_TRACE(c.name);
      if (c.clear_after_writing) {
        ASSERT_TRUE(secure_store_write(service, k_gateway, make_session("jwt-a")));
        auto cleared = test::secret_tool(m_bus, {"clear", "service", service, "username", k_gateway});
        ASSERT_EQ(cleared.status, 0) << cleared.out;
      } else {
        auto stored = test::secret_tool(
            m_bus, {"store", "--label=left by another program", "service", service, "username", k_gateway}, c.secret);
        ASSERT_EQ(stored.status, 0) << stored.out;
      }
      auto read = secure_store_read(service, k_gateway);
      if (c.want_error.empty()) {
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, std::nullopt);
      } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.want_error);
      }
      auto removed = secure_store_delete(service, k_gateway);
      EXPECT_TRUE(removed) << removed.error().message;
    }
  });
}

TEST_F(SecureStoreKeyring, TwoMatchingItemsFailEveryOperation) {
  in_store([&](const std::string& service) {
    ASSERT_TRUE(secure_store_write(service, k_gateway, make_session("jwt-a")));
    // In another collection: within one, secret-tool would replace our item instead.
    auto stored = test::secret_tool(m_bus,
                                    {"store", "--collection=/org/freedesktop/secrets/collection/session",
                                     "--label=copy", "service", service, "username", k_gateway},
                                    "copied secret");
    ASSERT_EQ(stored.status, 0) << stored.out;

    const std::string ambiguous =
        "Entry is matched by 2 credentials: /org/freedesktop/secrets/collection/[a-z_0-9]+/[0-9]+, "
        "/org/freedesktop/secrets/collection/[a-z_0-9]+/[0-9]+";
    auto read = secure_store_read(service, k_gateway);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message, StartsWith(could_not_open(k_gateway, "Entry is matched by 2 credentials: ")));
    EXPECT_THAT(read.error().message.substr(could_not_open(k_gateway, "").size()), MatchesRegex(ambiguous));
    auto written = secure_store_write(service, k_gateway, make_session("jwt-b"));
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().message, MatchesRegex(ambiguous));
    auto deleted = secure_store_delete(service, k_gateway);
    ASSERT_FALSE(deleted);
    EXPECT_THAT(deleted.error().message,
                StartsWith(could_not_remove(k_gateway, "Entry is matched by 2 credentials: ")));
    // Neither item was touched.
    EXPECT_EQ(test::items_of_service(m_bus, service).size(), 2u);
    EXPECT_EQ(test::secret_tool(m_bus, {"clear", "service", service, "username", k_gateway}).status, 0);
  });
}

TEST_F(SecureStoreKeyring, OpensAgainAfterAFailedOpening) {
  in_store([&](const std::string& service) {
    // No address at all, rather than a wrong one: GIO briefly keeps a connection that failed
    // to connect and hands it out again, which would blur what is tested here.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("DISPLAY");
    auto failed = secure_store_probe();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, k_unreachable);
    setenv("DBUS_SESSION_BUS_ADDRESS", m_bus.c_str(), 1);
    auto probed = secure_store_probe();
    EXPECT_TRUE(probed) << probed.error().message;
    ASSERT_TRUE(secure_store_write(service, k_gateway, make_session("jwt-a")));
    auto read = secure_store_read(service, k_gateway);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, make_session("jwt-a"));
    EXPECT_TRUE(secure_store_delete(service, k_gateway));
  });
}

// gnome-keyring gives an item created without a schema its generic one, and then (not
// always at once) shows it as the schema attribute, so secret-tool shows either nothing or
// that. What we send is checked on the wire in SecureStoreEncryption.
::testing::Matcher<std::string> gnome_keyring_default_schema() {
  return ::testing::AnyOf("", "org.freedesktop.Secret.Generic");
}

// On a keyring of its own, so that only this test's items are in it.
TEST_F(SecureStoreLifecycle, WritesReadsReplacesAndDeletesOneItem) {
  test::PrivateKeyring keyring;
  ASSERT_NE(keyring.address(), "") << k_no_daemons;
  const std::string& bus = keyring.address();
  test::TempDir home;
  EXPECT_TRUE(test::in_child(k_child_limit, [&] {
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    std::string service = use_home(home);
    const std::string label = std::string("keyring:") + k_gateway + "@" + service;
    const std::map<std::string, std::string> attributes = {{"service", service}, {"username", k_gateway}};

    auto before = secure_store_read(service, k_gateway);
    ASSERT_TRUE(before) << before.error().message;
    EXPECT_EQ(*before, std::nullopt);

    const Session first = make_session("jwt-first");
    ASSERT_TRUE(secure_store_write(service, k_gateway, first));
    auto read = secure_store_read(service, k_gateway);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, first);
    auto items = test::items_of_service(bus, service);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].label, label);
    EXPECT_THAT(items[0].schema, gnome_keyring_default_schema());
    EXPECT_EQ(items[0].attributes, attributes);

    // A renewal: the secret changes, the item stays the one item it was.
    const Session second = make_session("jwt-second", std::nullopt);
    ASSERT_TRUE(secure_store_write(service, k_gateway, second));
    read = secure_store_read(service, k_gateway);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, second);
    items = test::items_of_service(bus, service);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].label, label);
    EXPECT_THAT(items[0].schema, gnome_keyring_default_schema());
    EXPECT_EQ(items[0].attributes, attributes);
    auto secret = test::secret_tool(bus, {"lookup", "service", service, "username", k_gateway});
    EXPECT_EQ(secret.status, 0);
    EXPECT_EQ(secret.out, R"({"jwt":"jwt-second","token_endpoint":"https://gw.example/oauth/token",)"
                          R"("issued_at":1700000000,"expires_at":1700003600})");

    ASSERT_TRUE(secure_store_delete(service, k_gateway));
    read = secure_store_read(service, k_gateway);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, std::nullopt);
    EXPECT_TRUE(test::items_of_service(bus, service).empty());

    auto again = secure_store_delete(service, k_gateway);
    EXPECT_TRUE(again) << again.error().message;
  }));
}

TEST_F(SecureStoreEncryption, ItemsAreCreatedAsAskedAndSecretsCrossTheBusOnlyEncrypted) {
  test::PrivateKeyring keyring;
  ASSERT_NE(keyring.address(), "") << k_no_daemons;
  test::TempDir home;
  test::BusMonitor monitor(keyring.address(), home / "traffic.txt");
  ASSERT_TRUE(monitor.started()) << "dbus-monitor could not watch the private bus";
  const std::string jwt = "jwt-that-never-crosses-the-bus-in-the-clear";
  EXPECT_TRUE(test::in_child(k_child_limit, [&] {
    setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
    std::string service = use_home(home);
    ASSERT_TRUE(secure_store_write(service, k_gateway, make_session(jwt)));
    ASSERT_TRUE(secure_store_write(service, k_gateway, make_session(jwt + "-renewed")));
    auto read = secure_store_read(service, k_gateway);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, make_session(jwt + "-renewed"));
  }));
  ASSERT_TRUE(monitor.catch_up());
  const std::string traffic = test::read_file(home / "traffic.txt");
  EXPECT_NE(traffic.find("member=OpenSession\n   string \"dh-ietf1024-sha256-aes128-cbc-pkcs7\""), std::string::npos);
  EXPECT_EQ(traffic.find("string \"plain\""), std::string::npos);
  EXPECT_NE(traffic.find("member=SetSecret"), std::string::npos);
  EXPECT_NE(traffic.find("member=GetSecret"), std::string::npos);
  EXPECT_EQ(traffic.find(jwt), std::string::npos);

  // The item as we ask for it: the two attributes alone, the label, the content type, and
  // replacement of an item with the same attributes.
  const std::string create = message_body(traffic, "member=CreateItem");
  ASSERT_NE(create, "");
  EXPECT_EQ(count_of(create, "dict entry("), 4u);  // two properties, two attributes
  const std::vector<std::string> parts = {
      "string \"org.freedesktop.Secret.Item.Attributes\"",
      "string \"service\"\n                  string \"velmora (" + home.path() + ")\"",
      "string \"username\"\n                  string \"https://gw.example\"",
      "string \"org.freedesktop.Secret.Item.Label\"\n         variant             "
      "string \"keyring:https://gw.example@velmora (" +
          home.path() + ")\"",
      "string \"application/octet-stream\"\n   }\n   boolean true",
  };
  for (const auto& part : parts) {
    EXPECT_NE(create.find(part), std::string::npos) << part;
  }
}

// A keyring of its own: locking the run's shared one would fail tests running beside this one,
// and it cannot be unlocked again without a prompt.
TEST_F(SecureStoreLocked, RefusesEveryEntryOperationButTheProbe) {
  test::PrivateKeyring keyring;
  ASSERT_NE(keyring.address(), "") << k_no_daemons;
  test::TempDir home;
  EXPECT_TRUE(test::in_child(k_child_limit, [&] {
    setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
    std::string service = use_home(home);
    ASSERT_TRUE(secure_store_write(service, k_gateway, make_session("jwt-a")));
    ASSERT_EQ(test::lock_default_collection(keyring.address()), "");

    // No prompter runs on this bus, so every unlock prompt is dismissed at once.
    auto probed = secure_store_probe();
    EXPECT_TRUE(probed) << probed.error().message;
    auto read = secure_store_read(service, k_gateway);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, could_not_open(k_gateway, k_dismissed));
    auto replaced = secure_store_write(service, k_gateway, make_session("jwt-b"));
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, k_dismissed);
    auto created = secure_store_write(service, "https://other.example", make_session("jwt-c"));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message, k_dismissed);
    auto deleted = secure_store_delete(service, k_gateway);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message, could_not_remove(k_gateway, k_dismissed));
  }));
}

// Against the stand-in service (velmora-fake-secret-service) on a bus of its own, with the
// limits shortened: calls to 1 s and prompts to 2 s, so that the messages tell them apart.
class SecureStoreFaultyService : public SecureStoreTest {
 protected:
  using Body = std::function<void(const std::string& service, const test::FakeSecretService& fake)>;

  void against(const std::vector<std::string>& options, const Body& body) {
    test::PrivateKeyring bus(test::PrivateKeyring::Provider::no);
    ASSERT_NE(bus.address(), "") << k_no_daemons;
    test::FakeSecretService fake(bus.address(), options);
    ASSERT_EQ(fake.failure(), "");
    test::TempDir home;
    EXPECT_TRUE(test::in_child(k_child_limit, [&] {
      setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
      secret_client_set_limits(ClientLimits{1s, 2s, 200ms});
      body(use_home(home), fake);
    }));
  }
};

// The calls as the stand-in service logs them.
const std::string k_open_encrypted = "OpenSession /org/freedesktop/secrets dh-ietf1024-sha256-aes128-cbc-pkcs7";
const std::string k_open_plain = "OpenSession /org/freedesktop/secrets plain";
const std::string k_search = "SearchItems /org/freedesktop/secrets";
// The first object the service makes after the session.
const std::string k_first_prompt = "/org/freedesktop/secrets/prompt/2";

// Waits (a few seconds at most) until the service has logged `line`, which the client sends
// without waiting for an answer.
bool service_got(const test::FakeSecretService& fake, const std::string& line) {
  return test::poll_until(
      [&] {
        for (const auto& call : fake.calls())
          if (call == line) return true;
        return false;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(20));
}

TEST_F(SecureStoreFaultyService, ServiceOfferingOnlyPlainSessionsIsRefusedBeforeAnySecretMoves) {
  against({"--plain-only"}, [](const std::string& service, const test::FakeSecretService& fake) {
    const std::string refused =
        "Platform failure: the Secret Service would not open an encrypted session "
        "(dh-ietf1024-sha256-aes128-cbc-pkcs7), only \"plain\"";
    auto probed = secure_store_probe();
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().message, refused);
    auto written = secure_store_write(service, k_gateway, make_session("jwt-a"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, refused);
    auto read = secure_store_read(service, k_gateway);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, could_not_open(k_gateway, refused));

    // Each attempt asked for the encrypted session, was given the plain one, and went no
    // further: no search, no secret, no item.
    std::vector<std::string> calls;
    for (const auto& call : fake.calls())
      if (!call.starts_with("Close ")) calls.push_back(call);
    EXPECT_THAT(calls, ElementsAre(k_open_encrypted, k_open_plain, k_open_encrypted, k_open_plain, k_open_encrypted,
                                   k_open_plain));
  });
}

TEST_F(SecureStoreFaultyService, CallNotAnsweredInTimeIsCancelledAndTheNextOneOpensAfresh) {
  against({"--ignore-first", "OpenSession"}, [](const std::string& service, const test::FakeSecretService& fake) {
    auto probed = secure_store_probe();
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().message, "Platform failure: the Secret Service did not answer within 1 seconds");
    auto again = secure_store_probe();
    EXPECT_TRUE(again) << again.error().message;
    auto read = secure_store_read(service, k_gateway);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, std::nullopt);
    EXPECT_THAT(fake.calls(), ElementsAre(k_open_encrypted, k_open_encrypted, k_search));
  });
}

// libsecret answers the cancellation of a prompt by dismissing it, and then waits for the
// prompt's Completed signal, which this service sends only when the next call arrives: the
// creation is abandoned, and its late answer comes in during the read that follows, which
// must go on undisturbed (the sanitizer build watches the abandoned call's memory).
TEST_F(SecureStoreFaultyService, CreationWaitingForAPromptIsAbandonedAtThePromptLimit) {
  against({}, [](const std::string& service, const test::FakeSecretService& fake) {
    auto written = secure_store_write(service, k_gateway, make_session("jwt-a"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "Platform failure: the Secret Service did not answer within 2 seconds");
    ASSERT_TRUE(service_got(fake, "Dismiss " + k_first_prompt));

    auto read = secure_store_read(service, k_gateway);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, std::nullopt);
    EXPECT_THAT(fake.calls(),
                ElementsAre(k_open_encrypted, k_search, "ReadAlias /org/freedesktop/secrets default",
                            "CreateItem /org/freedesktop/secrets/collection/login", "Prompt " + k_first_prompt,
                            "Dismiss " + k_first_prompt, k_search, "Completed " + k_first_prompt));
  });
}

TEST_F(SecureStoreFaultyService, UnlockPromptNotAnsweredInTimeIsDismissed) {
  against({"--locked-item"}, [](const std::string& service, const test::FakeSecretService& fake) {
    auto read = secure_store_read(service, k_gateway);
    ASSERT_FALSE(read);
    EXPECT_EQ(
        read.error().message,
        could_not_open(k_gateway, "Couldn't access platform storage: SS error: prompt not answered within 2 seconds"));
    ASSERT_TRUE(service_got(fake, "Dismiss " + k_first_prompt));
    EXPECT_THAT(fake.calls(), ElementsAre(k_open_encrypted, k_search, "Unlock /org/freedesktop/secrets",
                                          "Prompt " + k_first_prompt, "Dismiss " + k_first_prompt));
  });
}

}  // namespace
}  // namespace velmora
