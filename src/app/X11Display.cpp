#include "X11Display.h"

#include "x11/X11WindowServer.h"

#include <cstdlib>
#include <string_view>

namespace app {

namespace {

// The value of a Qt option given as "-name value" or "--name value"; the last one counts, as
// it does for Qt.
const char* optionValue(int argc, char** argv, std::string_view name) {
    const char* value = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--")) {
            arg.remove_prefix(1);
        }
        if (arg.starts_with('-') && arg.substr(1) == name) {
            value = argv[++i];
        }
    }
    return value;
}

// The platform Qt loads is the command line's, else QT_QPA_PLATFORM's, else xcb. A list
// ("offscreen;xcb") is tried in order, and a name may carry options ("xcb:..."). None given
// counts as xcb even where Qt would pick Wayland: Korvane records an X11 screen and has no
// other.
bool qtOpensWindowsOverXcb(int argc, char** argv) {
    const char* named = optionValue(argc, argv, "platform");
    if (!named) {
        named = std::getenv("QT_QPA_PLATFORM");
    }
    std::string_view platform = named ? named : "";
    platform = platform.substr(0, platform.find_first_of(";:"));
    return platform.empty() || platform == "xcb";
}

}  // namespace

std::optional<std::string> missingX11Display(int argc, char** argv) {
    if (!qtOpensWindowsOverXcb(argc, argv)) {
        return std::nullopt;
    }
    // Qt's xcb platform takes its display from "-display", else from DISPLAY.
    const char* given = optionValue(argc, argv, "display");
    const char* display = given ? given : std::getenv("DISPLAY");
    if (!display || !*display) {
        std::string line = "Korvane needs an X11 display: DISPLAY is not set";
        if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
            line += " (a Wayland session is not supported)";
        }
        return line;
    }
    if (platform::x11DisplayAnswers(display)) {
        return std::nullopt;
    }
    return "Korvane needs an X11 display and could not open \"" + std::string(display) + "\"";
}

}  // namespace app
