#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

// Sets or removes environment variables of this process for one scope and puts the previous
// values back when it ends. For in-process tests of code that reads the environment.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets (nullopt: removes) each of `vars` at once.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars);
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // `value` nullopt removes the variable.
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

}  // namespace velmora::test
