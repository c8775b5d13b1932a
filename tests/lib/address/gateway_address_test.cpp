#include "lib/address/gateway_address.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/runner.hpp"
#include "support/scoped_env.hpp"

namespace velmora {
namespace {

using namespace std::string_literals;

// What a call gave, as one comparable text: the origin, or "error: " and the message.
std::string outcome(const Result<std::string>& r) {
  if (r) return *r;
  EXPECT_EQ(r.error().kind, ErrorKind::failure);
  return "error: " + r.error().message;
}

const std::string k_plain_http = ": plain http is only allowed for localhost";
const std::string k_no_path = ": give the gateway's origin, without a path";

TEST(GatewayAddress, Normalize) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // origin, or "error: " and the message
  };
  const std::string long_label(100'000, 'a');
  const std::string long_path(1'000'000, 'p');
  const Case k_cases[] = {
      // The worked results.
      {"bare host", "gw.example", "https://gw.example"},
      {"upper case, default port, spaces", "  HTTPS://GW.Example:443/  ", "https://gw.example"},
      {"host and port", "gw.example:8443", "https://gw.example:8443"},
      {"localhost over http", "http://localhost:4000/", "http://localhost:4000"},
      {"127/8 over http", "http://127.0.0.2", "http://127.0.0.2"},
      {"IPv6 loopback with port", "http://[::1]:4000", "http://[::1]:4000"},
      {"plain http elsewhere", "http://gw.example", "error: http://gw.example" + k_plain_http},
      {"path", "https://gw.example/v1", "error: https://gw.example/v1" + k_no_path},
      {"query", "https://gw.example/?x=1", "error: https://gw.example/?x=1" + k_no_path},
      {"ftp", "ftp://gw.example", "error: ftp://gw.example: unsupported scheme ftp://"},
      {"file", "file:///srv/gw", "error: file:///srv/gw: no host"},
      {"empty text", "", "error: : empty host"},
      // Trailing slashes and default ports.
      {"one trailing slash", "gw.example/", "https://gw.example"},
      {"three trailing slashes", "gw.example///", "https://gw.example"},
      {"two slashes after a scheme", "https://gw.example//", "https://gw.example"},
      {"slashes only", "///", "error: ///: empty host"},
      {"explicit 443", "https://gw.example:443", "https://gw.example"},
      {"other port kept", "https://gw.example:8443", "https://gw.example:8443"},
      {"explicit 80 for http", "http://localhost:80", "http://localhost"},
      {"https is the default even for localhost", "localhost:8080", "https://localhost:8080"},
      // Loopback and the URL Standard's address forms.
      {"short IPv4", "http://127.1", "http://127.0.0.1"},
      {"hex IPv4", "http://0x7f.1:4000", "http://127.0.0.1:4000"},
      {"IPv4 as one number", "http://2130706433", "http://127.0.0.1"},
      {"IPv6 loopback", "http://[::1]", "http://[::1]"},
      {"IPv6 loopback written out", "http://[0:0:0:0:0:0:0:1]:4000/", "http://[::1]:4000"},
      {"upper-case localhost", "http://LOCALHOST", "http://localhost"},
      {"IPv6 not loopback", "http://[::2]", "error: http://[::2]" + k_plain_http},
      {"private IPv4", "http://10.0.0.1", "error: http://10.0.0.1" + k_plain_http},
      {"localhost with a trailing dot", "http://localhost.", "error: http://localhost." + k_plain_http},
      {"name below localhost", "http://sub.localhost", "error: http://sub.localhost" + k_plain_http},
      {"IPv4-mapped 127.0.0.1", "http://[::ffff:127.0.0.1]", "error: http://[::ffff:127.0.0.1]" + k_plain_http},
      // User information is accepted and left out.
      {"user name", "https://user@gw.example", "https://gw.example"},
      {"user name and password", "https://user:pw@gw.example:8443/", "https://gw.example:8443"},
      // Anything beyond the origin, even when empty.
      {"empty fragment", "https://gw.example#", "error: https://gw.example#" + k_no_path},
      {"the values of a fragment are withheld", "https://gw.example/#access_token=abc&state",
       "error: https://gw.example/#access_token=\u2026&\u2026" + k_no_path},
      {"empty query", "https://gw.example?", "error: https://gw.example?" + k_no_path},
      {"dot segment", "https://gw.example/.", "https://gw.example"},
      {"encoded dot segments", "https://gw.example/%2e/%2E%2e", "https://gw.example"},
      {"path after the port", "gw.example:8443/v1", "error: gw.example:8443/v1" + k_no_path},
      // Schemes and authority forms.
      {"upper-case ftp", "FTP://gw.example", "error: FTP://gw.example: unsupported scheme ftp://"},
      {"wss", "wss://gw.example", "error: wss://gw.example: unsupported scheme wss://"},
      {"opaque host", "sc://gw.example", "error: sc://gw.example: unsupported scheme sc://"},
      {"three slashes", "https:///gw.example", "https://gw.example"},
      {"backslash among the slashes", "https://\\gw.example", "https://gw.example"},
      {"backslashes alone are no \"://\"", "https:\\\\gw.example", "error: https:\\\\gw.example" + k_no_path},
      {"scheme without slashes gets https:// in front", "https:gw.example",
       "error: https:gw.example: invalid port number"},
      // Parser failures quote the text as given.
      {"port too big", "https://gw.example:65536", "error: https://gw.example:65536: invalid port number"},
      {"bad IPv4", "https://256.256.256.256", "error: https://256.256.256.256: invalid IPv4 address"},
      {"bad IPv6", "https://[::1", "error: https://[::1: invalid IPv6 address"},
      {"space inside", "gw .example", "error: gw .example: invalid domain character"},
      {"NUL inside", "gw\0.example"s, "error: gw\0.example: invalid domain character"s},
      {"NUL in front", "\0gw.example"s, "error: \0gw.example: invalid domain character"s},
      // White space of every kind is trimmed, and quoted as given.
      {"ASCII white space", "\t\n\v\f\r gw.example \r\n", "https://gw.example"},
      {"Unicode white space",
       "\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Agw.example"
       "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "https://gw.example"},
      {"white space after the slash", "gw.example/\xE2\x80\x83", "https://gw.example"},
      {"spaces only", "   ", "error:    : empty host"},
      {"ideographic spaces only", "\xE3\x80\x80\xE3\x80\x80", "error: \xE3\x80\x80\xE3\x80\x80: empty host"},
      {"zero-width space is no white space", "\xE2\x80\x8B", "error: \xE2\x80\x8B: invalid international domain name"},
      // Hosts beyond ASCII.
      {"international name",
       "https://B\xC3\xBC"
       "cher.example",
       "https://xn--bcher-kva.example"},
      {"full-width digits are an address", "http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.1", "http://127.0.0.1"},
      {"percent-encoded ASCII", "https://%47W.example", "https://gw.example"},
      {"percent-encoded bytes not UTF-8", "https://%ff%c0.example",
       "error: https://%ff%c0.example: invalid international domain name"},
      {"text not UTF-8 is quoted readably", "gw\xff.example",
       "error: gw\xEF\xBF\xBD.example: invalid international domain name"},
      {"disallowed character", "https://gw\xE2\x98\x83\xEF\xBF\xBF.example",
       "error: https://gw\xE2\x98\x83\xEF\xBF\xBF.example: invalid international domain name"},
      // Very long texts.
      {"long host", long_label + ".example", "https://" + long_label + ".example"},
      {"long path", "https://gw.example/" + long_path, "error: https://gw.example/" + long_path + k_no_path},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(normalize_gateway(c.text)), c.want);
  }
}

TEST(GatewayAddress, NamesGateway) {
  struct Case {
    const char* endpoint;
    const char* origin;
    bool want;
  };
  const Case k_cases[] = {
      {"https://gw.example/otel", "https://gw.example", true},
      {"https://GW.example:443/v1/otlp", "https://gw.example", true},
      {"https://user:pw@gw.example/otel?x#y", "https://gw.example", true},
      {"http://localhost:4000/v1/traces", "http://localhost:4000", true},
      {"https://[0::1]:4000/otel", "https://[::1]:4000", true},
      {"blob:https://gw.example/otel", "https://gw.example", true},
      // The parser's own clean-up of leading spaces applies; nothing more is trimmed.
      {" https://gw.example/otel", "https://gw.example", true},
      {"\xC2\xA0https://gw.example/otel", "https://gw.example", false},
      {"gw.example", "https://gw.example", false},
      {"gw.example/otel", "https://gw.example", false},
      {"https://gw.example:444", "https://gw.example", false},
      {"http://gw.example", "https://gw.example", false},
      {"wss://gw.example", "https://gw.example", false},
      {"https://gw.example.", "https://gw.example", false},
      {"https://otel.gw.example", "https://gw.example", false},
      {"https://gw.example:8443", "https://gw.example", false},
      {"", "https://gw.example", false},
      {"https://", "https://gw.example", false},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(names_gateway(c.endpoint, c.origin), c.want);
  }
}

TEST(GatewayAddress, IsLoopbackHost) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case k_cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"[::1]", true},
      {"::1", true},
      {"[[::1]]", true},
      {"LOCALHOST", false},
      {"localhost.", false},
      {"sub.localhost", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"[::2]", false},
      {"[::ffff:7f00:1]", false},
      {"0127.0.0.1", false},
      {"127.0.0.1.", false},
      {"127.1", false},
      {"", false},
      {"[]", false},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback_host(c.host), c.want);
  }
}

TEST(GatewayAddress, IsTrustedEndpoint) {
  struct Case {
    const char* url;
    bool want;
  };
  const Case k_cases[] = {
      {"https://gw.example/device", true},
      {"HTTPS://GW.EXAMPLE:8443/verify?user_code=ABCD", true},
      {"https://203.0.113.7/token", true},
      {"http://localhost:4000/token", true},
      {"http://127.0.0.1/x", true},
      {"http://127.1/", true},
      {"http://[::1]:80/", true},
      {"http://gw.example/token", false},
      {"http://10.0.0.1/", false},
      {"http://localhost./", false},
      {"http://sub.localhost/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"ftp://gw.example/", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"data:text/html,x", false},
      {"gw.example", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_trusted_endpoint(c.url), c.want);
  }
}

// An https gateway's codes and tokens go to https alone; plain http on loopback only for a
// gateway that is itself plain http on loopback, in every spelling the parser makes 127.0.0.1.
TEST(GatewayAddress, IsCredentialEndpointFollowsTheGatewaysScheme) {
  struct Case {
    const char* url;
    const char* origin;
    bool want;
  };
  const Case k_cases[] = {
      {"https://gw.example/token", "https://gw.example", true},
      {"https://auth.example:8443/token", "https://gw.example", true},
      {"https://127.0.0.1:4000/token", "https://gw.example", true},
      {"https://gw.example/token", "http://127.0.0.1:4000", true},
      {"http://127.0.0.1:9/token", "https://127.0.0.1:4000", false},
      {"http://127.1:9/token", "https://127.0.0.1:4000", false},
      {"http://0x7f.1:9/token", "https://gw.example", false},
      {"http://2130706433:9/token", "https://gw.example", false},
      {"http://localhost:8080/token", "https://gw.example", false},
      {"http://[::1]:8080/token", "https://gw.example", false},
      {"http://gw.example/token", "https://gw.example", false},
      {"http://127.0.0.1:9/token", "http://127.0.0.1:4000", true},
      {"http://127.1:9/token", "http://localhost:4000", true},
      {"http://0x7f.1:9/token", "http://127.0.0.1:4000", true},
      {"http://2130706433:9/token", "http://[::1]:4000", true},
      {"http://localhost:9/token", "http://127.0.0.1:4000", true},
      {"http://gw.example/token", "http://127.0.0.1:4000", false},
      {"http://10.0.0.1/token", "http://127.0.0.1:4000", false},
      {"http://127.0.0.1:9/token", "http://gw.example", false},
      {"ftp://127.0.0.1/token", "http://127.0.0.1:4000", false},
      {"https://", "https://gw.example", false},
      {"not a url", "https://gw.example", false},
      {"http://127.0.0.1:9/token", "not an origin", false},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(std::string(c.url) + " for " + c.origin);
    EXPECT_EQ(is_credential_endpoint(c.url, c.origin), c.want);
  }
}

// Whether this process has ICU's common library mapped.
bool icu_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return all.find("libicuuc.so") != std::string::npos;
}

// Run in a fresh process (see below): a child of fork alone would inherit whatever ICU
// mapping earlier tests of this process made.
std::string icu_probe() {
  std::string report = icu_mapped() ? "mapped at start\n" : "";
  const char* ascii[] = {"gw.example",
                         "HTTPS://GW.Example:443/",
                         "http://[::1]:4000",
                         "http://127.1",
                         "https://xn--bcher-kva.example",
                         "https://%47W.example",
                         "https://[::1",
                         "gw .example",
                         "http://gw.example"};
  for (const char* text : ascii) (void)normalize_gateway(text);
  (void)names_gateway("https://gw.example/otel", "https://gw.example");
  (void)is_trusted_endpoint("https://gw.example/device");
  report += icu_mapped() ? "ascii: icu\n" : "ascii: no icu\n";
  report += outcome(normalize_gateway("b\xC3\xBC"
                                      "cher.example")) +
            "\n";
  report += icu_mapped() ? "non-ascii: icu\n" : "non-ascii: no icu\n";
  return report;
}

TEST(GatewayAddressIcu, AsciiAddressesMapNoIcu) {
  if (const char* out = std::getenv("VELMORA_ICU_PROBE_OUT")) {
    std::ofstream(out) << icu_probe();
    std::fflush(nullptr);
    _exit(0);
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  test::TempDir home;
  const std::string out = home / "probe.txt";
  test::RunOptions options;
  options.home = home.path();
  options.env["VELMORA_ICU_PROBE_OUT"] = out;
  auto run = test::run_program(self, {"--gtest_filter=GatewayAddressIcu.AsciiAddressesMapNoIcu"}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(test::read_file(out), "ascii: no icu\nhttps://xn--bcher-kva.example\nnon-ascii: icu\n");
}

// The same through the real binary: the dynamic loader reports every library it maps.
TEST(GatewayAddressIcu, LoginLoadsIcuOnlyForNonAsciiHosts) {
  struct Case {
    const char* address;
    bool loads_icu;
  };
  const Case k_cases[] = {
      {"http://gw.example", false},
      {"http://b\xC3\xBC"
       "cher.example",
       true},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.address);
    test::TempDir home;
    test::RunOptions options;
    options.home = home.path();
    options.env["VELMORA_HOME"] = home.path();
    options.env["LD_DEBUG"] = "files";
    auto run = test::run_velmora({"login", c.address}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("velmora: "s + c.address + k_plain_http + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("file=libicuuc.so") != std::string::npos, c.loads_icu) << run.err;
  }
}

}  // namespace
}  // namespace velmora
