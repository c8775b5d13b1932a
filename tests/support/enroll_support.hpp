#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/json.hpp"
#include "support/runner.hpp"
// The seeding helpers came from here first.
#include "support/seed.hpp"

namespace velmora::test {

// Options for a run in `home` with `env` added (the runner's clean environment otherwise).
RunOptions run_options(const std::string& home, std::map<std::string, std::optional<std::string>> env = {},
                       bool with_bus = false);

// The command a settings file is given for this build's binary: the resolved path of
// VELMORA_BINARY, quoted as one shell word when it needs it.
std::string binary_command();

// Whether this machine has the machine policy file; reports that assume its absence skip then.
bool machine_has_policy_file();

// Why runs with a private machine policy file cannot be made here (no mount namespace),
// or nullopt when they can.
std::optional<std::string> machine_policy_unavailable();

// Runs the binary in a private mount namespace in which /etc/claude-code/managed-settings.json
// exists (empty). The machine's own /etc is never written.
RunResult run_velmora_with_machine_policy(const std::vector<std::string>& args, const RunOptions& options);

// Writes credentials.json in the tool's home `velmora_home` with one file session of `gw`
// holding `jwt`, good for an hour and made the current one, so that enroll needs neither a
// renewal nor a sign-in; the text written.
std::string seed_fresh_session(const std::string& velmora_home, const FakeGateway& gw, const std::string& jwt);

// The secure-store service name of a VELMORA_HOME.
std::string keyring_service(const std::string& velmora_home);

// Keeps `secret` as the item (service, username = origin) on the test bus, the way an outside
// program would; whether secret-tool succeeded.
bool keyring_store(const std::string& service, const std::string& origin, const std::string& secret);

// The item's secret, or nullopt when the test bus has no such item.
std::optional<std::string> keyring_lookup(const std::string& service, const std::string& origin);

// Deletes the item outside the program; whether secret-tool succeeded.
bool keyring_clear(const std::string& service, const std::string& origin);

}  // namespace velmora::test
