// The desktop shell: one native window whose system web view is served by
// one in-process HTTP handler. Each platform has its own implementation
// (shell_gtk.cpp on Linux); nothing here names a toolkit.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/http.hpp"

namespace sitewarden::window {

struct WindowOptions {
    std::string title = "Sitewarden";
    int width = 1280;
    int height = 860;
    int minWidth = 960;
    int minHeight = 620;
    bool maximised = false;

    std::string aboutName = "Sitewarden";
    std::string aboutVersion = "0.8.0";
    std::string aboutComment = "Safe WordPress backups, restores and migrations.";

    // The web view keeps its local storage and caches below this folder, so
    // they survive a restart. Empty: nothing is kept.
    std::string dataDir;
};

// A rectangle in points.
struct Rect {
    int X = 0;
    int Y = 0;
    int Width = 0;
    int Height = 0;
};

// Where the window is and how large, as the window system reports it.
struct Frame {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximised = false;
    bool positionKnown = false;  // false where the window system hides positions
};

// The open window, as the hooks see it. Only valid during a hook.
class Window {
public:
    virtual ~Window() = default;
    virtual Frame frame() const = 0;
    // A request; the window system may place the window elsewhere.
    virtual void move(int x, int y) = 0;
    // The connected screens, each at its own origin, in points.
    virtual Result<std::vector<Rect>> screens() const = 0;
};

// The scheme the page is loaded from: the page is "sitewarden://app/".
inline constexpr const char* kScheme = "sitewarden";
inline constexpr const char* kStartUrl = "sitewarden://app/";

// Opens the window and runs it until the user closes it (or the process gets
// SIGINT, SIGTERM or SIGHUP, which close it the same way). Every request of
// the web view goes to `handler`, each on a thread of its own; the handler
// must outlive the process's last request, so requests still running when
// the window closes keep running and the caller ends the process.
//
// `onStartup` runs once, on the main thread, when the window has been shown;
// `beforeClose` runs once when the window is about to close and cannot stop
// it. Either may be empty.
//
// With the environment variable SITEWARDEN_TRACE_REQUESTS=1 every answered
// request is logged ("request GET /api/state 200").
//
// Fails when no display can be opened; the text then points to
// sitewarden-serve. Call it once per process.
Status runWindow(const WindowOptions& options, http::Handler& handler,
                 std::function<void(Window&)> onStartup, std::function<void(Window&)> beforeClose);

}  // namespace sitewarden::window
