#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace velmora {

// usage exits 2, failure exits 1, cancelled (the user pressed Ctrl-C) exits 130.
enum class ErrorKind { usage, failure, cancelled };

// What a failure is about, told where it arises, so that a person at a terminal can be shown
// the fix without anyone reading the message text again. Never shown to another program.
enum class Cause {
  none,
  tls_not_spoken,       // the TLS handshake failed: the server may speak plain http
  connection_refused,   // nothing accepted the connection
  name_not_resolved,    // the host name did not resolve
  timed_out,            // no answer within the time limit
  tls_untrusted,        // the server's certificate was not trusted
  proxy_failed,         // the proxy could not be reached or refused the tunnel
  keyring_locked,       // the keyring stayed locked (no prompt could be shown, or it was refused)
  keyring_unreachable,  // no Secret Service on the session bus
  keyring_silent,       // a Secret Service that did not answer in time (stopped, hung)
  sign_in_denied,
  sign_in_expired,
  not_json,          // a gateway answer that is not JSON
  not_a_gateway,     // discovery was not answered with a document
  address_from_env,  // the gateway address that failed came from a variable, not from the user
  session_rejected,  // the gateway refused the session's token (401): a new sign-in is needed
};

struct Error {
  ErrorKind kind = ErrorKind::failure;
  std::string message;
  Cause cause = Cause::none;
  // What the cause concerns: the gateway origin, the request URL, or for a proxy the variable
  // it came from. Never a secret.
  std::string subject = {};

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// `VELMORA_TRY(expr)` passes a failure up: it evaluates `expr` (a call that gives a
// std::expected, usually a Result; never a variable, which it would move from), returns its
// error from the enclosing function when it holds one, and otherwise yields its value (moved
// out; nothing for an expected of void):
//
//   auto text = VELMORA_TRY(read_file(path));   // text is the std::string itself
//   VELMORA_TRY(save(text));                      // a Result<void>: passed up or nothing
//
// Use it only where the error goes up as it came; where the caller adds context or changes
// the kind, write the check out. It is a GNU statement expression (g++ and clang both take it);
// the counter gives each use its own name, so uses may nest without shadowing.
#define VELMORA_TRY(expr) VELMORA_TRY_WITH_(expr, VELMORA_TRY_NAME_(velmora_try_, __COUNTER__))
#define VELMORA_TRY_NAME_(prefix, n) VELMORA_TRY_JOIN_(prefix, n)
#define VELMORA_TRY_JOIN_(prefix, n) prefix##n
#define VELMORA_TRY_WITH_(expr, name)                                                 \
  ({                                                                                  \
    auto&& name = (expr);                                                             \
    static_assert(!std::is_lvalue_reference_v<decltype(name)>,                        \
                  "VELMORA_TRY moves from its operand: pass a call, not a variable"); \
    if (!name) return std::unexpected(std::move(name).error());                       \
    *std::move(name);                                                                 \
  })

// A failure (exit status 1) carrying `message`, and what it is about when there is a cause.
inline std::unexpected<Error> failure(std::string message, Cause cause = Cause::none, std::string subject = {}) {
  return std::unexpected(Error{ErrorKind::failure, std::move(message), cause, std::move(subject)});
}

// A failure with a new `message` that keeps the cause of `from`.
inline std::unexpected<Error> failure(std::string message, const Error& from) {
  return failure(std::move(message), from.cause, from.subject);
}

// A usage error (exit status 2) carrying `message`.
inline std::unexpected<Error> usage_error(std::string message) {
  return std::unexpected(Error{ErrorKind::usage, std::move(message)});
}

// The user cancelled (exit status 130).
inline std::unexpected<Error> cancelled(std::string message) {
  return std::unexpected(Error{ErrorKind::cancelled, std::move(message)});
}

}  // namespace velmora
