#include "screen_readers.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "appearance.hpp"
#include "desktop.hpp"
#include "guard.hpp"

namespace shell::platform::webkitgtk {
namespace {

// Why the window registers for events it never reads:
//
// A web process sends the page's accessibility events only for the kinds somebody listens to. It
// asks the registry once, as it starts, and then follows the registry's EventListenerRegistered and
// EventListenerDeregistered signals. In WebKit's sandbox those signals never reach it: it sees the
// accessibility bus through WebKit's D-Bus proxy, whose rules for them put the signal's name where
// the sender's bus name belongs
// (`--broadcast=org.a11y.atspi.Registry.EventListenerRegistered=@/org/a11y/atspi/registry`,
// WebKitGTK 2.50), so they match no sender and the proxy drops both. A web process started while
// no screen reader runs therefore sends nothing, does not even build the page's accessibility
// tree, and a screen reader turned on later hears none of the page.
//
// So just before each web process starts, the window registers for every Object and Document
// event: the web process finds a listener and sends whatever a screen reader may want, for its
// whole life, since the withdrawal never reaches it either. The registration is withdrawn as soon
// as the web process shows it found it, by sending its first event, because while it stands every
// other accessible application on the desktop sends those events too. Where the proxy passes the
// signals, the web process hears the withdrawal, and later a screen reader's own registration: the
// page is heard all the same.
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRegistryPath = "/org/a11y/atspi/registry";
constexpr const char* kEvents[] = {"Object:", "Document:"};
// The registration is withdrawn after this long even if no web process ever sends an event.
constexpr guint kLongestStandSeconds = 30;
// The web process starts right after the registration: it is made with blocking calls, so that the
// registry has it before the web process asks. A bus that does not answer costs this much.
constexpr gint kCallTimeoutMs = 1000;

// Whether a screen reader runs, for the page: it renews a control whose reading changed only then,
// because the renewal leaves every other accessibility client a dead object (see src/reading.js).
// One runs when the desktop's switch for it is on (org.a11y.Status.ScreenReaderEnabled, which the
// desktops' settings and GNOME's Super+Alt+S turn on), or when Orca is on the accessibility bus:
// started from a terminal or a menu, it turns no switch on.
constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kScreenReaderName = "orca";

// The page also learns when a screen reader is on the accessibility bus, which Orca is once it
// listens to focus changes: the desktop's switch comes on before the screen reader it starts
// listens, and a screen reader that starts over the window reads the focused control only if the
// page hands it over then (see src/reading.js).
struct Presence {
  Presence(DesktopSheet sheet, DesktopSheet on_bus) : sheet(sheet), on_bus(on_bus) {}

  DesktopSheet sheet;              // `--screen-reader: on` on the page's root
  DesktopSheet on_bus;             // `--screen-reader-on-bus: on` on the page's root
  bool switched_on = false;        // the desktop's switch
  std::set<std::string> readers;   // the bus names of the screen readers on the accessibility bus
  GDBusConnection* bus = nullptr;  // the accessibility bus watched (a reference of its own)
  guint children = 0;              // the subscription to the registry's changes of applications

  void update() {
    sheet.hold(switched_on || !readers.empty());
    on_bus.hold(!readers.empty());
  }
};

void on_switch(GVariant* value, Presence& presence) {
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    presence.switched_on = g_variant_get_boolean(value);
    presence.update();
  }
}

// The value a property Get call answered, or null when it failed.
GVariant* property_value(GObject* bus, GAsyncResult* result) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

void on_switch_read(GObject* bus, GAsyncResult* result, gpointer data) {
  guarded("the desktop's screen-reader switch", [&] {
    GVariant* value = property_value(bus, result);
    on_switch(value, *static_cast<Presence*>(data));
    if (value) g_variant_unref(value);
  });
}

void on_switch_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                       GVariant* parameters, gpointer data) {
  guarded("the desktop's screen-reader switch", [&] {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    GVariant* changed = nullptr;
    g_variant_get(parameters, "(&s@a{sv}@as)", nullptr, &changed, nullptr);
    GVariant* value =
        g_variant_lookup_value(changed, "ScreenReaderEnabled", G_VARIANT_TYPE_BOOLEAN);
    on_switch(value, *static_cast<Presence*>(data));
    if (value) g_variant_unref(value);
    g_variant_unref(changed);
  });
}

struct NameQuery {
  Presence* presence;
  std::string sender;
};

void on_application_name(GObject* bus, GAsyncResult* result, gpointer data) {
  guarded("the screen-reader watch", [&] {
    std::unique_ptr<NameQuery> query(static_cast<NameQuery*>(data));
    GVariant* value = property_value(bus, result);
    if (!value) return;  // the application left meanwhile
    // Not on a bus asked since left.
    if (G_DBUS_CONNECTION(bus) == query->presence->bus &&
        g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) &&
        g_strcmp0(g_variant_get_string(value, nullptr), kScreenReaderName) == 0) {
      query->presence->readers.insert(query->sender);
      query->presence->update();
    }
    g_variant_unref(value);
  });
}

// Asks the name of the application at `sender`, `path` on the accessibility bus.
void ask_application_name(Presence& presence, const char* sender, const char* path) {
  g_dbus_connection_call(presence.bus, sender, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kAccessible, "Name"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
                         on_application_name, new NameQuery{&presence, sender});
}

void on_applications(GObject* bus, GAsyncResult* result, gpointer data) {
  guarded("the screen-reader watch", [&] {
    auto& presence = *static_cast<Presence*>(data);
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    if (!reply) return;
    if (G_DBUS_CONNECTION(bus) != presence.bus) {  // asked on a bus since left
      g_variant_unref(reply);
      return;
    }
    GVariantIter* applications = nullptr;
    g_variant_get(reply, "(a(so))", &applications);
    const char *sender = nullptr, *path = nullptr;
    while (g_variant_iter_next(applications, "(&s&o)", &sender, &path))
      ask_application_name(presence, sender, path);
    g_variant_iter_free(applications);
    g_variant_unref(reply);
  });
}

// The registry's news of an application added to the desktop or removed from it.
void on_applications_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                             GVariant* parameters, gpointer data) {
  guarded("the screen-reader watch", [&] {
    auto& presence = *static_cast<Presence*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(siiva{sv})"))) return;
    const char* change = nullptr;
    GVariant* child = nullptr;
    g_variant_get(parameters, "(&siiva{sv})", &change, nullptr, nullptr, &child, nullptr);
    if (g_variant_is_of_type(child, G_VARIANT_TYPE("(so)"))) {
      const char *sender = nullptr, *path = nullptr;
      g_variant_get(child, "(&s&o)", &sender, &path);
      if (g_str_has_prefix(change, "add")) {
        ask_application_name(presence, sender, path);
      } else if (g_str_has_prefix(change, "remove") && presence.readers.erase(sender)) {
        presence.update();
      }
    }
    g_variant_unref(child);
  });
}

// Follows the screen readers on `bus`, the accessibility bus as last connected.
void watch_applications(Presence& presence, GDBusConnection* bus) {
  if (presence.bus == bus) return;
  if (presence.bus) {
    g_dbus_connection_signal_unsubscribe(presence.bus, presence.children);
    g_object_unref(presence.bus);
  }
  presence.readers.clear();
  presence.update();
  presence.bus = G_DBUS_CONNECTION(g_object_ref(bus));
  presence.children = g_dbus_connection_signal_subscribe(
      bus, kRegistry, "org.a11y.atspi.Event.Object", "ChildrenChanged", kRoot, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_applications_changed, &presence, nullptr);
  g_dbus_connection_call(bus, kRegistry, kRoot, kAccessible, "GetChildren", nullptr,
                         G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                         on_applications, &presence);
}

struct Registration {
  // The accessibility bus, kept open: the web process counts the window among its readers and would
  // drop its accessibility tree some seconds after the window's connection went.
  GDBusConnection* bus = nullptr;
  bool standing = false;
  guint events = 0;    // the subscription to the bus's signals while the registration stands
  guint deadline = 0;  // the timeout source while it stands
  std::set<std::string> asked;   // the senders whose process was looked up meanwhile
  Presence* presence = nullptr;  // told of each new connection to the bus
};

GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
               const char* method, GVariant* arguments, const GVariantType* reply) {
  return g_dbus_connection_call_sync(bus, name, path, interface, method, arguments, reply,
                                     G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
}

// The accessibility bus as the toolkits find it: AT_SPI_BUS_ADDRESS, else the session bus's
// org.a11y.Bus. Null where there is none.
GDBusConnection* connect_accessibility_bus() {
  std::string address;
  if (const char* set = g_getenv("AT_SPI_BUS_ADDRESS"); set && *set) {
    address = set;
  } else if (GDBusConnection* session = session_bus()) {
    if (GVariant* reply = call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                               "GetAddress", nullptr, G_VARIANT_TYPE("(s)"))) {
      const char* found = nullptr;
      g_variant_get(reply, "(&s)", &found);
      address = found;
      g_variant_unref(reply);
    }
  }
  if (address.empty()) return nullptr;
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Whether `pid` was started by this process, directly or not: the web process, or the D-Bus proxy
// it reaches the bus through (a few bubblewrap processes in between). Not this process itself,
// whose toolkit sends events of its own while the registration stands.
bool descends_from_us(guint32 pid) {
  for (int hop = 0; hop < 8 && pid > 1; ++hop) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // pid (command) state parent …; the command may hold spaces and parentheses.
    const auto end = line.rfind(')');
    if (end == std::string::npos || end + 4 >= line.size()) return false;
    pid = guint32(std::strtoul(line.c_str() + end + 4, nullptr, 10));
    if (pid == guint32(getpid())) return true;
  }
  return false;
}

// Stops waiting for the web process; the registration itself is the registry's to drop.
void stop_waiting(Registration& registration) {
  registration.standing = false;
  registration.asked.clear();
  if (registration.events)
    g_dbus_connection_signal_unsubscribe(registration.bus, registration.events);
  registration.events = 0;
  if (registration.deadline) g_source_remove(registration.deadline);
  registration.deadline = 0;
}

void withdraw(Registration& registration) {
  stop_waiting(registration);
  for (const char* event : kEvents)
    g_dbus_connection_call(registration.bus, kRegistry, kRegistryPath, kRegistry, "DeregisterEvent",
                           g_variant_new("(s)", event), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, nullptr, nullptr);
}

void on_sender_process(GObject* bus, GAsyncResult* result, gpointer data) {
  auto& registration = *static_cast<Registration*>(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (!reply) return;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  if (registration.standing && descends_from_us(pid)) withdraw(registration);
}

// Any signal on the bus while the registration stands: whether it is the web process's first.
void on_signal(GDBusConnection* bus, const char* sender, const char*, const char*, const char*,
               GVariant*, gpointer data) {
  guarded("the screen-reader watch", [&] {
    auto& registration = *static_cast<Registration*>(data);
    if (!registration.standing || !sender || !registration.asked.insert(sender).second) return;
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                           g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_sender_process, &registration);
  });
}

gboolean on_deadline(gpointer data) {
  auto& registration = *static_cast<Registration*>(data);
  registration.deadline = 0;  // this source ends as it returns
  withdraw(registration);
  return G_SOURCE_REMOVE;
}

void on_web_process_starting(WebKitWebContext*, gpointer data) {
  guarded("the screen-reader watch", [&] {
    auto& registration = *static_cast<Registration*>(data);
    if (registration.bus && g_dbus_connection_is_closed(registration.bus)) {
      // The bus went away, and the registration with it: the registry forgets a listener that left.
      stop_waiting(registration);
      g_clear_object(&registration.bus);
    }
    if (!registration.bus) registration.bus = connect_accessibility_bus();
    if (!registration.bus) return;
    watch_applications(*registration.presence, registration.bus);
    // A web process that ended before it sent anything leaves the registration standing for the
    // next.
    if (!registration.standing) {
      registration.events = g_dbus_connection_signal_subscribe(
          registration.bus, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          on_signal, &registration, nullptr);
      for (const char* event : kEvents)
        if (GVariant* reply = call(registration.bus, kRegistry, kRegistryPath, kRegistry,
                                   "RegisterEvent", g_variant_new("(s)", event), nullptr))
          g_variant_unref(reply);
      registration.standing = true;
    }
    if (registration.deadline) g_source_remove(registration.deadline);
    registration.deadline = g_timeout_add_seconds(kLongestStandSeconds, on_deadline, &registration);
  });
}

}  // namespace

void keep_pages_readable(WebKitWebContext* context, WebKitUserContentManager* content,
                         const char* const* allow_list) {
  auto* registration = new Registration;  // lives as long as the process
  registration->presence =
      new Presence(DesktopSheet(content, ":root { --screen-reader: on; }", allow_list),
                   DesktopSheet(content, ":root { --screen-reader-on-bus: on; }", allow_list));
  if (GDBusConnection* session = session_bus()) {
    g_dbus_connection_signal_subscribe(session, "org.a11y.Bus", "org.freedesktop.DBus.Properties",
                                       "PropertiesChanged", "/org/a11y/bus", "org.a11y.Status",
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_switch_changed,
                                       registration->presence, nullptr);
    g_dbus_connection_call(session, "org.a11y.Bus", "/org/a11y/bus",
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.a11y.Status", "ScreenReaderEnabled"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
                           nullptr, on_switch_read, registration->presence);
  }
#if SHELL_WEBKIT_6
  const char* starting = "initialize-web-process-extensions";
#else
  const char* starting = "initialize-web-extensions";
#endif
  g_signal_connect(context, starting, G_CALLBACK(on_web_process_starting), registration);
}

}  // namespace shell::platform::webkitgtk
