/* Preloaded into quor-app by the desktop tests (LD_PRELOAD): the first
 * session-bus connection that the tray indicator library asks for reaches it
 * only after the library has seen the tray host's name, as happens now and
 * then on a loaded machine. Every other call passes through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <gio/gio.h>

/* The agent and the web engine's helpers that quor-app starts go without it. */
__attribute__((constructor)) static void forget_preload(void) { unsetenv("LD_PRELOAD"); }

static gboolean from_indicator(void* caller) {
    Dl_info info;
    return dladdr(caller, &info) != 0 && info.dli_fname != NULL && strstr(info.dli_fname, "appindicator") != NULL;
}

typedef struct {
    GAsyncReadyCallback callback;
    gpointer data;
    GObject* source;
    GAsyncResult* result; /* set while the connection is held back */
} HeldBus;

static HeldBus* held;
static gboolean host_seen, bus_taken;

static void deliver(HeldBus* h) {
    h->callback(h->source, h->result, h->data);
    g_object_unref(h->result);
    g_free(h);
}

static void on_bus(GObject* source, GAsyncResult* result, gpointer data) {
    HeldBus* h = data;
    h->source = source;
    h->result = g_object_ref(result);
    if (host_seen) deliver(h);
    else held = h;
}

void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    void (*real)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer) = dlsym(RTLD_NEXT, "g_bus_get");
    if (bus_taken || !from_indicator(__builtin_return_address(0))) {
        real(type, cancellable, callback, data);
        return;
    }
    bus_taken = TRUE;
    HeldBus* h = g_new0(HeldBus, 1);
    h->callback = callback;
    h->data = data;
    real(type, cancellable, on_bus, h);
}

typedef struct {
    GBusNameAppearedCallback appeared;
    GBusNameVanishedCallback vanished;
    gpointer data;
    GDestroyNotify free_data;
} Watch;

static void on_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner, gpointer data) {
    Watch* w = data;
    if (w->appeared != NULL) w->appeared(bus, name, owner, w->data);
    host_seen = TRUE;
    if (held != NULL) {
        HeldBus* h = held;
        held = NULL;
        deliver(h);
    }
}

static void on_vanished(GDBusConnection* bus, const gchar* name, gpointer data) {
    Watch* w = data;
    if (w->vanished != NULL) w->vanished(bus, name, w->data);
}

static void free_watch(gpointer data) {
    Watch* w = data;
    if (w->free_data != NULL) w->free_data(w->data);
    g_free(w);
}

guint g_bus_watch_name(GBusType type, const gchar* name, GBusNameWatcherFlags flags, GBusNameAppearedCallback appeared,
                       GBusNameVanishedCallback vanished, gpointer data, GDestroyNotify free_data) {
    guint (*real)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback, GBusNameVanishedCallback,
                  gpointer, GDestroyNotify) = dlsym(RTLD_NEXT, "g_bus_watch_name");
    if (!from_indicator(__builtin_return_address(0))) return real(type, name, flags, appeared, vanished, data, free_data);
    Watch* w = g_new0(Watch, 1);
    w->appeared = appeared;
    w->vanished = vanished;
    w->data = data;
    w->free_data = free_data;
    return real(type, name, flags, on_appeared, on_vanished, w, free_watch);
}
