#include "commands/hints.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// The end-to-end cases are in terminal_test.cpp; these are the ones a test run cannot cause
// quickly, and the rules that hold for every hint.
TEST(Hints, ComeFromTheCauseAlone) {
  struct Case {
    const char* name;
    Error error;
    std::optional<std::string> want;
  };
  const Case k_cases[] = {
      {"no cause", Error{ErrorKind::failure, "https://gw.example: error sending request"}, std::nullopt},
      {"time limit", Error{ErrorKind::failure, "anything", Cause::timed_out, "https://gw.example"},
       "hint: https://gw.example did not answer in time: is it reachable from this network, or does the network "
       "need a proxy (HTTPS_PROXY)?\n"},
      {"no TLS from a host that is not loopback",
       Error{ErrorKind::failure, "anything", Cause::tls_not_spoken, "https://gw.example:8080"},
       "hint: https://gw.example:8080 did not answer in TLS: are the address and port right? (plain http is "
       "accepted for loopback addresses only)\n"},
      {"the subject's origin, not its path",
       Error{ErrorKind::failure, "anything", Cause::not_json, "https://gw.example/v1/models?x=1"},
       "hint: https://gw.example answered with something other than JSON: a captive portal (sign in to the "
       "network "
       "in a browser first), or an address that is not the gateway's\n"},
      {"the system store when no variable names the CA",
       Error{ErrorKind::failure, "anything", Cause::tls_untrusted, ""},
       "hint: the gateway's certificate is not trusted by the system store: for an organisation's own CA, name "
       "its "
       "bundle in SSL_CERT_FILE (or a certificate directory in SSL_CERT_DIR); a proxy that intercepts TLS needs "
       "its "
       "CA there too\n"},
      {"a silent keyring while reading: resume it, or sign in again into the file",
       Error{ErrorKind::failure,
             "the session for https://gw.example is in the OS secure store, which could not be "
             "opened: Platform failure: the Secret Service did not answer within 5 seconds",
             Cause::keyring_silent, "https://gw.example"},
       "hint: the keyring on this session bus did not answer: it is stopped or hung (a suspended or locked desktop "
       "session); resume or restart it, or sign in again with the session kept in the file: VELMORA_STORAGE=file "
       "velmora login https://gw.example\n"},
      {"a silent keyring while signing out: only that keyring helps",
       Error{ErrorKind::failure, "could not remove the session for https://gw.example from the OS secure store: x",
             Cause::keyring_silent, "https://gw.example"},
       "hint: the keyring on this session bus did not answer: it is stopped or hung (a suspended or locked desktop "
       "session); resume or restart it, then sign out again\n"},
      {"no keyring while signing out",
       Error{ErrorKind::failure, "could not remove the session for https://gw.example from the OS secure store: x",
             Cause::keyring_unreachable, "https://gw.example"},
       "hint: no keyring answers on this session bus, and the session's secret is in the one that held it: sign "
       "out from a shell of that desktop session\n"},
      {"no keyring and no gateway named (the probe)", Error{ErrorKind::failure, "x", Cause::keyring_unreachable, ""},
       "hint: no keyring answers on this session bus: start one (dbus-run-session, then gnome-keyring-daemon "
       "--unlock), or keep sessions in a file with VELMORA_STORAGE=file\n"},
      {"a subject that is not a URL gives none", Error{ErrorKind::failure, "x", Cause::sign_in_denied, "??"},
       std::nullopt},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hint_for(c.error), c.want);
  }
}

}  // namespace
}  // namespace velmora
