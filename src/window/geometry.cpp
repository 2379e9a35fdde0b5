/*
 * Reads and writes the window's saved frame as a JSON object with x, y, width, height and
 * maximised, and decides which parts of it the shell may use. Load returns a flag that says
 * whether the file was usable, and applySaved, restorePosition, frameToSave and saveOnClose all
 * take that flag back. So with no usable file nothing changes at start-up, and a close falls back
 * to the live frame rather than a saved one.
 */
#include "window/geometry.hpp"

#include <algorithm>

#include "core/files.hpp"
#include "core/log.hpp"

namespace sitewarden::window {

Json toJson(const Geometry& g) {
    Json j;
    j["x"] = g.X;
    j["y"] = g.Y;
    j["width"] = g.Width;
    j["height"] = g.Height;
    j["maximised"] = g.Maximised;
    return j;
}

std::pair<Geometry, bool> Load(const std::string& path) {
    auto text = readFile(path);
    if (!text) return {{}, false};
    auto value = decodeAll(*text);
    if (!value || !value->is_object()) return {{}, false};
    Geometry g;
    FieldReader r(*value);
    r.get("x", g.X).get("y", g.Y).get("width", g.Width).get("height", g.Height).get("maximised", g.Maximised);
    // A size under kVisibleMargin in either direction refuses the whole file: width 150, for
    // example, gives the zero geometry and false, so the window keeps its default size.
    if (!r.ok() || g.Width < kVisibleMargin || g.Height < kVisibleMargin) return {{}, false};
    return {g, true};
}

Result<void> Save(const std::string& path, int x, int y, int width, int height, bool maximised) {
    TRY(mkdirAll(dirName(path), 0700));
    Geometry g{x, y, width, height, maximised};
    return writeFileAtomic(path, dumpJson(toJson(g), 2) + "\n", 0600);
}

// Widths are summed as if the screens stood side by side from x 0, and the height is that of the
// tallest screen. For example, two 1920 by 1080 screens give x between 200 minus Width and 3640,
// and y between 200 minus Height and 880.
bool visible(const Geometry& g, const std::vector<Rect>& screens) {
    if (screens.empty()) return false;
    // long long keeps the sums and the x + Width additions from overflowing int.
    long long totalWidth = 0, tallest = 0;
    for (const Rect& s : screens) {
        totalWidth += s.Width;
        tallest = std::max<long long>(tallest, s.Height);
    }
    long long x = g.X, y = g.Y;
    return x + g.Width >= kVisibleMargin && x <= totalWidth - kVisibleMargin && y + g.Height >= kVisibleMargin &&
           y <= tallest - kVisibleMargin;
}

void applySaved(WindowOptions& options, const Geometry& saved, bool found) {
    if (!found) return;
    options.width = saved.Width;
    options.height = saved.Height;
    options.maximised = saved.Maximised;
}

void restorePosition(Window& window, const Geometry& saved, bool found) {
    if (!found || saved.Maximised) return;
    auto screens = window.screens();
    if (!screens || !visible(saved, *screens)) return;
    window.move(saved.X, saved.Y);
}

Geometry frameToSave(const Frame& now, const Geometry& startup, bool found) {
    if (now.maximised && found) return {startup.X, startup.Y, startup.Width, startup.Height, true};
    // With no saved file, a maximised window saves its current, maximised size.
    Geometry g{now.x, now.y, now.width, now.height, now.maximised};
    // Where the window system hides positions, the one it started at stays.
    if (!now.positionKnown) {
        // An unknown position with no saved file falls back to 0, 0.
        g.X = found ? startup.X : 0;
        g.Y = found ? startup.Y : 0;
    }
    return g;
}

void saveOnClose(Window& window, const std::string& path, const Geometry& startup, bool found) {
    Geometry g = frameToSave(window.frame(), startup, found);
    if (auto saved = Save(path, g.X, g.Y, g.Width, g.Height, g.Maximised); !saved)
        logLine("save window geometry: " + saved.error().text());
}

}  // namespace sitewarden::window
