/*
 * Obtains a fresh session, asks its gateway for the model list and prints one line for each entry,
 * in the order received. The lines are gathered first and printed in one call, so a failure in
 * either earlier step prints no partial list.
 */
#include "commands/models.hpp"

#include <fmt/format.h>

#include "gateway/model_list.hpp"
#include "lib/base/output.hpp"
#include "lib/base/utf8.hpp"
#include "lib/text/terminal_text.hpp"
#include "use_cases/renewal.hpp"

namespace velmora {

namespace {

std::string model_line(const Json& entry) {
  std::string id = "?";
  const Json* display = nullptr;
  if (entry.is_object()) {
    if (auto it = entry.find("id"); it != entry.end() && it->is_string()) id = it->get<std::string>();
    if (auto it = entry.find("display_name"); it != entry.end() && it->is_string()) display = &*it;
  }
  // Compared as received, printed as terminal_safe(): the padding counts what the terminal gets. An id
  // is printed whole, since a program may read it back.
  if (!display || display->get_ref<const std::string&>() == id) return fmt::format("{}\n", terminal_safe_whole(id));
  std::string id_text = terminal_safe_whole(id);
  size_t width = utf8_code_points(id_text);
  // An id of 12 code points gets 28 spaces and then the separator, so the names line up. From 40
  // on only the separator is left; without the test the unsigned subtraction would wrap.
  return fmt::format("{}{} {}\n", id_text, std::string(width < 40 ? 40 - width : 0, ' '),
                     terminal_safe(display->get_ref<const std::string&>()));
}

}  // namespace

Result<void> run_models(const ModelsCommand& command) {
  auto fresh = VELMORA_TRY(fresh_session(command.gateway, k_token_margin));
  auto list = VELMORA_TRY(fetch_models(fresh.origin, fresh.session.jwt));
  // Having no list is not a failure: the notice goes to standard error and the command still
  // succeeds.
  if (!list) {
    print_err(fmt::format("{} serves no models to {}\n", fresh.origin, session_identity(fresh.session)));
    return {};
  }
  std::string out;
  for (const Json& entry : *list) out += model_line(entry);
  print_out(out);
  return {};
}

}  // namespace velmora
