// The command line parser. Input: the arguments, separated by NUL bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/cli.hpp"
#include "fuzz_check.hpp"
#include "lib/base/utf8.hpp"

namespace velmora::fuzz {
namespace {

// Whether `value` was typed: an argument of its own, or the value of --gateway=.
bool is_an_argument(const std::vector<std::string>& args, const std::optional<std::string>& value) {
  // A command that carries no gateway has nothing to trace back, so an unset value passes.
  if (!value) return true;
  // The search starts at 1, so a gateway that matches only args[0] counts as coming from nowhere.
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == *value || args[i] == "--gateway=" + *value) return true;
  return false;
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  std::vector<std::string> args;
  // Empty input gives no arguments, while a lone NUL gives two empty ones.
  if (size > 0) {
    std::string_view input = fuzz::as_text(data, size);
    for (;;) {
      const size_t nul = input.find('\0');
      // Without another NUL, substr takes the whole rest, so the last argument is added before the
      // loop ends.
      args.emplace_back(input.substr(0, nul));
      if (nul == std::string_view::npos) break;
      input.remove_prefix(nul + 1);
    }
  }
  auto parsed = parse_args(args);
  if (const auto* error = std::get_if<ParseError>(&parsed)) {
    fuzz::check(!error->message.empty(), "empty parse error");
    fuzz::check(is_valid_utf8(error->message), "parse error is not UTF-8", error->message);
    return 0;
  }
  const auto& command = std::get<ParsedCommand>(parsed);
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        // Resolved at compile time, so a command type without a gateway member skips both checks.
        if constexpr (std::is_same_v<C, LoginCommand>) {
          fuzz::check(fuzz::is_an_argument(args, c.gateway), "login gateway from nowhere");
        } else if constexpr (requires { c.gateway; }) {
          fuzz::check(fuzz::is_an_argument(args, c.gateway), "gateway from nowhere");
        }
        // Only help may come from an empty argument list.
        if constexpr (!std::is_same_v<C, HelpCommand>) fuzz::check(!args.empty(), "command from no arguments");
      },
      command);
  return 0;
}
