#include "support/enroll_support.hpp"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace velmora::test {

namespace {

constexpr const char* k_policy_file = "/etc/claude-code/managed-settings.json";

// Mounts a tmpfs on the directory given as $1 and lays /etc/claude-code/managed-settings.json
// over /etc inside the namespace: by an overlay when the kernel allows one, else by a copy of
// /etc bound over it. Every mount dies with the namespace.
constexpr const char* k_policy_script = R"(set -e
d="$1"; shift
mount -t tmpfs tmpfs "$d"
mkdir "$d/upper" "$d/work" "$d/upper/claude-code"
: > "$d/upper/claude-code/managed-settings.json"
if ! mount -t overlay overlay -o "lowerdir=/etc,upperdir=$d/upper,workdir=$d/work" /etc 2>/dev/null; then
  mkdir "$d/etc"
  cp -a /etc/. "$d/etc/"
  mkdir -p "$d/etc/claude-code"
  : > "$d/etc/claude-code/managed-settings.json"
  mount --bind "$d/etc" /etc
fi
exec "$@"
)";

// The unshare invocations tried in turn: plain (root), then inside a user namespace.
const std::vector<std::vector<std::string>>& unshare_forms() {
  static const std::vector<std::vector<std::string>> forms = {
      {"-m", "--propagation", "private"},
      {"-r", "-m", "--propagation", "private"},
  };
  return forms;
}

RunResult run_in_policy_namespace(const std::vector<std::string>& unshare_args, const std::string& program,
                                  const std::vector<std::string>& args, const RunOptions& options) {
  TempDir mount_point;
  std::vector<std::string> full = unshare_args;
  full.insert(full.end(), {"sh", "-c", k_policy_script, "velmora-policy", mount_point.path(), program});
  full.insert(full.end(), args.begin(), args.end());
  return run_program("unshare", full, options);
}

// The first unshare form that works here; nullopt when none does.
const std::optional<std::vector<std::string>>& working_unshare_form() {
  static const std::optional<std::vector<std::string>> form = [] -> std::optional<std::vector<std::string>> {
    for (const auto& f : unshare_forms()) {
      TempDir home;
      auto r = run_in_policy_namespace(f, "test", {"-e", k_policy_file}, run_options(home.path()));
      if (r.status == 0) return f;
    }
    return std::nullopt;
  }();
  return form;
}

RunResult run_secret_tool(const std::vector<std::string>& args, const std::string& stdin_text = {}) {
  TempDir home;
  RunOptions options = run_options(home.path(), {}, true);
  options.stdin_text = stdin_text;
  return run_program("secret-tool", args, options);
}

}  // namespace

RunOptions run_options(const std::string& home, std::map<std::string, std::optional<std::string>> env, bool with_bus) {
  RunOptions options;
  options.home = home;
  options.env = std::move(env);
  options.with_bus = with_bus;
  return options;
}

std::string binary_command() {
  char resolved[PATH_MAX];
  if (!realpath(VELMORA_BINARY, resolved)) throw std::runtime_error("cannot resolve the binary's path");
  std::string path = resolved;
  auto safe = [](unsigned char c) {
    if (c < 0x80 && std::isalnum(c)) return true;
    return std::string_view("+-./_").find(static_cast<char>(c)) != std::string_view::npos;
  };
  bool plain = !path.empty();
  for (unsigned char c : path) plain = plain && safe(c);
  if (plain) return path;
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool machine_has_policy_file() {
  struct stat st {};
  return ::stat(k_policy_file, &st) == 0;
}

std::optional<std::string> machine_policy_unavailable() {
  if (working_unshare_form()) return std::nullopt;
  return "no private mount namespace can be made here (unshare -m and unshare -r -m both failed)";
}

RunResult run_velmora_with_machine_policy(const std::vector<std::string>& args, const RunOptions& options) {
  const auto& form = working_unshare_form();
  if (!form) throw std::runtime_error("no private mount namespace");
  return run_in_policy_namespace(*form, VELMORA_BINARY, args, options);
}

std::string keyring_service(const std::string& velmora_home) { return "velmora (" + velmora_home + ")"; }

bool keyring_store(const std::string& service, const std::string& origin, const std::string& secret) {
  auto r = run_secret_tool(
      {"store", "--label=keyring:" + origin + "@" + service, "service", service, "username", origin}, secret);
  return r.status == 0;
}

std::optional<std::string> keyring_lookup(const std::string& service, const std::string& origin) {
  auto r = run_secret_tool({"lookup", "service", service, "username", origin});
  if (r.status != 0 || r.out.empty()) return std::nullopt;
  return r.out;
}

bool keyring_clear(const std::string& service, const std::string& origin) {
  return run_secret_tool({"clear", "service", service, "username", origin}).status == 0;
}

std::string seed_fresh_session(const std::string& velmora_home, const FakeGateway& gw, const std::string& jwt) {
  const uint64_t now = unix_now();
  Json sessions = Json::object();
  sessions[gw.origin()] = slot_in_file(session_record(jwt, "refresh-alice", gw.url("/token"), now, now + 3600));
  std::string text = credentials_text(gw.origin(), sessions);
  write_credentials(velmora_home, text);
  return text;
}

}  // namespace velmora::test
