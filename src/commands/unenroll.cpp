#include "commands/unenroll.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/address/gateway_address.hpp"
#include "lib/base/output.hpp"
#include "lib/base/utf8.hpp"
#include "lib/claude/receipt.hpp"
#include "lib/claude/settings.hpp"
#include "lib/os/fs.hpp"
#include "lib/os/home.hpp"
#include "lib/store/session_store.hpp"

namespace velmora {

namespace {

bool is_helper(const Json& doc, const char* key, std::string_view subcommand) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() && names_velmora_command(it->get_ref<const std::string&>(), subcommand);
}

// Whether `base_url` names a gateway this store has a session for.
bool names_our_gateway(const std::string& base_url) {
  auto credentials = SessionStore().read_all();
  if (!credentials) return false;
  for (const auto& [origin, slot] : credentials->sessions)
    if (names_gateway(base_url, origin)) return true;
  return false;
}

// Without a receipt (a file enrolled by a build that kept none): velmora's own helpers and its
// base URL go; the key paths removed.
std::vector<std::string> remove_ours(Json& doc) {
  std::vector<std::string> removed;
  for (auto [key, subcommand] :
       {std::pair{"apiKeyHelper", k_token_subcommand}, std::pair{"otelHeadersHelper", k_otel_headers_subcommand}})
    if (is_helper(doc, key, subcommand)) {
      remove_member(doc, key);
      removed.push_back(key);
    }
  auto env = doc.find("env");
  if (env == doc.end() || !env->is_object()) return removed;
  auto base = env->find("ANTHROPIC_BASE_URL");
  if (base == env->end() || !base->is_string() || !names_our_gateway(base->get<std::string>())) return removed;
  remove_member(*env, "ANTHROPIC_BASE_URL");
  removed.push_back("env.ANTHROPIC_BASE_URL");
  // Written by enroll alone, beside the base URL.
  auto discovery = env->find("CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY");
  if (discovery != env->end() && discovery->is_string() && *discovery == "1") {
    remove_member(*env, "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY");
    removed.push_back("env.CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY");
  }
  if (env->empty()) remove_member(doc, "env");
  return removed;
}

// Puts `doc` in place of the settings file, or removes the file when it may go and holds nothing.
Result<bool> put_back(const std::string& target, const Json& doc, const Json& was, bool may_remove) {
  if (may_remove && doc.is_object() && doc.empty()) {
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return failure(os_error_text(target, errno));
    return true;
  }
  if (write_pretty(doc) != write_pretty(was)) VELMORA_TRY(write_settings(target, doc));
  return false;
}

}  // namespace

Result<void> run_unenroll(const UnenrollCommand& command) {
  const std::string target = command.global ? claude_settings_path() : own_settings_path();
  const std::string shown_target = lossy_utf8(target);
  std::optional<ReceiptLock> lock;
  // The lock is taken only where there is a receipt: with nothing to undo, nothing is made.
  auto receipt = read_receipt(target);
  if (receipt && *receipt) {
    auto taken = VELMORA_TRY(lock_receipts());
    lock.emplace(std::move(taken));
    receipt = read_receipt(target);
  }
  if (!receipt) print_err(warning_line(fmt::format("{}; it is ignored", receipt.error().message)));
  auto current = VELMORA_TRY(read_settings(target));

  if (receipt && *receipt) {
    const Receipt& r = **receipt;
    Undone undone = undo_changes(current, r.changes);
    auto removed = VELMORA_TRY(put_back(target, undone.doc, current, r.created));
    // Last: until the file is as it was, the receipt still undoes it.
    if (auto gone = remove_receipt(target); !gone) return gone;
    std::string report = fmt::format("Claude Code no longer uses {} through {}: what enroll changed is undone\n",
                                     r.gateway, shown_target);
    for (const std::string& key : undone.kept) report += fmt::format("  kept {}: changed since enroll\n", key);
    if (removed) report += fmt::format("  removed {}: enroll made it, and it held nothing else\n", shown_target);
    print_err(report);
    return {};
  }

  Json doc = current;
  const std::vector<std::string> removed_keys = remove_ours(doc);
  if (removed_keys.empty()) {
    print_err(fmt::format("nothing to undo: velmora has not enrolled {}\n", shown_target));
    return {};
  }
  // The per-launch file is velmora's own: once it holds nothing, it goes.
  auto removed = VELMORA_TRY(put_back(target, doc, current, !command.global));
  std::string list;
  for (const std::string& key : removed_keys) list += (list.empty() ? "" : ", ") + key;
  std::string report = fmt::format("Claude Code no longer uses velmora through {}: removed {}\n", shown_target, list);
  if (removed) report += fmt::format("  removed {}: it held nothing else\n", shown_target);
  report += "  pushed settings were left: this file was enrolled without a record of what the gateway pushed\n";
  print_err(report);
  return {};
}

}  // namespace velmora
