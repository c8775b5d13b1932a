#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // In-process tests reach only the run's private Secret Service, never the user's session bus.
  if (const char* bus = std::getenv("VELMORA_TEST_BUS_ADDRESS"); bus && *bus)
    setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  for (const char* v :
       {"VELMORA_HOME", "VELMORA_STORAGE", "ANTHROPIC_BASE_URL", "BROWSER", "CLAUDE_CONFIG_DIR",
        "OTEL_EXPORTER_OTLP_ENDPOINT", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "SSL_CERT_FILE", "SSL_CERT_DIR",
        "http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
    unsetenv(v);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
