// The window's saved frame, "window.json" in the application data folder:
// the size and state are applied when the window is made, the position
// once it exists and only if it would still be visible.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "window/shell.hpp"

namespace sitewarden::window {

inline constexpr const char* kGeometryFile = "window.json";
// The least of a frame that must lie on the screens, and the least size kept.
inline constexpr int kVisibleMargin = 200;

struct Geometry {
    int X = 0;
    int Y = 0;
    int Width = 0;
    int Height = 0;
    bool Maximised = false;
};
Json toJson(const Geometry& g);

// The saved geometry and whether there is a usable one: the file reads,
// parses and holds a size of at least 200 by 200. Otherwise the zero
// geometry and false.
std::pair<Geometry, bool> Load(const std::string& path);
// Writes the file through "<path>.tmp" (0600); its folder is made 0700.
Result<void> Save(const std::string& path, int x, int y, int width, int height, bool maximised);

// At least 200 points of the frame in each direction lie on the screens,
// taken side by side from the origin.
bool visible(const Geometry& g, const std::vector<Rect>& screens);

// The window options for a saved geometry (size and state), when found.
void applySaved(WindowOptions& options, const Geometry& saved, bool found);
// The start-up hook's part: moves the window to the saved position when it
// was found, is not maximised and is visible.
void restorePosition(Window& window, const Geometry& saved, bool found);
// The frame the before-close hook saves: a maximised window keeps the frame
// it started with, so un-maximising later returns to it.
Geometry frameToSave(const Frame& now, const Geometry& startup, bool found);
// The before-close hook's part; a failure is logged, never returned.
void saveOnClose(Window& window, const std::string& path, const Geometry& startup, bool found);

}  // namespace sitewarden::window
