#pragma once

#include <string>

namespace velmora::test {

// A test certificate authority and a server certificate it signed for "127.0.0.1" and
// "localhost", made with the openssl command in a temporary directory that lives as long as
// the process. PEM files.
struct TestTls {
  std::string dir;
  std::string ca_file;        // the authority's certificate: what a client trusts
  std::string ca_dir;         // a hashed directory holding only that certificate
  std::string cert_file;      // the server certificate
  std::string key_file;       // its private key
  std::string other_ca_file;  // an unrelated authority that did not sign the server certificate
};

// Made on the first call; throws std::runtime_error when openssl fails.
const TestTls& test_tls();

}  // namespace velmora::test
