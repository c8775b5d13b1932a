/*
 * Builds a throwaway certificate authority, an unrelated second one and a server certificate
 * signed by the first, running the openssl command once per step. test_tls() holds the directory
 * and the finished set as statics, while make_test_tls() fills the directory in dependency order:
 * signing needs the authority's key and the request, and rehash needs the copied certificate. A
 * failing command throws, so a half-made set is not returned.
 */
#include "support/test_tls.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "support/runner.hpp"
#include "support/spawn.hpp"

namespace velmora::test {

namespace {

// Runs openssl with `args`, its output thrown away; throws when it fails.
void openssl(const std::vector<std::string>& args) {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) throw std::runtime_error("/dev/null could not be opened");
  SpawnOptions options;
  options.in = null;
  options.out = null;
  options.err = null;
  const pid_t pid = spawn("openssl", args, options).pid;
  // Closed before the checks, so the throws below leave no descriptor open.
  close(null);
  if (pid < 0) throw std::runtime_error("openssl could not be started");
  const int status = reap(pid);
  // 127 is the usual status for a command that was not found, so it gets the same message as a
  // failed spawn.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) throw std::runtime_error("openssl could not be started");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line = "openssl";
    for (const auto& a : args) line += " " + a;
    throw std::runtime_error("failed: " + line);
  }
}

// Writes a self-signed NAME.pem and its NAME.key into `dir`. -nodes leaves the key unencrypted, so
// no passphrase is asked for; CA:TRUE and keyCertSign let verifiers accept it as an issuer.
void make_authority(const std::string& dir, const std::string& name, const std::string& cn) {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "7", "-subj", "/CN=" + cn, "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

TestTls make_test_tls(const TempDir& tmp) {
  TestTls tls;
  tls.dir = tmp.path();
  make_authority(tls.dir, "ca", "velmora test authority");
  make_authority(tls.dir, "other-ca", "unrelated test authority");
  tls.ca_file = tmp / "ca.pem";
  tls.other_ca_file = tmp / "other-ca.pem";
  tls.key_file = tmp / "server.key";
  tls.cert_file = tmp / "server.pem";
  write_file(tmp / "server.ext",
             "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
             "basicConstraints=critical,CA:FALSE\n"
             "keyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=serverAuth\n");
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", tls.key_file,
           "-out", tmp / "server.csr", "-subj", "/CN=127.0.0.1"});
  // The extensions come from server.ext because the request carries none; without the
  // subjectAltName entries, clients checking the host name would refuse the certificate.
  openssl({"x509", "-req", "-in", tmp / "server.csr", "-CA", tls.ca_file, "-CAkey", tmp / "ca.key", "-CAcreateserial",
           "-out", tls.cert_file, "-days", "7", "-extfile", tmp / "server.ext"});
  // A directory of its own, because `tmp` also holds other-ca.pem, which rehash would link as
  // well.
  tls.ca_dir = tmp / "ca-dir";
  std::filesystem::create_directory(tls.ca_dir);
  std::filesystem::copy_file(tls.ca_file, tls.ca_dir + "/ca.pem");
  openssl({"rehash", tls.ca_dir});
  return tls;
}

}  // namespace

const TestTls& test_tls() {
  // The directory goes away at exit with the function's other static.
  static const TempDir dir;
  static const TestTls tls = make_test_tls(dir);
  return tls;
}

}  // namespace velmora::test
