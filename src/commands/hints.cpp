/*
 * Turns an Error into advice for a person at a terminal. The error's subject is first split into a
 * Place, then the cause picks the wording, and the Place or the raw subject fills in the names.
 * Keyring causes go through keyring_hint, which also looks at the message to tell a sign-out from
 * other work. Where a hint needs an address and the subject gives none, there is no hint, except
 * for keyring failures, which have wording without one.
 */
#include "commands/hints.hpp"

#include <fmt/format.h>

#include "lib/address/gateway_address.hpp"
#include "lib/address/url.hpp"
#include "lib/base/login_fix.hpp"

namespace velmora {

namespace {

// The parts of a subject URL or origin that a hint names; empty when it does not parse.
struct Place {
  std::string origin;         // "https://localhost:18090"
  std::string host_and_port;  // "localhost:18090"
  std::string host;           // "localhost"
  bool loopback = false;
};

// A subject that does not parse, or has no host, gives a Place of empty strings with loopback
// false. Callers test origin.empty() to detect this, so a parsed Place must keep a non-empty
// origin.
Place place_of(const std::string& subject) {
  auto url = parse_url(subject);
  if (!url || !url->host) return {};
  return Place{url->origin(), url->host_and_port(), url->hostname(), is_loopback_host(url->host->text)};
}

// Whether `typed` named a loopback host without a scheme or a port, which became
// https://host (port 443): a gateway on this machine more often serves plain http elsewhere.
bool bare_loopback(const Place& place, const std::optional<std::string>& typed) {
  return typed && typed->find("://") == std::string::npos && place.loopback && place.origin.starts_with("https://") &&
         place.host_and_port == place.host;
}

// A keyring that is locked, missing or silent. What helps depends on what failed: a sign-out
// needs that very keyring; a session can instead be signed in to again and kept in the file.
std::string keyring_hint(const Error& error, const Place& place) {
  // This prefix has to match the text that the failing removal puts in its message. If that
  // wording changes, a failed sign-out falls through to the advice about signing in again.
  const bool removing = error.message.starts_with("could not remove the session for ");
  std::string what;
  switch (error.cause) {
    case Cause::keyring_locked:
      what =
          "the keyring is locked and no unlock prompt could be shown here: unlock it (log in to it on the "
          "desktop, or run gnome-keyring-daemon --unlock)";
      break;
    case Cause::keyring_silent:
      what =
          "the keyring on this session bus did not answer: it is stopped or hung (a suspended or locked "
          "desktop session); resume or restart it";
      break;
    // Of the three causes hint_text sends here, this is keyring_unreachable.
    default:
      // Returns early because a newly started keyring would not hold the secret to be removed, so
      // the advice below cannot help a sign-out.
      if (removing)
        return "no keyring answers on this session bus, and the session's secret is in the one that held it: "
               "sign out from a shell of that desktop session";
      what =
          "no keyring answers on this session bus: start one (dbus-run-session, then gnome-keyring-daemon "
          "--unlock)";
      break;
  }
  if (removing) return what + ", then sign out again";
  // Without an origin the login command could not be completed, so the variable is named alone.
  if (place.origin.empty()) return what + ", or keep sessions in a file with VELMORA_STORAGE=file";
  return fmt::format("{}, or sign in again with the session kept in the file: VELMORA_STORAGE=file velmora login {}",
                     what, place.origin);
}

}  // namespace

std::optional<std::string> hint_text(const Error& error, const std::optional<std::string>& typed_gateway) {
  // Computed for every cause, though the subject is not always an address: some cases below print
  // it as the name of a variable or a certificate store and leave the Place unused.
  const Place place = place_of(error.subject);
  switch (error.cause) {
    case Cause::none: return std::nullopt;
    case Cause::tls_not_spoken:
      if (place.origin.empty()) return std::nullopt;
      if (place.loopback)
        return fmt::format(
            "{} did not answer in TLS; if it serves plain http, give it as http://{} (accepted for loopback "
            "addresses only)",
            place.host_and_port, place.host_and_port);
      return fmt::format(
          "{} did not answer in TLS: are the address and port right? (plain http is accepted for loopback "
          "addresses only)",
          place.origin);
    case Cause::connection_refused:
      if (place.origin.empty()) return std::nullopt;
      // The "<port>" in this hint is literal text for the person to fill in, since nothing typed
      // says which port the gateway uses. An address with a port gets the general wording, which
      // repeats that port.
      if (bare_loopback(place, typed_gateway))
        return fmt::format(
            "nothing accepted the connection to {} on port 443: an address without a scheme means {}; a "
            "gateway on this machine that serves plain http is given as http://{}:<port>",
            place.host, place.origin, place.host);
      return fmt::format(
          "nothing accepted the connection to {}: is the gateway address right, and is the gateway up "
          "and reachable from here?",
          place.host_and_port);
    case Cause::name_not_resolved:
      if (place.origin.empty()) return std::nullopt;
      // Names the host alone, as the port plays no part in a name lookup.
      return fmt::format(
          "the name {} could not be looked up: is the gateway address right, and is this machine on "
          "the network (or VPN) that knows it?",
          place.host);
    case Cause::timed_out:
      if (place.origin.empty()) return std::nullopt;
      return fmt::format(
          "{} did not answer in time: is it reachable from this network, or does the network need a "
          "proxy (HTTPS_PROXY)?",
          place.origin);
    case Cause::tls_untrusted:
      // No check for an origin here: the subject names where trusted certificates came from, and
      // an empty one is worded as the system store.
      return fmt::format(
          "the gateway's certificate is not trusted by {}: for an organisation's own CA, name its bundle in "
          "SSL_CERT_FILE (or a certificate directory in SSL_CERT_DIR); a proxy that intercepts TLS needs its CA "
          "there too",
          error.subject.empty() ? std::string("the system store") : error.subject);
    case Cause::proxy_failed:
      if (error.subject.empty()) return std::nullopt;
      return fmt::format(
          "the request went through the proxy named by {}, which failed: check that variable, or add "
          "the gateway's host to NO_PROXY to connect directly",
          error.subject);
    case Cause::keyring_locked:
    case Cause::keyring_unreachable:
    case Cause::keyring_silent: return keyring_hint(error, place);
    case Cause::sign_in_denied:
      if (place.origin.empty()) return std::nullopt;
      // The suggested command carries the parsed origin, scheme included, so it does not depend on
      // how the address was first typed.
      return fmt::format("the sign-in was refused in the browser; to try again, run: velmora login {}", place.origin);
    case Cause::sign_in_expired:
      if (place.origin.empty()) return std::nullopt;
      return fmt::format("the code was not confirmed in time; to start again, run: velmora login {}", place.origin);
    case Cause::not_json:
      if (place.origin.empty()) return std::nullopt;
      return fmt::format(
          "{} answered with something other than JSON: a captive portal (sign in to the network in a "
          "browser first), or an address that is not the gateway's",
          place.origin);
    case Cause::address_from_env:
      return fmt::format(
          "that address came from {}: set it to the gateway's origin alone (scheme, host and port), or unset "
          "it to use the gateway last signed in to",
          error.subject);
    case Cause::session_rejected:
      if (place.origin.empty()) return std::nullopt;
      return with_login_fix("the gateway no longer takes this session, though it has not ended here; sign in again",
                            place.origin);
    case Cause::not_a_gateway:
      if (place.origin.empty()) return std::nullopt;
      return fmt::format("is {} the gateway's address? A captive portal or an ordinary web site answers like this",
                         place.origin);
  }
  // Reached only for a cause that matches no case, since each case returns. The switch has no
  // default, which lets a compiler's switch warning point out a newly added Cause.
  return std::nullopt;
}

std::optional<std::string> hint_for(const Error& error, const std::optional<std::string>& typed_gateway) {
  auto text = hint_text(error, typed_gateway);
  // No hint stays nullopt, so a caller never gets a "hint: " line with nothing after it.
  if (!text) return std::nullopt;
  return fmt::format("hint: {}\n", *text);
}

}  // namespace velmora
