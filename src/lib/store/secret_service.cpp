#include "lib/store/secret_service.hpp"

// The D-Bus path calls (search and secret by object path) are marked unstable by libsecret,
// though its own command-line tool is built on them.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/deleter.hpp"
#include "lib/base/utf8.hpp"
#include "lib/os/dynlib.hpp"

namespace velmora {
namespace {

constexpr const char* k_algorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr const char* k_content_type = "application/octet-stream";
constexpr const char* k_prompt_interface = "org.freedesktop.Secret.Prompt";

// libsecret's own calls carry D-Bus's 25-second reply limit; these bound our wait below it,
// since a call that never completes would otherwise block the command for good. After
// cancelling, a call normally finishes at once with "cancelled"; we wait the grace for that.
ClientLimits& limits() {
  static ClientLimits l;
  return l;
}
guint call_limit_ms() { return static_cast<guint>(limits().call.count()); }
guint prompt_limit_ms() { return static_cast<guint>(limits().prompt.count()); }
guint cancel_grace_ms() { return static_cast<guint>(limits().cancel_grace.count()); }

constexpr const char* k_unreachable = "no secret service provider or dbus session found";
constexpr const char* k_locked = "SS Error: object locked";
constexpr const char* k_no_result = "SS error: result not returned from SS API";
constexpr const char* k_dismissed = "SS error: prompt dismissed";
constexpr const char* k_prompt_gone = "SS error: connection closed before prompt completed";

// The functions we use from libsecret and the GLib it runs on, written once as (library,
// member, symbol): the list makes both the members of Api and their lookups, in this order.
// Members drop the C prefix: several GLib names (g_object_ref, g_str_equal) are also
// function-like macros.
#define VELMORA_SECRET_SYMBOLS(X)                                                                    \
  /* GLib */                                                                                         \
  X(glib, main_context_new, g_main_context_new)                                                      \
  X(glib, main_context_push_thread_default, g_main_context_push_thread_default)                      \
  X(glib, main_context_pop_thread_default, g_main_context_pop_thread_default)                        \
  X(glib, main_context_iteration, g_main_context_iteration)                                          \
  X(glib, timeout_source_new, g_timeout_source_new)                                                  \
  X(glib, source_set_callback, g_source_set_callback)                                                \
  X(glib, source_attach, g_source_attach)                                                            \
  X(glib, source_destroy, g_source_destroy)                                                          \
  X(glib, source_unref, g_source_unref)                                                              \
  X(glib, hash_table_new_full, g_hash_table_new_full)                                                \
  X(glib, hash_table_insert, g_hash_table_insert)                                                    \
  X(glib, hash_table_unref, g_hash_table_unref)                                                      \
  X(glib, str_hash, g_str_hash)                                                                      \
  X(glib, str_equal, g_str_equal)                                                                    \
  X(glib, strdup, g_strdup)                                                                          \
  X(glib, free, g_free)                                                                              \
  X(glib, list_free, g_list_free)                                                                    \
  X(glib, error_free, g_error_free)                                                                  \
  X(glib, variant_new, g_variant_new)                                                                \
  X(glib, variant_get, g_variant_get)                                                                \
  X(glib, variant_is_of_type, g_variant_is_of_type)                                                  \
  X(glib, variant_unref, g_variant_unref)                                                            \
  /* GObject */                                                                                      \
  X(gobject, object_ref, g_object_ref)                                                               \
  X(gobject, object_unref, g_object_unref)                                                           \
  /* GIO */                                                                                          \
  X(gio, cancellable_new, g_cancellable_new)                                                         \
  X(gio, cancellable_cancel, g_cancellable_cancel)                                                   \
  X(gio, bus_get, g_bus_get)                                                                         \
  X(gio, bus_get_finish, g_bus_get_finish)                                                           \
  X(gio, dbus_connection_set_exit_on_close, g_dbus_connection_set_exit_on_close)                     \
  X(gio, dbus_proxy_call, g_dbus_proxy_call)                                                         \
  X(gio, dbus_proxy_call_finish, g_dbus_proxy_call_finish)                                           \
  X(gio, dbus_proxy_get_connection, g_dbus_proxy_get_connection)                                     \
  X(gio, dbus_proxy_get_name_owner, g_dbus_proxy_get_name_owner)                                     \
  X(gio, dbus_proxy_get_object_path, g_dbus_proxy_get_object_path)                                   \
  X(gio, dbus_connection_call, g_dbus_connection_call)                                               \
  X(gio, dbus_connection_call_finish, g_dbus_connection_call_finish)                                 \
  X(gio, dbus_connection_signal_subscribe, g_dbus_connection_signal_subscribe)                       \
  X(gio, dbus_connection_signal_unsubscribe, g_dbus_connection_signal_unsubscribe)                   \
  X(gio, bus_watch_name_on_connection, g_bus_watch_name_on_connection)                               \
  X(gio, bus_unwatch_name, g_bus_unwatch_name)                                                       \
  X(gio, dbus_error_strip_remote_error, g_dbus_error_strip_remote_error)                             \
  X(gio, io_error_quark, g_io_error_quark)                                                           \
  X(gio, dbus_error_quark, g_dbus_error_quark)                                                       \
  /* libsecret */                                                                                    \
  X(secret, service_get_type, secret_service_get_type)                                               \
  X(secret, service_open, secret_service_open)                                                       \
  X(secret, service_open_finish, secret_service_open_finish)                                         \
  X(secret, service_get_session_algorithms, secret_service_get_session_algorithms)                   \
  X(secret, service_search, secret_service_search)                                                   \
  X(secret, service_search_finish, secret_service_search_finish)                                     \
  X(secret, service_search_for_dbus_paths, secret_service_search_for_dbus_paths)                     \
  X(secret, service_search_for_dbus_paths_finish, secret_service_search_for_dbus_paths_finish)       \
  X(secret, service_get_secret_for_dbus_path, secret_service_get_secret_for_dbus_path)               \
  X(secret, service_get_secret_for_dbus_path_finish, secret_service_get_secret_for_dbus_path_finish) \
  X(secret, collection_for_alias, secret_collection_for_alias)                                       \
  X(secret, collection_for_alias_finish, secret_collection_for_alias_finish)                         \
  X(secret, collection_get_locked, secret_collection_get_locked)                                     \
  X(secret, item_get_locked, secret_item_get_locked)                                                 \
  X(secret, item_set_secret, secret_item_set_secret)                                                 \
  X(secret, item_set_secret_finish, secret_item_set_secret_finish)                                   \
  X(secret, item_create, secret_item_create)                                                         \
  X(secret, item_create_finish, secret_item_create_finish)                                           \
  X(secret, item_delete, secret_item_delete)                                                         \
  X(secret, item_delete_finish, secret_item_delete_finish)                                           \
  X(secret, value_new, secret_value_new)                                                             \
  X(secret, value_get, secret_value_get)                                                             \
  X(secret, value_unref, secret_value_unref)                                                         \
  X(secret, error_get_quark, secret_error_get_quark)

struct Api {
#define VELMORA_SECRET_MEMBER(lib, member, symbol) decltype(&::symbol) member;
  VELMORA_SECRET_SYMBOLS(VELMORA_SECRET_MEMBER)
#undef VELMORA_SECRET_MEMBER
};

// Set once by load_api(); everything below runs only after that.
const Api* loaded_api = nullptr;

const Api& api() { return *loaded_api; }

// Maps the libraries and fills the table, once. A failure keeps nothing, so a later call
// tries again (and fails the same way on a machine without libsecret).
Result<void> load_api() {
  if (loaded_api) return {};
  // libsecret first: it brings in the GLib libraries below, which then resolve to its copies.
  auto secret = VELMORA_TRY(DynLib::open({"libsecret-1.so.0"}));
  auto glib = VELMORA_TRY(DynLib::open({"libglib-2.0.so.0"}));
  auto gobject = VELMORA_TRY(DynLib::open({"libgobject-2.0.so.0"}));
  auto gio = VELMORA_TRY(DynLib::open({"libgio-2.0.so.0"}));

  auto table = std::make_unique<Api>();
  // The first symbol missing ends the lookups; its failure names it and its library.
#define VELMORA_SECRET_LOOKUP(lib, member, symbol) VELMORA_TRY((lib).get(#symbol, table->member));
  VELMORA_SECRET_SYMBOLS(VELMORA_SECRET_LOOKUP)
#undef VELMORA_SECRET_LOOKUP
  loaded_api = table.release();
  return {};
}

// --- Owned C handles ---------------------------------------------------------------------

// Only ever called on what the loaded libraries made, so the table is there.
void unref_object(gpointer p) { api().object_unref(p); }
void unref_hash_table(GHashTable* p) { api().hash_table_unref(p); }
void unref_value(SecretValue* p) { api().value_unref(p); }
void unref_variant(GVariant* p) { api().variant_unref(p); }
void glib_free(gpointer p) { api().free(p); }

template <class T>
using Ref = std::unique_ptr<T, Deleter<unref_object>>;
using HashTablePtr = std::unique_ptr<GHashTable, Deleter<unref_hash_table>>;
using ValuePtr = std::unique_ptr<SecretValue, Deleter<unref_value>>;
using VariantPtr = std::unique_ptr<GVariant, Deleter<unref_variant>>;
template <class T>
using GPtr = std::unique_ptr<T, Deleter<glib_free>>;

// The GError out-parameter of one call.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (m_error) api().error_free(m_error);
  }
  GError** out() { return &m_error; }
  GError* get() const { return m_error; }
  explicit operator bool() const { return m_error != nullptr; }

 private:
  GError* m_error = nullptr;
};

// The items of a search result, each owned; the list itself is freed at once.
std::vector<Ref<SecretItem>> take_items(GList* list) {
  std::vector<Ref<SecretItem>> items;
  for (GList* l = list; l; l = l->next) items.emplace_back(static_cast<SecretItem*>(l->data));
  api().list_free(list);
  return items;
}

// Makes `context` the thread's default while it lives, so that libsecret and GDBus deliver
// their completions to the context we iterate.
class ContextScope {
 public:
  explicit ContextScope(GMainContext* context) : m_context(context) {
    api().main_context_push_thread_default(m_context);
  }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
  ~ContextScope() { api().main_context_pop_thread_default(m_context); }

 private:
  GMainContext* m_context;
};

// --- Failures ----------------------------------------------------------------------------

ClientFailure platform(std::string_view cause) {
  return {ClientFailureKind::platform, fmt::format("Platform failure: {}", cause)};
}

ClientFailure not_accessible(std::string_view cause) {
  return {ClientFailureKind::not_accessible, fmt::format("Couldn't access platform storage: {}", cause)};
}

std::string error_text(GError* error) {
  api().dbus_error_strip_remote_error(error);
  return error->message ? lossy_utf8(error->message) : std::string("unknown error");
}

bool is_locked_error(const GError* error) {
  return error->domain == api().error_get_quark() && error->code == SECRET_ERROR_IS_LOCKED;
}

// A failed call on an open connection.
ClientFailure call_failure(GError* error) {
  if (is_locked_error(error)) return not_accessible(k_locked);
  return platform(error_text(error));
}

// A failed unlock: whatever the reason, the storage stays out of reach.
ClientFailure unlock_failure(GError* error) {
  if (is_locked_error(error)) return not_accessible(k_locked);
  return not_accessible(error_text(error));
}

// A failed opening. Not reaching a bus and not reaching a provider on it read the same.
ClientFailure open_failure(GError* error) {
  if (error->domain == api().io_error_quark()) return platform(k_unreachable);
  if (error->domain == api().dbus_error_quark()) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND: return platform(k_unreachable);
      default: break;
    }
  }
  return platform(error_text(error));
}

ClientFailure no_answer(guint limit_ms) {
  ClientFailure failure = platform(fmt::format("the Secret Service did not answer within {} seconds", limit_ms / 1000));
  failure.kind = ClientFailureKind::no_answer;
  return failure;
}

// --- Driving asynchronous calls on our own context ---------------------------------------
//
// libsecret's *_sync functions each spin a private loop with no time limit, and a prompt
// nobody answers would hold them forever. So every call here is started asynchronously and
// its completion awaited on one context of ours, next to a timer.

struct Pending {
  GAsyncResult* result = nullptr;  // our reference, once the call has completed
  bool abandoned = false;          // we stopped waiting: the late callback frees this
};

void on_ready(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  if (pending->abandoned) {
    delete pending;
    return;
  }
  pending->result = static_cast<GAsyncResult*>(api().object_ref(result));
}

gboolean on_deadline(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// Iterates `context` until `done()` holds or `limit_ms` have passed; returns done().
template <class Done>
bool iterate_until(GMainContext* context, guint limit_ms, Done done) {
  bool expired = false;
  GSource* timer = api().timeout_source_new(limit_ms);
  api().source_set_callback(timer, on_deadline, &expired, nullptr);
  api().source_attach(timer, context);
  while (!done() && !expired) api().main_context_iteration(context, TRUE);
  api().source_destroy(timer);
  api().source_unref(timer);
  return done();
}

// The process's one connection. The context is made on first use and, like the service once
// it is open, kept until the process ends: nothing is closed explicitly.
struct Connection {
  GMainContext* context = nullptr;
  SecretService* service = nullptr;
  // While an operation with a time limit of its own runs: when it must end, and that limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  guint deadline_limit_ms = 0;
};

Connection& connection() {
  static Connection c;
  return c;
}

// Bounds every call made while it lives by one deadline, `within` from now (none: no bound).
class DeadlineScope {
 public:
  explicit DeadlineScope(std::optional<std::chrono::milliseconds> within) {
    if (!within) return;
    connection().deadline = std::chrono::steady_clock::now() + *within;
    connection().deadline_limit_ms = static_cast<guint>(within->count());
  }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;
  ~DeadlineScope() { connection().deadline.reset(); }
};

// A wait of `limit_ms`, cut to what is left before the operation's deadline. `shown_ms` is the
// limit a failure names: the operation's own when the deadline is the nearer.
guint bounded(guint limit_ms, guint* shown_ms = nullptr) {
  if (shown_ms) *shown_ms = limit_ms;
  const Connection& conn = connection();
  if (!conn.deadline) return limit_ms;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*conn.deadline - std::chrono::steady_clock::now());
  const guint left_ms = left.count() > 0 ? static_cast<guint>(left.count()) : 0;
  if (left_ms >= limit_ms) return limit_ms;
  if (shown_ms) *shown_ms = conn.deadline_limit_ms;
  return left_ms;
}

// Runs one asynchronous call: `start(cancellable, callback, data)` begins it and
// `finish(result, error)` collects its value, which must own what it holds. A call that has
// not completed after `limit_ms` is cancelled and reported as unanswered.
template <class Start, class Finish, class MapFailure>
auto call(guint limit_ms, Start start, Finish finish, MapFailure map_failure)
    -> ClientResult<decltype(finish(nullptr, nullptr))> {
  GMainContext* context = connection().context;
  guint shown_ms = limit_ms;
  limit_ms = bounded(limit_ms, &shown_ms);
  Ref<GCancellable> cancellable(api().cancellable_new());
  auto* pending = new Pending;
  start(cancellable.get(), &on_ready, static_cast<gpointer>(pending));
  auto completed = [pending] { return pending->result != nullptr; };
  bool timed_out = false;
  if (!iterate_until(context, limit_ms, completed)) {
    timed_out = true;
    api().cancellable_cancel(cancellable.get());
    iterate_until(context, cancel_grace_ms(), completed);
  }
  if (!pending->result) {
    pending->abandoned = true;
    return std::unexpected(no_answer(shown_ms));
  }
  Ref<GAsyncResult> result(pending->result);
  delete pending;
  ErrorSlot error;
  auto value = finish(result.get(), error.out());
  if (timed_out) return std::unexpected(no_answer(shown_ms));
  if (error) return std::unexpected(map_failure(error.get()));
  return value;
}

template <class Start, class Finish>
auto call(guint limit_ms, Start start, Finish finish) {
  return call(limit_ms, start, finish, call_failure);
}

// G_VARIANT_TYPE would call into GLib to check the string; ours are literals.
const GVariantType* variant_type(const char* text) { return reinterpret_cast<const GVariantType*>(text); }

const char* object_path(void* proxy) { return api().dbus_proxy_get_object_path(static_cast<GDBusProxy*>(proxy)); }

// --- Opening -----------------------------------------------------------------------------

ClientResult<SecretService*> open_service() {
  Connection& conn = connection();
  if (conn.service) return conn.service;
  if (auto loaded = load_api(); !loaded) return std::unexpected(platform(loaded.error().message));
  if (!conn.context) conn.context = api().main_context_new();
  ContextScope scope(conn.context);

  // The session bus connection that libsecret shares, taken first: GDBus ends the process
  // (SIGTERM) when the bus of such a connection goes away, and a bus that goes away must fail
  // our calls instead, whenever it happens.
  auto bus = VELMORA_TRY(call(
      call_limit_ms(),
      [](GCancellable* c, GAsyncReadyCallback cb, gpointer data) { api().bus_get(G_BUS_TYPE_SESSION, c, cb, data); },
      [](GAsyncResult* r, GError** e) { return Ref<GDBusConnection>(api().bus_get_finish(r, e)); }, open_failure));
  if (!bus) return std::unexpected(platform(k_unreachable));
  api().dbus_connection_set_exit_on_close(bus.get(), FALSE);

  // A service object of our own rather than libsecret's shared one, so that a failed or
  // refused opening leaves nothing behind for the next attempt to trip over.
  auto opened = VELMORA_TRY(call(
      call_limit_ms(),
      [](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        api().service_open(api().service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, c, cb, data);
      },
      [](GAsyncResult* r, GError** e) { return Ref<SecretService>(api().service_open_finish(r, e)); }, open_failure));
  if (!opened) return std::unexpected(platform(k_unreachable));

  // libsecret quietly settles for "plain" when the service refuses the encrypted session;
  // secrets would then cross the bus in the clear, so that is a failure here.
  const gchar* algorithms = api().service_get_session_algorithms(opened.get());
  if (!algorithms || std::string_view(algorithms) != k_algorithm) {
    return std::unexpected(
        platform(fmt::format("the Secret Service would not open an encrypted session ({}){}", k_algorithm,
                             algorithms ? fmt::format(", only \"{}\"", lossy_utf8(algorithms)) : std::string())));
  }
  conn.service = opened.release();
  return conn.service;
}

// --- Unlocking ---------------------------------------------------------------------------

// What the Completed signal of one prompt said. Shared by our wait and the two D-Bus
// registrations, which may outlive it by a few iterations.
struct PromptState {
  int refs = 1;
  bool completed = false;
  bool dismissed = false;
  bool vanished = false;
};

void release_prompt_state(gpointer data) {
  auto* state = static_cast<PromptState*>(data);
  if (--state->refs == 0) delete state;
}

void on_prompt_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                         gpointer data) {
  auto* state = static_cast<PromptState*>(data);
  gboolean dismissed = TRUE;
  if (api().variant_is_of_type(parameters, variant_type("(bv)"))) {
    api().variant_get(parameters, "(bv)", &dismissed, nullptr);
  }
  state->completed = true;
  state->dismissed = dismissed != FALSE;
}

void on_prompt_owner_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<PromptState*>(data)->vanished = true;
}

// Shows the prompt at `prompt_path` and waits, within the prompt limit, for its answer. A
// machine with no way to show it (no prompter on the bus) dismisses it at once.
ClientResult<void> perform_prompt(SecretService* service, const std::string& prompt_path) {
  auto* proxy = reinterpret_cast<GDBusProxy*>(service);
  GDBusConnection* bus = api().dbus_proxy_get_connection(proxy);
  GPtr<gchar> owner(api().dbus_proxy_get_name_owner(proxy));
  if (!owner) return std::unexpected(not_accessible(k_prompt_gone));

  auto* state = new PromptState;
  ++state->refs;
  guint signal = api().dbus_connection_signal_subscribe(bus, owner.get(), k_prompt_interface, "Completed",
                                                        prompt_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        on_prompt_completed, state, release_prompt_state);
  ++state->refs;
  guint watch = api().bus_watch_name_on_connection(bus, owner.get(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                   on_prompt_owner_vanished, state, release_prompt_state);

  // No window to be transient for: the window id is empty.
  auto prompted = call(
      call_limit_ms(),
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        api().dbus_connection_call(bus, owner.get(), prompt_path.c_str(), k_prompt_interface, "Prompt",
                                   api().variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, c, cb,
                                   data);
      },
      [&](GAsyncResult* r, GError** e) { return VariantPtr(api().dbus_connection_call_finish(bus, r, e)); },
      unlock_failure);

  ClientResult<void> outcome;
  if (!prompted) {
    outcome = std::unexpected(prompted.error());
  } else if (guint shown_ms = 0; !iterate_until(connection().context, bounded(prompt_limit_ms(), &shown_ms),
                                                [state] { return state->completed || state->vanished; })) {
    // Take the unanswered prompt down rather than leave it behind for nobody.
    api().dbus_connection_call(bus, owner.get(), prompt_path.c_str(), k_prompt_interface, "Dismiss",
                               api().variant_new("()"), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr,
                               nullptr);
    outcome = std::unexpected(
        not_accessible(fmt::format("SS error: prompt not answered within {} seconds", shown_ms / 1000)));
  } else if (state->completed && state->dismissed) {
    outcome = std::unexpected(not_accessible(k_dismissed));
  } else if (!state->completed) {
    outcome = std::unexpected(not_accessible(k_prompt_gone));
  }
  api().dbus_connection_signal_unsubscribe(bus, signal);
  api().bus_unwatch_name(watch);
  release_prompt_state(state);
  return outcome;
}

// Unlocks one item or collection through the service, with its prompt if it asks for one.
// Done over D-Bus directly because libsecret's own unlock waits for a prompt without limit
// (and, in some releases, forever once the prompt is dismissed).
ClientResult<void> unlock(SecretService* service, const std::string& path) {
  auto* proxy = reinterpret_cast<GDBusProxy*>(service);
  const gchar* paths[] = {path.c_str(), nullptr};
  auto reply = VELMORA_TRY(call(
      call_limit_ms(),
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        api().dbus_proxy_call(proxy, "Unlock", api().variant_new("(^ao)", paths), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                              c, cb, data);
      },
      [&](GAsyncResult* r, GError** e) { return VariantPtr(api().dbus_proxy_call_finish(proxy, r, e)); },
      unlock_failure));
  if (!reply || !api().variant_is_of_type(reply.get(), variant_type("(aoo)"))) {
    return std::unexpected(not_accessible(k_no_result));
  }
  const gchar** unlocked = nullptr;
  const gchar* prompt = nullptr;
  api().variant_get(reply.get(), "(^a&o&o)", &unlocked, &prompt);
  GPtr<const gchar*> unlocked_owner(unlocked);
  for (const gchar** p = unlocked; p && *p; ++p) {
    if (path == *p) return {};
  }
  if (std::string_view(prompt) == "/") return std::unexpected(not_accessible(k_locked));
  return perform_prompt(service, prompt);
}

// --- Finding the entry -------------------------------------------------------------------

// The two attributes of an entry, and nothing else: no schema name is added.
HashTablePtr entry_attributes(const std::string& service, const std::string& username) {
  // Copies, so that a call we stop waiting for never reads freed strings. D-Bus strings must
  // be UTF-8; GLib would abort on anything else.
  HashTablePtr table(api().hash_table_new_full(api().str_hash, api().str_equal, api().free, api().free));
  api().hash_table_insert(table.get(), api().strdup("service"), api().strdup(lossy_utf8(service).c_str()));
  api().hash_table_insert(table.get(), api().strdup("username"), api().strdup(lossy_utf8(username).c_str()));
  return table;
}

// The failure for more than one item with the entry's attributes.
ClientFailure ambiguous(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return ClientFailure{ClientFailureKind::ambiguous,
                       fmt::format("Entry is matched by {} credentials: {}", paths.size(), fmt::join(paths, ", "))};
}

// The one item with the entry's attributes in any collection, unlocked. Ambiguity is decided
// before unlocking, so that a failure that is coming anyway asks the user nothing.
ClientResult<Ref<SecretItem>> find_entry(SecretService* service, GHashTable* attributes) {
  auto items = VELMORA_TRY(call(
      call_limit_ms(),
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        api().service_search(service, nullptr, attributes, SECRET_SEARCH_ALL, c, cb, data);
      },
      [&](GAsyncResult* r, GError** e) { return take_items(api().service_search_finish(service, r, e)); }));
  if (items.empty()) return std::unexpected(ClientFailure{ClientFailureKind::no_entry, "No matching credential found"});
  if (items.size() > 1) {
    std::vector<std::string> paths;
    paths.reserve(items.size());
    for (const auto& item : items) paths.emplace_back(lossy_utf8(object_path(item.get())));
    return std::unexpected(ambiguous(std::move(paths)));
  }
  Ref<SecretItem> item = std::move(items.front());
  if (api().item_get_locked(item.get())) {
    VELMORA_TRY(unlock(service, object_path(item.get())));
  }
  return item;
}

// Takes a NULL-terminated array of strings that GLib allocated.
std::vector<std::string> take_strings(gchar** strings) {
  std::vector<std::string> out;
  for (gchar** s = strings; s && *s; ++s) {
    out.emplace_back(*s);
    api().free(*s);
  }
  api().free(strings);
  return out;
}

// The object path of the one item with the entry's attributes, unlocked. Reading needs no
// proxy for the item: searching and fetching by path saves its set-up round trips on the bus.
ClientResult<std::string> find_entry_path(SecretService* service, GHashTable* attributes) {
  struct Paths {
    std::vector<std::string> unlocked, locked;
  };
  auto found = VELMORA_TRY(call(
      call_limit_ms(),
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        api().service_search_for_dbus_paths(service, nullptr, attributes, c, cb, data);
      },
      [&](GAsyncResult* r, GError** e) {
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        api().service_search_for_dbus_paths_finish(service, r, &unlocked, &locked, e);
        return Paths{take_strings(unlocked), take_strings(locked)};
      }));
  size_t count = found.unlocked.size() + found.locked.size();
  if (count == 0) return std::unexpected(ClientFailure{ClientFailureKind::no_entry, "No matching credential found"});
  if (count > 1) {
    std::vector<std::string> paths = found.unlocked;
    paths.insert(paths.end(), found.locked.begin(), found.locked.end());
    for (auto& path : paths) path = lossy_utf8(path);
    return std::unexpected(ambiguous(std::move(paths)));
  }
  if (found.unlocked.empty()) {
    VELMORA_TRY(unlock(service, found.locked.front()));
    return found.locked.front();
  }
  return found.unlocked.front();
}

}  // namespace

// --- The operations ----------------------------------------------------------------------

void secret_client_set_limits(const ClientLimits& new_limits) { limits() = new_limits; }

namespace {

// Opens the connection and its encrypted session unless already open. A failed opening keeps
// nothing, so the next call tries again.
ClientResult<void> secret_client_open() {
  VELMORA_TRY(open_service());
  return {};
}

// The secret of the one item with these attributes, unlocked first if needed.
ClientResult<std::string> secret_client_read(const std::string& service, const std::string& username) {
  auto client = VELMORA_TRY(open_service());
  ContextScope scope(connection().context);
  HashTablePtr attributes = entry_attributes(service, username);
  auto path = VELMORA_TRY(find_entry_path(client, attributes.get()));

  auto value = VELMORA_TRY(call(
      call_limit_ms(),
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        api().service_get_secret_for_dbus_path(client, path.c_str(), c, cb, data);
      },
      [&](GAsyncResult* r, GError** e) {
        return ValuePtr(api().service_get_secret_for_dbus_path_finish(client, r, e));
      }));
  if (!value) return std::unexpected(not_accessible(k_no_result));
  gsize length = 0;
  const gchar* bytes = api().value_get(value.get(), &length);
  std::string secret(bytes ? bytes : "", bytes ? length : 0);
  if (!is_valid_utf8(secret)) {
    return std::unexpected(ClientFailure{ClientFailureKind::bad_encoding, "Password data is not valid UTF-8"});
  }
  return secret;
}

// Replaces the secret of the one matching item (its label and attributes stay), or, when
// none matches, creates the item in the collection behind the alias "default". With `within`,
// the whole write (opening, searching, unlocking, writing) ends within that time: a call still
// unanswered then fails with "Platform failure: the Secret Service did not answer within {} seconds".
ClientResult<void> secret_client_write(const std::string& service, const std::string& username,
                                       const std::string& label, const std::string& secret,
                                       std::optional<std::chrono::milliseconds> within) {
  DeadlineScope deadline(within);
  auto client = VELMORA_TRY(open_service());
  ContextScope scope(connection().context);
  HashTablePtr attributes = entry_attributes(service, username);
  ValuePtr value(api().value_new(secret.data(), static_cast<gssize>(secret.size()), k_content_type));

  auto item = find_entry(client, attributes.get());
  if (item) {
    SecretItem* it = item->get();
    VELMORA_TRY(call(
        call_limit_ms(),
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          api().item_set_secret(it, value.get(), c, cb, data);
        },
        [&](GAsyncResult* r, GError** e) { return api().item_set_secret_finish(it, r, e) != FALSE; }));
    return {};
  }
  if (item.error().kind != ClientFailureKind::no_entry) return std::unexpected(item.error());

  auto collection = VELMORA_TRY(call(
      call_limit_ms(),
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        api().collection_for_alias(client, "default", SECRET_COLLECTION_NONE, c, cb, data);
      },
      [](GAsyncResult* r, GError** e) { return Ref<SecretCollection>(api().collection_for_alias_finish(r, e)); }));
  if (!collection) return std::unexpected(not_accessible("SS error: no collection behind the alias \"default\""));
  SecretCollection* target = collection.get();
  if (api().collection_get_locked(target)) {
    VELMORA_TRY(unlock(client, object_path(target)));
  }

  const std::string shown_label = lossy_utf8(label);
  auto created = VELMORA_TRY(call(
      prompt_limit_ms(),
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        api().item_create(target, nullptr, attributes.get(), shown_label.c_str(), value.get(),
                          SECRET_ITEM_CREATE_REPLACE, c, cb, data);
      },
      [](GAsyncResult* r, GError** e) { return Ref<SecretItem>(api().item_create_finish(r, e)); }));
  if (!created) return std::unexpected(not_accessible(k_no_result));
  return {};
}

// Deletes the one matching item; with `within`, the whole deletion ends within that time, as
// secret_client_write.
ClientResult<void> secret_client_delete(const std::string& service, const std::string& username,
                                        std::optional<std::chrono::milliseconds> within) {
  DeadlineScope deadline(within);
  auto client = VELMORA_TRY(open_service());
  ContextScope scope(connection().context);
  HashTablePtr attributes = entry_attributes(service, username);
  auto item = VELMORA_TRY(find_entry(client, attributes.get()));

  SecretItem* it = item.get();
  VELMORA_TRY(call(
      prompt_limit_ms(),
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) { api().item_delete(it, c, cb, data); },
      [&](GAsyncResult* r, GError** e) { return api().item_delete_finish(it, r, e) != FALSE; }));
  return {};
}

// The Secret Service itself, through the operations above.
class ServiceClient final : public SecretClient {
 public:
  ClientResult<void> open() override { return secret_client_open(); }
  ClientResult<std::string> read(const std::string& service, const std::string& username) override {
    return secret_client_read(service, username);
  }
  ClientResult<void> write(const std::string& service, const std::string& username, const std::string& label,
                           const std::string& secret, std::optional<std::chrono::milliseconds> within) override {
    return secret_client_write(service, username, label, secret, within);
  }
  ClientResult<void> remove(const std::string& service, const std::string& username,
                            std::optional<std::chrono::milliseconds> within) override {
    return secret_client_delete(service, username, within);
  }
};

// Both set before main runs, without code: the fresh path of a command pays nothing for them.
constinit ServiceClient g_service_client;
constinit SecretClient* g_client = &g_service_client;

}  // namespace

SecretClient& secret_client() { return *g_client; }

void set_secret_client(SecretClient* client) { g_client = client ? client : &g_service_client; }

}  // namespace velmora
