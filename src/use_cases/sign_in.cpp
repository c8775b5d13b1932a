#include "use_cases/sign_in.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "gateway/curl.hpp"
#include "gateway/device_grant.hpp"
#include "gateway/discovery.hpp"
#include "gateway/http.hpp"
#include "lib/address/gateway_address.hpp"
#include "lib/address/url.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/output.hpp"
#include "lib/base/redaction.hpp"
#include "lib/base/time_text.hpp"
#include "lib/base/utf8.hpp"
#include "lib/json/record.hpp"
#include "lib/os/browser.hpp"
#include "lib/os/signal_watch.hpp"
#include "lib/os/trace.hpp"
#include "lib/store/session_store.hpp"
#include "lib/text/qr_code.hpp"
#include "lib/text/terminal_text.hpp"
#include "lib/text/waiting_line.hpp"

namespace velmora {

namespace {

// Polls the token endpoint until the gateway gives tokens, refuses, or the code expires; a person
// at a terminal sees the waiting line meanwhile.
Result<Tokens> wait_for_tokens(GatewayHandle& handle, const std::string& token_endpoint, const DeviceAuth& auth,
                               uint64_t deadline, const std::string& origin, const InterruptWatch& interrupt) {
  WaitingLine line(stderr_draws());
  uint64_t interval = auth.interval == 0 ? 1 : auth.interval;
  const auto device_code = sent_forms(auth.device_code);
  for (;;) {
    const auto wait = std::chrono::seconds(poll_wait(interval, deadline, now_secs()));
    const auto wake = std::chrono::steady_clock::now() + wait;
    if (line.on_terminal()) {
      // The countdown moves once a second.
      for (auto tick = std::chrono::steady_clock::now(); tick < wake; tick += std::chrono::seconds(1)) {
        uint64_t now = now_secs();
        line.show(deadline > now ? deadline - now : 0);
        if (!interrupt.sleep_until(std::min(wake, tick + std::chrono::seconds(1)))) break;
      }
    } else {
      interrupt.sleep_until(wake);
    }
    // The waiting line erases itself on the way out, before main prints the failure.
    if (interrupt.interrupted()) return cancelled("sign-in cancelled");
    if (now_secs() > deadline)
      return failure("the sign-in code expired before it was confirmed", Cause::sign_in_expired, origin);
    // The request's trace line must not land at the end of the waiting line.
    if (trace_on_stderr()) line.erase();
    Result<Poll> poll = [&] {
      // SIGINT is held back meanwhile, so the transfer itself asks whether Ctrl-C was pressed.
      CurlStopWhen stop([&] { return interrupt.interrupted(); });
      return poll_once(handle, token_endpoint, auth.device_code);
    }();
    if (interrupt.interrupted()) return cancelled("sign-in cancelled");
    if (!poll) return std::unexpected(poll.error());
    if (poll->tokens) return std::move(*poll->tokens);
    const auto& code = poll->error_code;
    const bool again = code == "authorization_pending" || code == "slow_down";
    if (code == "slow_down") interval = saturating_add(interval, 5);
    // A gateway may quote the request back in its error code, device code and all.
    const std::optional<std::string> shown_code =
        code ? std::optional(terminal_safe(without_secrets(*code, {device_code[0], device_code[1]}))) : std::nullopt;
    trace("device poll: HTTP {}, {}{}", poll->status, shown_code.value_or("no error code"),
          again ? fmt::format("; next poll in {} s", interval) : std::string());
    if (again) continue;
    if (code == "access_denied") return failure("sign-in was denied at the gateway", Cause::sign_in_denied, origin);
    if (code == "expired_token")
      return failure("the sign-in code expired before it was confirmed", Cause::sign_in_expired, origin);
    return failure(
        http_status_text(shown_url(token_endpoint), poll->status, shown_code.value_or("with no error code")));
  }
}

// The gateway's discovery document, with its issuer and both endpoints checked before anything
// carries a code: the endpoints will receive secrets (the device code, then the refresh token in
// every renewal), so a wrong one is refused before the user is asked to do anything, with the
// text post_form would give. A document that names another issuer speaks for another server
// (a proxy's internal address, a copied configuration), whatever its endpoints say.
Result<Discovery> discover_endpoints(GatewayHandle& handle) {
  auto discovery = VELMORA_TRY(fetch_discovery(handle));
  if (!names_gateway(discovery.issuer, handle.origin()))
    return failure(fmt::format("{}: the issuer \"{}\" is not the gateway {}", discovery_url(handle.origin()),
                               shown_url(discovery.issuer), handle.origin()));
  for (const std::string* endpoint : {&discovery.device_authorization_endpoint, &discovery.token_endpoint}) {
    VELMORA_TRY(check_credential_endpoint(*endpoint, handle.origin()));
  }
  return discovery;
}

// "{program} was not found", "{program} is not executable", "{program} could not be started:
// {reason}", "{program} exited with status {n}" or "{program} was ended by signal {n}".
std::string launch_failure_text(const LaunchFailure& problem) {
  std::string program = terminal_safe(problem.program);
  switch (problem.kind) {
    case LaunchFailure::Kind::not_found: return fmt::format("{} was not found", program);
    case LaunchFailure::Kind::not_executable: return fmt::format("{} is not executable", program);
    case LaunchFailure::Kind::not_started:
      return fmt::format("{} could not be started: {}", program,
                         std::error_code(problem.number, std::generic_category()).message());
    case LaunchFailure::Kind::exited: return fmt::format("{} exited with status {}", program, problem.number);
    case LaunchFailure::Kind::signalled: return fmt::format("{} was ended by signal {}", program, problem.number);
  }
  return program;
}

// Opens the link in a browser and says so on stderr; whether it opened. Only a person at a
// terminal is told that it did not: the launcher is watched there, and what other programs
// read stays as it always was.
bool show_in_browser(std::string_view link, const InterruptWatch& interrupt) {
  if (!stderr_is_terminal()) {
    const bool started = open_browser(link);
    if (started) print_err("(opened in your browser)\n");
    return started;
  }
  auto launcher = start_browser(link);
  std::expected<void, LaunchFailure> opened =
      launcher ? watch_launcher(*launcher, interrupt) : std::unexpected(launcher.error());
  // Cancelled meanwhile: the next line is the cancellation.
  if (interrupt.interrupted()) return true;
  if (!opened) {
    print_err(fmt::format("(could not open your browser: {})\n", launch_failure_text(opened.error())));
    return false;
  }
  print_err("(opened in your browser)\n");
  return true;
}

// Why the link from the gateway is not handed to another program or drawn, or nullopt when it
// is a web link that may be. One with a user name can read as another host than the one it opens
// ("https://gw.example%2F…@elsewhere"), all the more once cut for the screen; plain http to
// another host would carry the sign-in in the clear; any other scheme is no web page at all.
std::optional<std::string_view> why_not_opened(std::string_view link) {
  const auto parsed = parse_url(link);
  if (!parsed) return "the link is not a web address";
  if (!parsed->username.empty()) return "the link has a user name in it";
  if (!parsed->password.empty()) return "the link has a password in it";
  if (!parsed->host || parsed->host->text.empty()) return "the link is not a web address";
  if (parsed->scheme == "https") return std::nullopt;
  if (parsed->scheme != "http") return "the link is not an http or https address";
  if (is_loopback_host(parsed->host->text)) return std::nullopt;
  return "plain http to another host";
}

// Shows the link and the code (opening a browser, or a QR code at a terminal), then polls
// `token_endpoint` until the user has confirmed. From the moment the user can act on the link
// until the answer, Ctrl-C cancels the sign-in.
Result<Tokens> confirm_at_gateway(GatewayHandle& handle, const std::string& token_endpoint, const DeviceAuth& auth,
                                  const std::string& origin, NoBrowser no_browser) {
  const std::string& given = auth.verification_uri_complete ? *auth.verification_uri_complete : auth.verification_uri;
  // The link as the URL parser serialises it, the host in its ASCII form: what the person reads
  // is what the browser opens, and a host that only looks like the gateway's shows as "xn--…".
  const auto parsed = parse_url(given);
  const std::string link = parsed ? parsed->href() : given;
  InterruptWatch interrupt;
  print_err(fmt::format("Sign in at {}\nConfirm code {}\n", terminal_safe(link), terminal_safe(auth.user_code)));
  if (stderr_is_terminal() && parsed && parsed->host && !parsed->host->text.empty()) {
    const auto gateway = parse_url(origin);
    if (gateway && gateway->host && gateway->host->text != parsed->host->text)
      print_err(fmt::format("note: this link is on {}, not on the gateway's host {}\n", parsed->host->text,
                            gateway->host->text));
  }
  // The link comes from the gateway: only a web link is handed to another program; any other is
  // shown, never opened or drawn. A person is told why no browser comes.
  const auto refused = why_not_opened(link);
  const bool web_link = !refused;
  if (refused && no_browser == NoBrowser::no && stderr_is_terminal())
    print_err(fmt::format("(not opened: {})\n", *refused));
  const bool opened = no_browser == NoBrowser::no && web_link && show_in_browser(link, interrupt);
  if (!opened && web_link && stderr_draws()) {
    // For a phone, when no browser here shows the page.
    const unsigned columns = terminal_columns();
    if (auto qr = qr_code_text(link, columns)) {
      if (!qr->drawn.empty())
        print_err_drawn(qr->drawn);
      else
        print_err(fmt::format("(the QR code of the link needs a terminal {} columns wide; this one has {})\n",
                              qr->needed_columns, columns));
    }
  }
  const uint64_t deadline = saturating_add(now_secs(), auth.expires_in);
  // A terminal that cannot redraw a countdown (TERM=dumb) is told the code's lifetime once.
  if (stderr_is_terminal() && !stderr_draws())
    print_err(fmt::format("Waiting for confirmation \u2014 the code expires in {}; Ctrl-C cancels\n",
                          format_duration(auth.expires_in)));
  // For support: how long the gateway gave, and how often it may be asked. A trace read on a
  // pipe keeps its lines as they always were.
  if (trace_timed())
    trace("device authorization: expires_in {} s (until {}), interval {} s", auth.expires_in, trace_epoch(deadline),
          auth.interval);
  return wait_for_tokens(handle, token_endpoint, auth, deadline, origin, interrupt);
}

// The closing lines on stderr: who is signed in, where the session went when no secure store
// took it, and when a session without a refresh token ends.
void report_signed_in(const std::string& origin, const Session& session, const SignedIn& kept, const Tokens& tokens,
                      const std::string& file_path) {
  const StoreOutcome& outcome = kept.outcome;
  const PendingLeft& left = kept.left;
  print_err(fmt::format("Signed in to {} as {}\n", origin, session_identity(session)));
  if (auto failed = left.failures.find(origin); outcome.old_entry_recorded && failed != left.failures.end())
    print_err(
        warning_line(fmt::format("the session is kept in {}; the old one stays in the OS secure store until a "
                                 "later run reaches it and removes it ({})",
                                 lossy_utf8(file_path), failed->second)));
  if (outcome.kind == StoreKind::fallback)
    print_err(warning_line(fmt::format("no secure storage here ({}); the session is kept in {}, readable only by you",
                                       outcome.fallback_reason, lossy_utf8(file_path))));
  if (!tokens.refresh_token)
    print_err(fmt::format(
        "note: the gateway issued no refresh token, so this session ends in {} and needs a new login then\n",
        format_duration(tokens.expires_in)));
}

}  // namespace

Result<Session> device_sign_in(const std::string& origin, NoBrowser no_browser) {
  // Before any traffic: never ask the user to sign in when the session would have nowhere to go.
  const SessionStore store;
  VELMORA_TRY(store.check_ready_for_sign_in(origin));

  GatewayHandle handle = new_gateway_handle(origin);
  auto discovery = VELMORA_TRY(discover_endpoints(handle));
  auto auth = VELMORA_TRY(request_device_code(handle, discovery.device_authorization_endpoint));
  auto tokens = VELMORA_TRY(confirm_at_gateway(handle, discovery.token_endpoint, auth, origin, no_browser));

  Session session = tokens_to_session(tokens, discovery.token_endpoint, now_secs());
  // On a fresh read under the lock (never held during the wait for the user): what other runs
  // changed meanwhile is kept, and a renewal in flight is not overwritten.
  auto kept = VELMORA_TRY(store.keep_signed_in(origin, session));
  report_signed_in(origin, session, kept, tokens, store.file_path());
  return session;
}

}  // namespace velmora
