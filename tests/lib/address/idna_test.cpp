#include "lib/address/idna.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/runner.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

const std::string k_non_ascii =
    "b\xC3\xBC"
    "cher.example";
const std::string k_punycode = "xn--bcher-kva.example";

// The file behind a library this process has mapped whose path contains `name`.
std::string mapped_file(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash != std::string::npos && line.find(name, slash) != std::string::npos) return line.substr(slash);
  }
  return "";
}

std::string self_path() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  return std::string(self, static_cast<size_t>(n));
}

// What the loader picked and what it made of a non-ASCII domain, as one text.
std::string discovery_report() {
  std::string report;
  if (auto lib = icu_library())
    report = lib->soname + " ICU " + std::to_string(lib->major) + "\n";
  else
    report = "no ICU: " + lib.error().message + "\n";
  auto ascii = domain_to_ascii(k_non_ascii);
  return report + (ascii ? *ascii : "error: " + ascii.error().message) + "\n";
}

// The loader is run in a fresh copy of this test binary whose LD_LIBRARY_PATH holds only a
// directory of the test's making: there, libicuuc.so.N names with N higher than any installed
// ICU point at the real library (its entry points keep their own version suffix), at a library
// without the IDNA entry points, or at a file that is no library at all.
TEST(IdnaIcuDiscovery, TakesTheNewestUsableSonameOnTheSearchPath) {
  if (const char* out = std::getenv("VELMORA_ICU_DISCOVERY_OUT")) {
    std::ofstream(out) << discovery_report();
    std::fflush(nullptr);
    _exit(0);
  }
  auto installed = icu_library();
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  const std::string uc = mapped_file("/libicuuc.so");
  const std::string data = mapped_file("/libicudata.so");
  ASSERT_FALSE(uc.empty());
  ASSERT_FALSE(data.empty());
  const std::string want_icu = " ICU " + std::to_string(installed->major) + "\n" + k_punycode + "\n";

  struct Link {
    const char* name;
    std::string target;  // empty: an empty regular file
  };
  struct Case {
    const char* name;
    std::vector<Link> links;
    std::string want;
  };
  const Case k_cases[] = {
      {"a newer soname", {{"libicuuc.so.99", uc}}, "libicuuc.so.99" + want_icu},
      {"the newest has no IDNA entry points",
       {{"libicuuc.so.99", data}, {"libicuuc.so.98", uc}},
       "libicuuc.so.98" + want_icu},
      {"the newest is no library", {{"libicuuc.so.99", ""}, {"libicuuc.so.97", uc}}, "libicuuc.so.97" + want_icu},
  };
  const std::string self = self_path();
  ASSERT_FALSE(self.empty());
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string libs = dir / "lib";
    fs::create_directory(libs);
    for (const auto& link : c.links) {
      if (link.target.empty())
        test::write_file(libs + "/" + link.name, "");
      else
        fs::create_symlink(link.target, libs + "/" + link.name);
    }
    test::RunOptions options;
    options.home = dir.path();
    options.env["VELMORA_ICU_DISCOVERY_OUT"] = dir / "report.txt";
    options.env["LD_LIBRARY_PATH"] = libs;
    auto run =
        test::run_program(self, {"--gtest_filter=IdnaIcuDiscovery.TakesTheNewestUsableSonameOnTheSearchPath"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test::read_file(dir / "report.txt"), c.want);
  }
}

// The unshare invocations tried in turn: plain (root), then inside a user namespace.
const std::vector<std::string>* mount_namespace_form() {
  static const std::vector<std::vector<std::string>> forms = {
      {"-m", "--propagation", "private"},
      {"-r", "-m", "--propagation", "private"},
  };
  static const std::vector<std::string>* form = []() -> const std::vector<std::string>* {
    for (const auto& f : forms) {
      test::TempDir home;
      test::RunOptions options;
      options.home = home.path();
      std::vector<std::string> args = f;
      args.insert(args.end(), {"mount", "--bind", home.path(), home.path()});
      if (test::run_program("unshare", args, options).status == 0) return &f;
    }
    return nullptr;
  }();
  return form;
}

// Without any ICU (the installed one hidden under an empty file, in a mount namespace of this
// test), a non-ASCII address fails with the loader's reason while ASCII addresses still work:
// what a machine without the ICU package sees.
TEST(IdnaIcuDiscovery, WithoutIcuOnlyNonAsciiAddressesFail) {
  const auto* form = mount_namespace_form();
  if (!form) GTEST_SKIP() << "needs a mount namespace (unshare -m as root, or unshare -r -m)";
  ASSERT_TRUE(icu_library().has_value());
  const std::string uc = mapped_file("/libicuuc.so");
  ASSERT_FALSE(uc.empty());

  struct Case {
    std::string address;
    std::string want_err;
  };
  const Case k_cases[] = {
      {"http://" + k_non_ascii, "velmora: http://" + k_non_ascii +
                                    ": invalid international domain name (ICU not found: none of libicuuc.so.60 to "
                                    "libicuuc.so.120 can be opened)\n"},
      {"http://gw.example", "velmora: http://gw.example: plain http is only allowed for localhost\n"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.address);
    test::TempDir home;
    const std::string empty = home / "empty";
    test::write_file(empty, "");
    test::RunOptions options;
    options.home = home.path();
    options.env["VELMORA_HOME"] = home / "velmora";
    std::vector<std::string> args = *form;
    args.insert(args.end(), {"sh", "-c", "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "hide-icu", empty, uc,
                             VELMORA_BINARY, "login", c.address, "--no-browser"});
    auto run = test::run_program("unshare", args, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.want_err);
  }
}

}  // namespace
}  // namespace velmora
