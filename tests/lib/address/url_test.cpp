#include "lib/address/url.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/address/idna.hpp"

namespace velmora {
namespace {

std::string read_data(const std::string& name) {
  std::ifstream in(std::string(VELMORA_TEST_DATA) + "/url/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool is_hex4(std::string_view s) {
  return s.size() >= 4 &&
         std::all_of(s.begin(), s.begin() + 4, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

unsigned hex4(std::string_view s) {
  return static_cast<unsigned>(std::stoul(std::string(s.substr(0, 4)), nullptr, 16));
}

// The data holds lone surrogates ("\ud900"), which a browser turns into U+FFFD before parsing
// and which the JSON reader refuses; they are replaced here the way the browser does.
std::string replace_lone_surrogates(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i];
      continue;
    }
    std::string_view rest = std::string_view(json).substr(i + 2);
    if (json[i + 1] != 'u' || !is_hex4(rest)) {
      out += json.substr(i, 2);
      ++i;
      continue;
    }
    unsigned unit = hex4(rest);
    bool high = unit >= 0xD800 && unit <= 0xDBFF, low = unit >= 0xDC00 && unit <= 0xDFFF;
    std::string_view after = rest.substr(4);
    if (high && after.starts_with("\\u") && is_hex4(after.substr(2)) && hex4(after.substr(2)) >= 0xDC00 &&
        hex4(after.substr(2)) <= 0xDFFF) {
      out += json.substr(i, 12);
      i += 11;
    } else if (high || low) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out += json.substr(i, 6);
      i += 5;
    }
  }
  return out;
}

nlohmann::json load_json(const std::string& name) {
  auto text = read_data(name);
  EXPECT_FALSE(text.empty()) << name << " is missing";
  return nlohmann::json::parse(replace_lone_surrogates(text));
}

// A case that ICU 72 answers differently from the test data: what the data wants, and what
// ICU 72 gives ("failure" for a failure).
struct KnownDiff {
  std::string want;
  std::string got;
};

// Reads lines of the form "  DIFF in=<input> want=<output> got=<output> | <code points>".
std::map<std::string, KnownDiff> load_diffs(const std::string& name) {
  std::map<std::string, KnownDiff> diffs;
  std::istringstream in(read_data(name));
  for (std::string line; std::getline(in, line);) {
    auto in_at = line.find("DIFF in=");
    if (in_at == std::string::npos) continue;
    auto want_at = line.find(" want=", in_at);
    auto got_at = line.find(" got=", want_at);
    auto bar_at = line.find(" | ", got_at);
    if (want_at == std::string::npos || got_at == std::string::npos || bar_at == std::string::npos) {
      ADD_FAILURE() << name << ": unreadable line " << line;
      continue;
    }
    std::string input = line.substr(in_at + 8, want_at - in_at - 8);
    diffs[input] = {line.substr(want_at + 6, got_at - want_at - 6), line.substr(got_at + 5, bar_at - got_at - 5)};
  }
  EXPECT_FALSE(diffs.empty()) << name;
  return diffs;
}

std::string host_result(std::string_view input) {
  auto host = parse_host(input, OpaqueHost::no);
  return host ? host->text : "failure";
}

TEST(UrlWpt, UrlTestDataWithoutBase) {
  auto cases = load_json("urltestdata.json");
  size_t run = 0;
  for (const auto& c : cases) {
    if (!c.is_object() || !c["base"].is_null()) continue;
    ++run;
    const std::string input = c["input"].get<std::string>();
    SCOPED_TRACE(input);
    auto url = parse_url(input);
    if (c.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->href(), c["href"].get<std::string>());
    if (c.contains("origin")) {
      EXPECT_EQ(url->origin(), c["origin"].get<std::string>());
    }
    EXPECT_EQ(url->protocol(), c["protocol"].get<std::string>());
    EXPECT_EQ(url->username, c["username"].get<std::string>());
    EXPECT_EQ(url->password, c["password"].get<std::string>());
    EXPECT_EQ(url->host_and_port(), c["host"].get<std::string>());
    EXPECT_EQ(url->hostname(), c["hostname"].get<std::string>());
    EXPECT_EQ(url->port_text(), c["port"].get<std::string>());
    EXPECT_EQ(url->pathname(), c["pathname"].get<std::string>());
    EXPECT_EQ(url->search(), c["search"].get<std::string>());
    EXPECT_EQ(url->hash(), c["hash"].get<std::string>());
  }
  EXPECT_EQ(run, 555u);
}

// Both host files run through the host parser of a special URL. The inputs listed in the
// *_diffs_icu72.txt files are expected failures: ICU 72 carries Unicode 15.0's IDNA data, and
// these characters' mappings or status changed in later Unicode versions. They must still give
// ICU 72's answer; when one starts to pass, ICU 72's data has changed and its line can go.
// With any other ICU in use, every case must give the data file's answer.
void run_host_cases(const std::string& data_file, const std::string& diffs_file) {
  auto cases = load_json(data_file);
  auto icu = icu_library();
  ASSERT_TRUE(icu.has_value()) << icu.error().message;
  const bool recorded_icu = diffs_file.ends_with("_icu" + std::to_string(icu->major) + ".txt");
  auto diffs = recorded_icu ? load_diffs(diffs_file) : std::map<std::string, KnownDiff>{};
  size_t run = 0, diffs_seen = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"].get<std::string>();
    // The URL parser rejects an empty host before the host parser could see it.
    if (input.empty()) continue;
    ++run;
    SCOPED_TRACE(input);
    const std::string want = c["output"].is_null() ? "failure" : c["output"].get<std::string>();
    const std::string got = host_result(input);
    if (auto d = diffs.find(input); d != diffs.end()) {
      ++diffs_seen;
      EXPECT_EQ(d->second.want, want) << "the diffs file disagrees with " << data_file;
      EXPECT_NE(got, want) << "passes now: remove it from " << diffs_file;
      EXPECT_EQ(got, d->second.got);
    } else {
      EXPECT_EQ(got, want);
    }
  }
  EXPECT_GT(run, 0u);
  EXPECT_EQ(diffs_seen, diffs.size()) << diffs_file << " names inputs that " << data_file << " lacks";
}

TEST(UrlWpt, ToAscii) { run_host_cases("toascii.json", "toascii_diffs_icu72.txt"); }

TEST(UrlWpt, IdnaTestV2) { run_host_cases("IdnaTestV2.json", "idna_diffs_icu72.txt"); }

TEST(UrlParse, FailureTexts) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;
  };
  const Case k_cases[] = {
      {"no scheme", "gw.example", "relative URL without a base"},
      {"scheme not starting with a letter", "1https://gw.example", "relative URL without a base"},
      {"empty", "", "relative URL without a base"},
      {"no host", "https://", "empty host"},
      {"user info without host", "https://user@/", "empty host"},
      {"port without host", "https://:443", "empty host"},
      {"non-special user info without host", "sc://user@/", "empty host"},
      {"port too big", "https://gw.example:65536", "invalid port number"},
      {"port not a number", "https://gw.example:44a", "invalid port number"},
      {"octet too big", "https://1.2.3.256", "invalid IPv4 address"},
      {"address too big", "https://0x100000000", "invalid IPv4 address"},
      {"number-like last label", "https://gw.09", "invalid IPv4 address"},
      {"unclosed IPv6", "https://[::1", "invalid IPv6 address"},
      {"nine IPv6 pieces", "https://[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"},
      {"decoded percent sign", "https://gw%25.example", "invalid domain character"},
      {"forbidden host code point", "https://gw<.example", "invalid domain character"},
      {"NUL in the host", std::string("https://gw\0.example", 19), "invalid domain character"},
      {"opaque host", "sc://a<b/", "invalid domain character"},
      {"bad punycode beside Unicode", "https://xn--a.\xC3\x9F", "invalid international domain name"},
      {"decoded bytes not UTF-8", "https://%ff%fe.example", "invalid international domain name"},
      {"raw bytes not UTF-8", "https://gw\xff.example", "invalid international domain name"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    auto url = parse_url(c.input);
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error().message, c.message);
    EXPECT_EQ(url.error().kind, ErrorKind::failure);
  }
}

TEST(UrlParse, MoreThanFourGigabytes) {
  // Address space only: untouched anonymous pages cost no memory.
  const size_t size = size_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto url = parse_url(std::string_view(static_cast<const char*>(p), size));
  munmap(p, size);
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().message, "URLs more than 4 GB are not supported");
}

TEST(UrlParse, Components) {
  auto url = parse_url(" \tHTTPS://us\ner:p%40ss@GW.Example:8443/a/../b/./%2E/c?q=1#f \x01");
  ASSERT_TRUE(url.has_value()) << url.error().message;
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->host, (Host{HostKind::domain, "gw.example"}));
  EXPECT_EQ(url->port, std::optional<std::uint16_t>(8443));
  EXPECT_EQ(url->path, (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(url->opaque_path);
  EXPECT_EQ(url->query, std::optional<std::string>("q=1"));
  EXPECT_EQ(url->fragment, std::optional<std::string>("f"));
  EXPECT_EQ(url->href(), "https://user:p%40ss@gw.example:8443/b/c?q=1#f");
  EXPECT_EQ(url->origin(), "https://gw.example:8443");
}

TEST(UrlParse, HostKinds) {
  struct Case {
    const char* input;
    std::optional<Host> host;
    std::optional<std::uint16_t> port;
  };
  const Case k_cases[] = {
      {"http://127.1:80/", Host{HostKind::ipv4, "127.0.0.1"}, std::nullopt},
      {"http://0x7f.0.0.1:8080", Host{HostKind::ipv4, "127.0.0.1"}, 8080},
      {"https://[0:0:0:0:0:0:0:1]:443", Host{HostKind::ipv6, "[::1]"}, std::nullopt},
      {"https://[::ffff:127.0.0.1]", Host{HostKind::ipv6, "[::ffff:7f00:1]"}, std::nullopt},
      {"https://[1:0:0:2:0:0:0:3]", Host{HostKind::ipv6, "[1:0:0:2::3]"}, std::nullopt},
      {"https://b\xC3\xBC"
       "cher.example",
       Host{HostKind::domain, "xn--bcher-kva.example"}, std::nullopt},
      {"https:///gw.example", Host{HostKind::domain, "gw.example"}, std::nullopt},
      {"https:gw.example", Host{HostKind::domain, "gw.example"}, std::nullopt},
      {"https:\\\\gw.example:0443", Host{HostKind::domain, "gw.example"}, std::nullopt},
      {"sc://Gw.Example:1/", Host{HostKind::opaque, "Gw.Example"}, 1},
      {"sc://", Host{HostKind::empty, ""}, std::nullopt},
      {"file:///srv/gw", Host{HostKind::empty, ""}, std::nullopt},
      {"file://localhost/srv", Host{HostKind::empty, ""}, std::nullopt},
      {"mailto:someone@gw.example", std::nullopt, std::nullopt},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
  }
}

}  // namespace
}  // namespace velmora
