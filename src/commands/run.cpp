#include "commands/run.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "commands/enroll.hpp"
#include "commands/helpers.hpp"
#include "commands/logout.hpp"
#include "commands/models.hpp"
#include "commands/status.hpp"
#include "gateway/device_sign_in.hpp"
#include "lib/gateway_address.hpp"
#include "lib/output.hpp"

namespace velmora {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

Result<void> run_login(const LoginCommand& c) {
  auto origin = normalize_gateway(c.gateway);
  if (!origin) return std::unexpected(origin.error());
  // The sign-in prints its own report; the session itself is not needed here.
  auto session = device_sign_in(*origin, c.no_browser ? NoBrowser::yes : NoBrowser::no);
  if (!session) return std::unexpected(session.error());
  return {};
}

}  // namespace

Result<void> run(const ParsedCommand& command) {
  return std::visit(
      Overloaded{
          [](const LoginCommand& c) { return run_login(c); },
          [](const EnrollCommand& c) { return run_enroll(c); },
          [](const TokenCommand& c) { return run_token(c); },
          [](const OtelHeadersCommand& c) { return run_otel_headers(c); },
          [](const ModelsCommand& c) { return run_models(c); },
          [](const StatusCommand&) { return run_status(); },
          [](const LogoutCommand& c) { return run_logout(c); },
          [](const HelpCommand&) -> Result<void> {
            print_out(fmt::format("{}\n", k_usage));
            return {};
          },
          [](const VersionCommand&) -> Result<void> {
            print_out(fmt::format("velmora {}\n", k_version));
            return {};
          },
      },
      command);
}

int run_main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_args(args);
  if (auto* e = std::get_if<ParseError>(&parsed)) {
    print_err(fmt::format("velmora: {}\n\n{}\n", e->message, k_usage));
    return 2;
  }
  auto result = run(std::get<ParsedCommand>(parsed));
  int status = 0;
  if (!result) {
    print_err(fmt::format("velmora: {}\n", result.error().message));
    status = result.error().kind == ErrorKind::usage ? 2 : 1;
  }
  // A lost token line must not look like success to the caller; a command that failed has
  // already said why, once.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && status == 0) {
    print_err(fmt::format("velmora: failed to write to standard output: {}\n", std::strerror(errno)));
    return 1;
  }
  return status;
}

}  // namespace velmora
