/*
 * Runs one table of cases through both overloads of select_gateway, the one that takes its inputs
 * apart and the one that takes a Credentials, and expects the same result from the two. Cases are
 * grouped by the source that decides, from the given text down to nothing at all, and several fill
 * in lower sources too, to show that these do not win. The environment is set for each case before
 * either call, and outcome flattens value or error to one string, so a row needs a single expected
 * text.
 */
#include "lib/store/gateway_choice.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/store/credentials.hpp"
#include "support/scoped_env.hpp"

namespace velmora {
namespace {

const std::string k_plain_http = ": plain http is only allowed for localhost";

// What a call gave, as one comparable text: the origin, or "error: " and the message.
std::string outcome(const Result<std::string>& r) {
  if (r) return *r;
  // EXPECT rather than ASSERT, since a fatal assertion cannot stand in a function that returns a
  // value; the message still goes back for comparison.
  EXPECT_EQ(r.error().kind, ErrorKind::failure);
  return "error: " + r.error().message;
}

TEST(GatewayChoice, SelectGateway) {
  struct Case {
    const char* name;
    std::optional<std::string> gateway;
    std::optional<std::string> env;  // ANTHROPIC_BASE_URL, nullopt for unset
    std::optional<std::string> current;
    // The reason alone: the path before it and the login hint after it must come from
    // select_gateway.
    std::optional<std::string> load_problem;
    std::string path;
    // Compared with what outcome gives. Three spaces as the environment value give "error: ", then
    // those three spaces, then ": empty host", so the message must quote the text untrimmed.
    std::string want;
  };
  const std::string path = "/home/u/.config/velmora/credentials.json";
  const std::optional<std::string> current = "https://last.example";
  const std::optional<std::string> problem = "expected value at line 1 column 1";
  const std::string unreadable =
      "error: " + path + ": expected value at line 1 column 1 — run: velmora login <gateway-url>";
  const Case k_cases[] = {
      // 1: the given text, whatever else there is.
      {"given text wins", "gw.example", "https://env.example", current, problem, path, "https://gw.example"},
      {"bad given text does not fall back", "http://gw.example", "https://env.example", current, std::nullopt, path,
       "error: http://gw.example" + k_plain_http},
      {"empty given text does not fall back", "", std::nullopt, current, std::nullopt, path, "error: : empty host"},
      // 2: ANTHROPIC_BASE_URL when it is set, UTF-8 and not empty.
      {"environment", std::nullopt, "https://env.example/", current, problem, path, "https://env.example"},
      {"bad environment does not fall back", std::nullopt, "http://gw.example", current, std::nullopt, path,
       "error: http://gw.example" + k_plain_http},
      {"spaces in the environment are no empty value", std::nullopt, "   ", current, std::nullopt, path,
       "error:    : empty host"},
      {"empty environment counts as absent", std::nullopt, "", current, std::nullopt, path, "https://last.example"},
      {"environment not UTF-8 counts as absent", std::nullopt, "https://gw\xff.example", current, std::nullopt, path,
       "https://last.example"},
      // 3: the load problem.
      {"load problem before current", std::nullopt, std::nullopt, current, problem, path, unreadable},
      {"load problem with a path not UTF-8", std::nullopt, std::nullopt, std::nullopt, problem,
       "/home/\xff/credentials.json",
       "error: /home/\xEF\xBF\xBD/credentials.json: expected value at line 1 column 1 — run: velmora "
       "login <gateway-url>"},
      // 4: current, exactly as stored.
      {"current unchanged", std::nullopt, std::nullopt, "https://Stored.Example:443/", std::nullopt, path,
       "https://Stored.Example:443/"},
      // 5: nothing at all.
      {"not signed in", std::nullopt, std::nullopt, std::nullopt, std::nullopt, path,
       "error: not signed in — run: velmora login <gateway-url>"},
      {"not signed in, empty environment", std::nullopt, "", std::nullopt, std::nullopt, path,
       "error: not signed in — run: velmora login <gateway-url>"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so one case's object is gone before the next case sets its own
    // value.
    test::ScopedEnv env;
    env.set("ANTHROPIC_BASE_URL", c.env);
    EXPECT_EQ(outcome(select_gateway(c.gateway, c.path, c.current, c.load_problem)), c.want);
    // No sessions are filled in: the choice must come out right from these three fields.
    Credentials credentials;
    credentials.path = c.path;
    credentials.current = c.current;
    credentials.load_problem = c.load_problem;
    EXPECT_EQ(outcome(select_gateway(c.gateway, credentials)), c.want);
  }
}

}  // namespace
}  // namespace velmora
