// A stand-in Secret Service for the client's failure paths, which a real keyring cannot be made
// to show: it answers just enough of the protocol for libsecret to open a session, search and
// create, and misbehaves as told. It keeps no items: a search finds nothing (or one locked
// item), and creating or unlocking answers with a prompt. A prompt never completes by itself;
// it completes, dismissed, when the next call reaches the service (a late answer), before that
// call is answered. Every call it gets is written to the log, one line each, and so is each
// Completed signal, after a first line "ready" once it owns the name.
//
//   velmora-fake-secret-service --address BUS --log FILE [--plain-only] [--locked-item]
//                               [--ignore-first METHOD]
//
// --plain-only      refuses every session algorithm but "plain"
// --locked-item     a search finds one item, locked
// --ignore-first M  never answers the first call of method M
//
// A program of its own, linked with GIO: the test binary must not map GIO before the client does.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr const char* k_service_path = "/org/freedesktop/secrets";
constexpr const char* k_collection_path = "/org/freedesktop/secrets/collection/login";
constexpr const char* k_item_path = "/org/freedesktop/secrets/collection/login/1";
constexpr const char* k_algorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

constexpr const char* k_introspection = R"xml(
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/>
      <arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/>
      <arg name="result" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/>
      <arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/>
      <arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg name="name" type="s" direction="in"/>
      <arg name="collection" type="o" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem">
      <arg name="properties" type="a{sv}" direction="in"/>
      <arg name="secret" type="(oayays)" direction="in"/>
      <arg name="replace" type="b" direction="in"/>
      <arg name="item" type="o" direction="out"/>
      <arg name="prompt" type="o" direction="out"/>
    </method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt">
      <arg name="window_id" type="s" direction="in"/>
    </method>
    <method name="Dismiss"/>
    <signal name="Completed">
      <arg name="dismissed" type="b"/>
      <arg name="result" type="v"/>
    </signal>
  </interface>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
</node>
)xml";

struct Fake {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* info = nullptr;
  FILE* log = nullptr;
  bool plain_only = false;
  bool locked_item = false;
  std::string ignore_first;
  bool ignored = false;
  int next_object = 1;
  // Prompts shown and not yet completed, and the calls left unanswered (kept, never freed).
  std::set<std::string> waiting_prompts;
  std::vector<GDBusMethodInvocation*> unanswered;
};

Fake& fake() {
  static Fake f;
  return f;
}

void log_line(const std::string& line) {
  std::fprintf(fake().log, "%s\n", line.c_str());
  std::fflush(fake().log);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation*, gpointer);
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer);

const GDBusInterfaceVTable k_vtable = {on_call, on_get_property, nullptr, {}};

void register_object(const std::string& path, const char* interface_name) {
  GError* error = nullptr;
  GDBusInterfaceInfo* interface = g_dbus_node_info_lookup_interface(fake().info, interface_name);
  if (g_dbus_connection_register_object(fake().bus, path.c_str(), interface, &k_vtable, nullptr, nullptr, &error) ==
      0) {
    log_line("cannot register " + path + ": " + error->message);
    g_error_free(error);
  }
}

std::string new_object(const char* kind, const char* interface_name) {
  std::string path = std::string(k_service_path) + "/" + kind + "/" + std::to_string(fake().next_object++);
  register_object(path, interface_name);
  return path;
}

// The late answer: every prompt still waiting completes, dismissed, before the next call is
// answered. Returns whether there was one.
bool complete_waiting_prompts() {
  bool any = !fake().waiting_prompts.empty();
  for (const std::string& path : fake().waiting_prompts) {
    log_line("Completed " + path);
    g_dbus_connection_emit_signal(fake().bus, nullptr, path.c_str(), "org.freedesktop.Secret.Prompt", "Completed",
                                  g_variant_new("(bv)", TRUE, g_variant_new_object_path("/")), nullptr);
  }
  fake().waiting_prompts.clear();
  return any;
}

GVariant* no_paths() { return g_variant_new_objv(nullptr, 0); }

void open_session(GVariant* parameters, GDBusMethodInvocation* invocation) {
  const gchar* algorithm = nullptr;
  GVariant* input = nullptr;
  g_variant_get(parameters, "(&sv)", &algorithm, &input);
  g_variant_unref(input);
  GVariant* output = nullptr;
  if (std::strcmp(algorithm, "plain") == 0) {
    output = g_variant_new_string("");
  } else if (std::strcmp(algorithm, k_algorithm) == 0 && !fake().plain_only) {
    // The public key 2, that of the private key 1: a sound exchange, just not a secret one,
    // which is enough for a service that never reads a secret.
    guchar key[128] = {};
    key[127] = 2;
    output = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, key, sizeof key, 1);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                               "Algorithm is not supported");
    return;
  }
  std::string session = new_object("session", "org.freedesktop.Secret.Session");
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(vo)", output, session.c_str()));
}

// One line per call: the method, the object and the first argument when it is a string that
// is not empty.
std::string describe_call(const gchar* method, const gchar* path, GVariant* parameters) {
  std::string line = std::string(method) + " " + path;
  if (g_variant_n_children(parameters) > 0) {
    GVariant* first = g_variant_get_child_value(parameters, 0);
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING) && *g_variant_get_string(first, nullptr))
      line += std::string(" ") + g_variant_get_string(first, nullptr);
    g_variant_unref(first);
  }
  return line;
}

// Answers one call, from what its invocation carries; takes the invocation.
void answer(GDBusMethodInvocation* invocation) {
  const std::string name = g_dbus_method_invocation_get_method_name(invocation);
  const gchar* path = g_dbus_method_invocation_get_object_path(invocation);
  if (name == "OpenSession") {
    open_session(g_dbus_method_invocation_get_parameters(invocation), invocation);
  } else if (name == "SearchItems") {
    const gchar* locked[] = {k_item_path};
    GVariant* found = fake().locked_item ? g_variant_new_objv(locked, 1) : no_paths();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao@ao)", no_paths(), found));
  } else if (name == "Unlock") {
    std::string prompt = new_object("prompt", "org.freedesktop.Secret.Prompt");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@aoo)", no_paths(), prompt.c_str()));
  } else if (name == "CreateItem") {
    std::string prompt = new_object("prompt", "org.freedesktop.Secret.Prompt");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", "/", prompt.c_str()));
  } else if (name == "ReadAlias") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", k_collection_path));
  } else if (name == "Prompt") {
    fake().waiting_prompts.insert(path);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    // Dismiss and Close. A dismissed prompt still owes its Completed signal: it comes late.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

gboolean answer_later(gpointer invocation) {
  answer(static_cast<GDBusMethodInvocation*>(invocation));
  return G_SOURCE_REMOVE;
}

void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface_name, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  log_line(describe_call(method, path, parameters));
  if (!fake().ignored && fake().ignore_first == method) {
    fake().ignored = true;
    fake().unanswered.push_back(invocation);
    return;
  }
  // The late answers go out first, and the client gets a moment to take them in before this
  // call's own answer ends its wait.
  bool late = std::strcmp(interface_name, "org.freedesktop.Secret.Prompt") != 0 && complete_waiting_prompts();
  if (late)
    g_timeout_add(300, answer_later, invocation);
  else
    answer(invocation);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer) {
  const std::string name = property;
  if (name == "Collections") {
    const gchar* paths[] = {k_collection_path};
    return g_variant_new_objv(paths, 1);
  }
  if (name == "Items") return no_paths();
  if (name == "Label") return g_variant_new_string("Login");
  if (name == "Locked") return g_variant_new_boolean(FALSE);
  return g_variant_new_uint64(0);  // Created, Modified
}

// Connects to the bus and takes the service's name; returns what went wrong, or empty.
std::string serve_on(const std::string& address) {
  GError* error = nullptr;
  fake().info = g_dbus_node_info_new_for_xml(k_introspection, &error);
  if (!fake().info) return std::string("bad introspection data: ") + error->message;
  fake().bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!fake().bus) return std::string("cannot connect: ") + error->message;
  register_object(k_service_path, "org.freedesktop.Secret.Service");
  register_object(k_collection_path, "org.freedesktop.Secret.Collection");

  // DO_NOT_QUEUE (4): the answer 1 means the name is ours now.
  GVariant* owned =
      g_dbus_connection_call_sync(fake().bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  if (!owned) return std::string("cannot own org.freedesktop.secrets: ") + error->message;
  guint32 reply = 0;
  g_variant_get(owned, "(u)", &reply);
  g_variant_unref(owned);
  if (reply != 1) return "org.freedesktop.secrets has another owner";
  return {};
}

int usage() {
  std::fprintf(stderr,
               "usage: velmora-fake-secret-service --address BUS --log FILE [--plain-only] "
               "[--locked-item] [--ignore-first METHOD]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address, log_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else if (a == "--log" && i + 1 < argc) {
      log_path = argv[++i];
    } else if (a == "--plain-only") {
      fake().plain_only = true;
    } else if (a == "--locked-item") {
      fake().locked_item = true;
    } else if (a == "--ignore-first" && i + 1 < argc) {
      fake().ignore_first = argv[++i];
    } else {
      return usage();
    }
  }
  if (address.empty() || log_path.empty()) return usage();
  fake().log = std::fopen(log_path.c_str(), "w");
  if (!fake().log) {
    std::perror(log_path.c_str());
    return 1;
  }
  if (std::string failed = serve_on(address); !failed.empty()) {
    log_line(failed);
    return 1;
  }
  log_line("ready");
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
