#include "lib/trace.hpp"

#include <cstdio>
#include <cstdlib>

#include "lib/url.hpp"

namespace velmora {

bool trace_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("VELMORA_LOG");
    return v && std::string_view(v) == "debug";
  }();
  return enabled;
}

void trace_write(std::string_view text) {
  std::string line = fmt::format("velmora[debug]: {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

TraceClock::time_point trace_start() { return trace_enabled() ? TraceClock::now() : TraceClock::time_point{}; }

long long trace_ms_since(TraceClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TraceClock::now() - start).count();
}

std::string trace_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return "(unparsable URL)";
  Url shown = std::move(*parsed);
  shown.username.clear();
  shown.password.clear();
  shown.fragment.reset();
  if (shown.query && !shown.query->empty()) {
    std::string query;
    std::string_view rest = *shown.query;
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (!query.empty()) query += '&';
      // A pair without "=" is all value.
      auto eq = pair.find('=');
      query += eq == std::string_view::npos ? std::string_view("\u2026") : pair.substr(0, eq);
      if (eq != std::string_view::npos) query += "=\u2026";
    }
    shown.query = std::move(query);
  }
  return shown.href();
}

}  // namespace velmora
