// The Linux shell: a GTK 3 window with a WebKitGTK web view whose page and
// API come from the "sitewarden" URI scheme, answered in-process.
#include "window/shell.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "core/files.hpp"
#include "core/log.hpp"
#include "dock/dock.hpp"

// A byte range of an open file as a GInputStream, so file answers stream
// from disk instead of being read into memory. WebKit reads it with
// read_async, which GInputStream runs on its thread pool for us.
struct SwRangeStream {
    // The parent instance comes first, so a pointer to this struct is also a valid GInputStream
    // and GObject pointer; the casts below rely on this.
    GInputStream parent;
    int fd;
    // offset is the next file position handed to pread; remaining is the number of bytes still
    // owed, and it reaching 0 means end of stream.
    guint64 offset;
    guint64 remaining;
};
struct SwRangeStreamClass {
    GInputStreamClass parent_class;
};

// Defines sw_range_stream_get_type and sw_range_stream_parent_class, which are used below; the
// type is registered on first use.
G_DEFINE_TYPE(SwRangeStream, sw_range_stream, G_TYPE_INPUT_STREAM)

static gssize sw_range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                   GError** error) {
    auto* self = reinterpret_cast<SwRangeStream*>(stream);
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    if (self->remaining == 0) return 0;
    // Reads never pass the end of the range: with 10 bytes left and a 64 KiB request, only 10 are
    // read.
    if (count > self->remaining) count = static_cast<gsize>(self->remaining);
    for (;;) {
        // pread uses no shared file position, so the offset field alone tracks progress through
        // the range.
        ssize_t n = pread(self->fd, buffer, count, static_cast<off_t>(self->offset));
        // A read interrupted by a signal is retried with the same arguments.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "read: %s", g_strerror(err));
            return -1;
        }
        if (n == 0) {
            // The file shrank under us; a short answer is better than a hang.
            self->remaining = 0;
            return 0;
        }
        // A short read is returned as it is; the caller asks again for the rest.
        self->offset += static_cast<guint64>(n);
        self->remaining -= static_cast<guint64>(n);
        return n;
    }
}

static gboolean sw_range_stream_close(GInputStream* stream, GCancellable*, GError**) {
    auto* self = reinterpret_cast<SwRangeStream*>(stream);
    if (self->fd >= 0) close(self->fd);
    // Marking the descriptor closed stops finalize from closing it a second time.
    self->fd = -1;
    return TRUE;
}

static void sw_range_stream_finalize(GObject* object) {
    auto* self = reinterpret_cast<SwRangeStream*>(object);
    // Covers a stream that is dropped without an explicit close.
    if (self->fd >= 0) close(self->fd);
    self->fd = -1;
    G_OBJECT_CLASS(sw_range_stream_parent_class)->finalize(object);
}

static void sw_range_stream_class_init(SwRangeStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = sw_range_stream_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = sw_range_stream_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = sw_range_stream_close;
}

static void sw_range_stream_init(SwRangeStream* self) {
    // The stream starts closed and empty until sw_range_stream_new fills in the fields.
    self->fd = -1;
    self->offset = 0;
    self->remaining = 0;
}

// Takes ownership of `fd`.
static GInputStream* sw_range_stream_new(int fd, guint64 offset, guint64 length) {
    auto* self = static_cast<SwRangeStream*>(g_object_new(sw_range_stream_get_type(), nullptr));
    self->fd = fd;
    self->offset = offset;
    self->remaining = length;
    return G_INPUT_STREAM(self);
}

namespace sitewarden::window {
namespace {

constexpr const char* kNoDisplayHint = "run sitewarden-serve to use Sitewarden from a browser";

// An unset variable and an empty one both yield the empty string, and callers treat them alike.
std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// One scheme request on its way through a worker thread and back.
struct Pending {
    WebKitURISchemeRequest* request = nullptr;  // referenced; touched on the main thread only
    GInputStream* body = nullptr;               // owned; read on the worker
    http::Handler* handler = nullptr;
    bool trace = false;
    // req is filled on the main thread before the worker starts; res is written by the worker and
    // read back in finishOnMain, which is the only hand-off between the two.
    http::Request req;
    http::Response res;
    int fileFd = -1;  // opened on the worker for a file answer

    // Releases whatever was not handed on; finishOnMain clears fileFd once the range stream owns
    // the descriptor.
    ~Pending() {
        if (fileFd >= 0) close(fileFd);
        if (body) g_object_unref(body);
        if (request) g_object_unref(request);
    }
};

void copyHeader(const char* name, const char* value, gpointer data) {
    auto& headers = *static_cast<http::Headers*>(data);
    // A header name that repeats is joined into one entry, so two Accept lines with "a" and "b"
    // become "a, b".
    auto [it, inserted] = headers.try_emplace(name, value);
    if (!inserted) it->second += std::string(", ") + value;
}

Status readBody(GInputStream* stream, std::string& out) {
    // Reads in 64 KiB steps until end of stream, so the whole body ends up in memory before the
    // handler is called.
    char buf[64 * 1024];
    for (;;) {
        GError* err = nullptr;
        // A blocking read with no cancellable; this runs on the worker thread only.
        gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, &err);
        if (n < 0) {
            std::string text = std::string("read request body: ") + (err ? err->message : "unknown error");
            if (err) g_error_free(err);
            return fail(text);
        }
        if (n == 0) return {};
        out.append(buf, static_cast<size_t>(n));
    }
}

void plainError(http::Response& res, int status, const std::string& text) {
    // Resetting the response drops any headers or file answer the handler had already set.
    res = http::Response{};
    res.status = status;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.body = text + "\n";
}

// The worker's part: read the body, serve, open the file of a file answer.
// Nothing here touches GTK or WebKit objects other than the body stream,
// which WebKit handed over to us.
void serveOnWorker(Pending* p) {
    try {
        // A body that fails to read yields a 400, and the handler is then never called.
        bool ok = true;
        if (p->body) {
            if (auto st = readBody(p->body, p->req.body); !st) {
                plainError(p->res, 400, st.error().text());
                ok = false;
            }
        }
        if (ok) p->handler->serve(p->req, p->res);
        // The file is opened here so the disk access stays off the main thread; a file that cannot
        // be opened turns the answer into a 500 carrying the path's error.
        if (p->res.file) {
            const http::FileBody& f = *p->res.file;
            int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                int err = errno;
                plainError(p->res, 500, pathError("open", f.path, err).text());
            } else {
                p->fileFd = fd;
            }
        }
    } catch (const std::exception& e) {
        // Exceptions from the body read, the handler or the open become a 500, so finishOnMain
        // always has a response to send.
        plainError(p->res, 500, std::string("internal error: ") + e.what());
    } catch (...) {
        plainError(p->res, 500, "internal error");
    }
}

// Back on the main thread: hand the answer to WebKit.
gboolean finishOnMain(gpointer data) {
    auto* p = static_cast<Pending*>(data);
    GInputStream* stream = nullptr;
    gint64 length = 0;
    // A file answer streams its range from the open descriptor, whose ownership moves to the
    // stream; any other answer has its body string copied into GBytes.
    if (p->fileFd >= 0 && p->res.file) {
        length = static_cast<gint64>(p->res.file->length);
        stream = sw_range_stream_new(p->fileFd, p->res.file->offset, p->res.file->length);
        p->fileFd = -1;
    } else {
        GBytes* bytes = g_bytes_new(p->res.body.data(), p->res.body.size());
        length = static_cast<gint64>(p->res.body.size());
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
    }

    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    // An unknown status has an empty reason phrase, which is passed as null rather than as an
    // empty string.
    std::string reason(http::reasonPhrase(p->res.status));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(p->res.status),
                                          reason.empty() ? nullptr : reason.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string contentType;
    for (const auto& [name, value] : p->res.headers) {
        // Content-Type is also remembered so it can be set through WebKit's own content-type call.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) contentType = value;
        // WebKit takes the length from the stream.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Length") == 0) continue;
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    if (!contentType.empty()) webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
    webkit_uri_scheme_request_finish_with_response(p->request, response);
    g_object_unref(response);
    g_object_unref(stream);

    if (p->trace) logLine("request " + p->req.method + " " + p->req.path + " " + std::to_string(p->res.status));
    // Deleting Pending drops the request reference and anything it still owns; returning
    // G_SOURCE_REMOVE makes the idle source run only once.
    delete p;
    return G_SOURCE_REMOVE;
}

class GtkWindowControl final : public Window {
public:
    explicit GtkWindowControl(GtkWindow* w) : w_(w) {}
    Frame frame() const override {
        Frame g;
        gtk_window_get_size(w_, &g.width, &g.height);
        g.maximised = gtk_window_is_maximized(w_);
        // Wayland does not tell clients where their windows are.
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w_));
        // Positions are read only on an X11 display; on any other backend positionKnown stays
        // false and x and y stay 0.
        g.positionKnown = display && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") == 0;
        if (g.positionKnown) gtk_window_get_position(w_, &g.x, &g.y);
        return g;
    }
    void move(int x, int y) override { gtk_window_move(w_, x, y); }
    Result<std::vector<Rect>> screens() const override {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w_));
        if (!display) return fail("no display");
        std::vector<Rect> out;
        // Each monitor's geometry is reported with its own origin, in the display's coordinates.
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
            GdkRectangle r{};
            gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
            out.push_back({r.x, r.y, r.width, r.height});
        }
        return out;
    }

private:
    GtkWindow* w_;
};

// The state shared by every callback of one window. It lives on runWindow's stack and is passed to
// each signal as user data, so it must outlive gtk_main.
struct Shell {
    const WindowOptions* options = nullptr;
    http::Handler* handler = nullptr;
    std::function<void(Window&)> onStartup;
    std::function<void(Window&)> beforeClose;
    bool trace = false;

    GtkWidget* window = nullptr;
    GtkWidget* headerBar = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* about = nullptr;
    // Set by the first delete-event, so beforeClose runs at most once, even when a signal and the
    // close button both arrive.
    bool closing = false;
    GDBusConnection* bus = nullptr;
    // The bus and the subscription id are kept only so they can be released after the main loop
    // ends.
    guint portalSignal = 0;
};

void finishNotFound(WebKitURISchemeRequest* request, const std::string& text) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);

    GError* err = nullptr;
    // G_URI_FLAGS_ENCODED leaves percent escapes in the path, and percentDecode below decodes it
    // exactly once.
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, &err);
    if (!parsed) {
        finishNotFound(request, std::string("bad address: ") + (err ? err->message : uri));
        if (err) g_error_free(err);
        return;
    }
    // Only the application's own host is served.
    if (g_strcmp0(g_uri_get_host(parsed), "app") != 0) {
        g_uri_unref(parsed);
        finishNotFound(request, std::string("no such page: ") + uri);
        return;
    }

    auto* p = new Pending;
    p->request = static_cast<WebKitURISchemeRequest*>(g_object_ref(request));
    p->handler = shell->handler;
    p->trace = shell->trace;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A missing or empty method is taken as GET.
    p->req.method = method && *method ? method : "GET";
    std::string path = http::percentDecode(g_uri_get_path(parsed), false);
    p->req.path = path.empty() ? "/" : path;
    if (const char* q = g_uri_get_query(parsed)) p->req.rawQuery = q;
    g_uri_unref(parsed);
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
        soup_message_headers_foreach(h, copyHeader, &p->req.headers);
    p->body = webkit_uri_scheme_request_get_http_body(request);

    // Requests may run for minutes; the main loop never waits for one.
    try {
        // The thread owns p until g_idle_add_full queues finishOnMain; from then on only the main
        // loop touches p, and it deletes p.
        std::thread([p] {
            serveOnWorker(p);
            g_idle_add_full(G_PRIORITY_DEFAULT, finishOnMain, p, nullptr);
        }).detach();
    } catch (const std::exception& e) {
        // If no thread can be created, the 503 is sent at once on the main thread and any request
        // body is left unread.
        plainError(p->res, 503, std::string("cannot start a request thread: ") + e.what());
        finishOnMain(p);
    }
}

// Keeps the web view on the application's own pages: anything else would
// get to talk to the in-process API. Web addresses open in the browser.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    std::string scheme = uri ? std::string(uri).substr(0, std::string(uri).find(':')) : "";
    for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
    // Only navigations within the view are allowed on the own scheme; an own-scheme new-window
    // request is ignored like any other.
    if (scheme == kScheme && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Web and mail addresses are handed to the desktop; every other scheme is refused with nothing
    // shown to the user.
    if (scheme == "http" || scheme == "https" || scheme == "mailto") {
        GError* err = nullptr;
        if (!gtk_show_uri_on_window(GTK_WINDOW(shell->window), uri, GDK_CURRENT_TIME, &err)) {
            logLine(std::string("open ") + uri + ": " + (err ? err->message : "failed"));
            if (err) g_error_free(err);
        }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The about dialog's logo is the first image in its content area.
bool hideFirstImage(GtkWidget* widget) {
    if (GTK_IS_IMAGE(widget)) {
        gtk_widget_hide(widget);
        gtk_widget_set_no_show_all(widget, TRUE);
        return true;
    }
    if (!GTK_IS_CONTAINER(widget)) return false;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    bool found = false;
    // A depth-first search that stops at the first image; no_show_all keeps a later show_all from
    // showing the image again.
    for (GList* c = children; c && !found; c = c->next) found = hideFirstImage(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

void showAbout(GSimpleAction*, GVariant*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    // Only one dialog exists at a time, so a second activation raises the existing one.
    if (shell->about) {
        gtk_window_present(GTK_WINDOW(shell->about));
        return;
    }
    const WindowOptions& o = *shell->options;
    GtkWidget* about = gtk_about_dialog_new();
    auto* dialog = GTK_ABOUT_DIALOG(about);
    gtk_about_dialog_set_program_name(dialog, o.aboutName.c_str());
    gtk_about_dialog_set_version(dialog, o.aboutVersion.c_str());
    gtk_about_dialog_set_comments(dialog, o.aboutComment.c_str());
    // No icon of its own: GTK would show its "image-missing" placeholder.
    hideFirstImage(gtk_dialog_get_content_area(GTK_DIALOG(about)));
    gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(shell->window));
    gtk_window_set_modal(GTK_WINDOW(about), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(about), TRUE);
    // Any response, close included, destroys the dialog; the destroy handler then clears
    // shell->about, so the next activation builds a new dialog.
    g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    g_signal_connect(about, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                         static_cast<Shell*>(d)->about = nullptr;
                     }),
                     shell);
    shell->about = about;
    gtk_widget_show(about);
}

gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (!shell->closing) {
        shell->closing = true;
        if (shell->beforeClose) {
            // The control wraps the window only for the hook's duration, in line with Window being
            // valid only during a hook.
            GtkWindowControl control(GTK_WINDOW(shell->window));
            shell->beforeClose(control);
        }
    }
    return FALSE;  // the hook never keeps the window open
}

void onDestroy(GtkWidget*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    // The widgets are nulled so later callbacks such as applyBadgeTitle, runStartup and
    // onUnixSignal see the window as gone.
    shell->window = nullptr;
    shell->headerBar = nullptr;
    shell->view = nullptr;
    // Quitting the loop makes gtk_main return in runWindow, which then tears down.
    gtk_main_quit();
}

// A signal closes the window as its close button would, hook included.
gboolean onUnixSignal(gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window) gtk_window_close(GTK_WINDOW(shell->window));
    // The source stays installed; a signal that arrives after the window is destroyed finds no
    // window and does nothing.
    return G_SOURCE_CONTINUE;
}

// The open window's shell; touched on the main thread only.
Shell* activeShell = nullptr;

// Linux docks do not all show a launcher count, so the title carries it too.
gboolean applyBadgeTitle(gpointer data) {
    // Takes ownership of the string allocated in the badge callback and frees it on every path.
    std::unique_ptr<std::string> label(static_cast<std::string*>(data));
    // A badge that arrives after the window has closed is dropped.
    if (!activeShell || !activeShell->window) return G_SOURCE_REMOVE;
    std::string title = activeShell->options->title;
    // An empty label restores the plain title; a label of "3" gives "Sitewarden (3)".
    if (!label->empty()) title += " (" + *label + ")";
    gtk_window_set_title(GTK_WINDOW(activeShell->window), title.c_str());
    if (activeShell->headerBar) gtk_header_bar_set_title(GTK_HEADER_BAR(activeShell->headerBar), title.c_str());
    return G_SOURCE_REMOVE;
}

gboolean runStartup(gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    // Queued as an idle after show_all, so the hook runs from the main loop once the window has
    // been shown, and only if the window still exists.
    if (shell->onStartup && shell->window) {
        GtkWindowControl control(GTK_WINDOW(shell->window));
        shell->onStartup(control);
    }
    return G_SOURCE_REMOVE;
}

// The desktop's light or dark preference comes from the settings portal
// (org.freedesktop.appearance color-scheme: 1 dark, 2 light, 0 none). GTK 3
// does not read it itself; WebKit derives prefers-color-scheme from GTK.
void applyColorScheme(GVariant* value) {
    // Unwraps nested variants one level per pass. The function owns value, and every path unrefs
    // what it holds.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    if (!value) return;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        // Only 1 asks for the dark theme; 0 and 2 both clear the preference.
        guint32 scheme = g_variant_get_uint32(value);
        if (GtkSettings* settings = gtk_settings_get_default())
            g_object_set(settings, "gtk-application-prefer-dark-theme", scheme == 1 ? TRUE : FALSE, nullptr);
    }
    g_variant_unref(value);
}

void onPortalSetting(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                     gpointer) {
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    // The (&s&sv) format borrows the two strings but gives a new reference to the value, which
    // each branch then releases.
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0)
        applyColorScheme(value);
    else if (value)
        g_variant_unref(value);
}

void onPortalRead(GObject* source, GAsyncResult* result, gpointer) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    // The GError is not collected, so any failure, the 5 second time-out included, leaves the
    // theme unchanged.
    if (!reply) return;  // no portal: the GTK theme decides
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    applyColorScheme(value);
}

void followColorScheme(Shell* shell) {
    // Only an existing session bus: never autolaunch one just for this.
    std::string runtime = envText("XDG_RUNTIME_DIR");
    // A bus is used only when DBUS_SESSION_BUS_ADDRESS is set or $XDG_RUNTIME_DIR/bus exists.
    if (envText("DBUS_SESSION_BUS_ADDRESS").empty() && (runtime.empty() || !fileExists(runtime + "/bus"))) return;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    shell->bus = bus;
    // The subscription, filtered to the appearance namespace as its first argument, follows later
    // changes, while the Read call below fetches the current value.
    shell->portalSignal = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE, onPortalSetting,
        nullptr, nullptr);
    g_dbus_connection_call(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Settings", "Read",
                           g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, onPortalRead, nullptr);
}

WebKitWebsiteDataManager* newDataManager(const std::string& dataDir) {
    // Both folders must exist with mode 0700 before persistent storage is used; any failure falls
    // back to an ephemeral manager.
    if (!dataDir.empty()) {
        std::string data = joinPath(dataDir, "webkit/data");
        std::string cache = joinPath(dataDir, "webkit/cache");
        auto made = mkdirAll(data, 0700);
        if (made) made = mkdirAll(cache, 0700);
        if (made)
            return webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                   cache.c_str(), nullptr);
        // The window still works; the page's preferences just do not last.
        logLine("web view data: " + made.error().text());
    }
    return webkit_website_data_manager_new_ephemeral();
}

GtkWidget* buildHeaderBar(Shell* shell) {
    const WindowOptions& o = *shell->options;
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), o.title.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);

    // The menu has one entry, which activates the "about" action that runWindow registers under
    // the "win" prefix.
    GMenu* menu = g_menu_new();
    std::string label = "About " + o.aboutName;
    g_menu_append(menu, label.c_str(), "win.about");
    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), G_MENU_MODEL(menu));
    gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_widget_set_tooltip_text(button, "Menu");
    g_object_unref(menu);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
    return bar;
}

}  // namespace

Status runWindow(const WindowOptions& options, http::Handler& handler, std::function<void(Window&)> onStartup,
                 std::function<void(Window&)> beforeClose) {
    std::string display = envText("DISPLAY");
    std::string wayland = envText("WAYLAND_DISPLAY");
    // With neither variable set no display can exist, so this fails before GTK is touched.
    if (display.empty() && wayland.empty())
        return fail(std::string("cannot open a window: no display found (DISPLAY/WAYLAND_DISPLAY not set); ") +
                    kNoDisplayHint);

    g_set_prgname("sitewarden");
    g_set_application_name(options.title.c_str());
    // Our own arguments are not GTK's to interpret.
    if (!gtk_init_check(nullptr, nullptr)) {
        // The Wayland name is reported when it is set, otherwise the X display.
        std::string name = !wayland.empty() ? wayland : display;
        return fail("cannot open a window: cannot open display \"" + name + "\"; " + kNoDisplayHint);
    }

    Shell shell;
    shell.options = &options;
    shell.handler = &handler;
    shell.onStartup = std::move(onStartup);
    shell.beforeClose = std::move(beforeClose);
    // Tracing is on only for the exact value "1".
    shell.trace = envText("SITEWARDEN_TRACE_REQUESTS") == "1";

    followColorScheme(&shell);

    WebKitWebsiteDataManager* data = newDataManager(options.dataDir);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // One local page whose assets are in memory already: no page or disk cache.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Every sitewarden: request reaches onSchemeRequest with this Shell as its data.
    webkit_web_context_register_uri_scheme(context, kScheme, onSchemeRequest, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(shell.window);
    gtk_window_set_title(win, options.title.c_str());
    gtk_window_set_default_size(win, options.width, options.height);
    GdkGeometry hints{};
    hints.min_width = options.minWidth;
    hints.min_height = options.minHeight;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    // Maximising before the window is shown applies the saved state when the window first appears.
    if (options.maximised) gtk_window_maximize(win);
    shell.headerBar = buildHeaderBar(&shell);
    gtk_window_set_titlebar(win, shell.headerBar);

    GSimpleActionGroup* actions = g_simple_action_group_new();
    GSimpleAction* about = g_simple_action_new("about", nullptr);
    g_signal_connect(about, "activate", G_CALLBACK(showAbout), &shell);
    g_action_map_add_action(G_ACTION_MAP(actions), G_ACTION(about));
    g_object_unref(about);
    gtk_widget_insert_action_group(shell.window, "win", G_ACTION_GROUP(actions));
    g_object_unref(actions);

    shell.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_object_unref(context);  // the view keeps it
    // Let the page paint its own background in either theme.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(shell.view, &clear);
    g_signal_connect(shell.view, "decide-policy", G_CALLBACK(onDecidePolicy), &shell);
    gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));

    g_signal_connect(shell.window, "delete-event", G_CALLBACK(onDeleteEvent), &shell);
    g_signal_connect(shell.window, "destroy", G_CALLBACK(onDestroy), &shell);
    // The ids are kept so the handlers can be removed after the loop; until then SIGINT, SIGTERM
    // and SIGHUP are delivered through the main loop instead of ending the process.
    guint signalSources[] = {
        g_unix_signal_add(SIGINT, onUnixSignal, &shell),
        g_unix_signal_add(SIGTERM, onUnixSignal, &shell),
        g_unix_signal_add(SIGHUP, onUnixSignal, &shell),
    };

    // activeShell is set before followBadge, so badge updates queued from any thread find the
    // shell; each label travels in a new string that applyBadgeTitle frees.
    activeShell = &shell;
    dock::followBadge([](const std::string& label) { g_idle_add(applyBadgeTitle, new std::string(label)); });

    webkit_web_view_load_uri(shell.view, kStartUrl);
    gtk_widget_show_all(shell.window);
    g_idle_add(runStartup, &shell);

    gtk_main();

    // The badge callback is cleared before activeShell; idles already queued then find activeShell
    // null and drop their label.
    dock::followBadge(nullptr);
    activeShell = nullptr;

    for (guint id : signalSources) g_source_remove(id);
    if (shell.bus) {
        if (shell.portalSignal) g_dbus_connection_signal_unsubscribe(shell.bus, shell.portalSignal);
        g_object_unref(shell.bus);
    }
    return {};
}

}  // namespace sitewarden::window
