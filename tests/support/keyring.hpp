#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/runner.hpp"

namespace velmora::test {

// Runs `body` in a forked child that SIGALRM ends after `limit_seconds`. A Secret Service
// client keeps per-process state (the bus connection, libsecret's objects), so each test gets
// a fresh process, and a call that hangs fails the test instead of holding up the run. Call it
// before this process has touched a bus. The child prints its own assertion failures; the
// result tells how it ended.
::testing::AssertionResult in_child(unsigned limit_seconds, const std::function<void()>& body);

// Whether this process has mapped a library whose file name contains `name`.
bool maps_library(const std::string& name);

// Whether this process already holds bus state (GIO is loaded: an earlier test used the store
// in-process). A forked child would inherit connections whose worker thread it lacks.
bool holds_bus_state();

// A private session bus, with an unlocked gnome-keyring on it or with no Secret Service at
// all, started through scripts/with-keyring and stopped (both daemons) when this goes away.
class PrivateKeyring {
 public:
  enum class Provider { yes, no };

  explicit PrivateKeyring(Provider provider = Provider::yes);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // The bus address; empty when scripts/with-keyring could not start the daemons (it says why
  // on standard error).
  const std::string& address() const { return m_address; }

 private:
  int m_pid = -1;
  int m_stdin = -1;
  std::string m_address;
};

// dbus-monitor on the bus at `bus`, writing all the traffic it sees to the file `path` while
// this lives.
class BusMonitor {
 public:
  BusMonitor(const std::string& bus, const std::string& path);
  ~BusMonitor();
  BusMonitor(const BusMonitor&) = delete;
  BusMonitor& operator=(const BusMonitor&) = delete;

  // Whether the monitor got going (it could not when dbus-monitor is missing).
  bool started() const { return m_started; }

  // Waits (within a few seconds) until the monitor has written all traffic sent so far, by
  // sending a marker of its own and waiting for it; returns whether it showed up.
  bool catch_up();

 private:
  std::string m_bus;
  std::string m_path;
  int m_pid = -1;
  bool m_started = false;
};

// The stand-in Secret Service (velmora-fake-secret-service) on the bus at `bus`, started with
// `options` (e.g. {"--plain-only"}) and stopped when this goes away.
class FakeSecretService {
 public:
  FakeSecretService(const std::string& bus, const std::vector<std::string>& options);
  ~FakeSecretService();
  FakeSecretService(const FakeSecretService&) = delete;
  FakeSecretService& operator=(const FakeSecretService&) = delete;

  // Empty once it serves; otherwise what went wrong.
  const std::string& failure() const { return m_failure; }
  // The calls it got so far, in order, one line each: the method, the object and the first
  // argument when that is a string ("OpenSession /org/freedesktop/secrets plain"); also
  // "Completed PATH" for each prompt it completed.
  std::vector<std::string> calls() const;

 private:
  TempDir m_dir;
  int m_pid = -1;
  std::string m_failure;
};

// Runs secret-tool on the bus at `bus`, its two streams merged in the order written.
RunResult secret_tool(const std::string& bus, const std::vector<std::string>& args, const std::string& input = {});

// One item as `secret-tool search --all` shows it.
struct ShownItem {
  std::string label;
  std::string schema;  // empty unless the item has a schema attribute
  std::map<std::string, std::string> attributes;
};

// The items whose attribute "service" is `service`, as secret-tool shows them.
std::vector<ShownItem> items_of_service(const std::string& bus, const std::string& service);

// Locks the collection behind the alias "default" through the service itself (gdbus, under a
// time limit). Returns what went wrong, or empty on success.
std::string lock_default_collection(const std::string& bus);

// libsecret keeps its connection for the whole process, so a secure store that must fail is
// only sure to fail in a fresh process whose session bus leads nowhere. The calling test is run
// again in such a process; this gives true there and false (after checking the child) here.
bool in_storeless_process();

}  // namespace velmora::test
