/*
 * Changes environment variables and undoes the changes in reverse order on destruction. Each set()
 * appends the previous value to a list, with nullopt standing for a variable that was not set, so
 * undoing removes it again.
 */
#include "support/scoped_env.hpp"

#include <cstdlib>

namespace velmora::test {

namespace {

std::optional<std::string> current(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    setenv(name.c_str(), value->c_str(), 1);
  else
    unsetenv(name.c_str());
}

}  // namespace

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
  for (const auto& [name, value] : vars) set(name, value);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }

ScopedEnv::~ScopedEnv() {
  // Newest first, so a variable set twice ends with its value from before the first set.
  for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) put(it->first, it->second);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // The old value has to be read before put() overwrites it. Setting a name twice saves two
  // entries, the older holding the original.
  m_saved.emplace_back(name, current(name));
  put(name, value);
}

}  // namespace velmora::test
