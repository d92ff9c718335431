#pragma once

#include <optional>
#include <string>

namespace app {

// Qt's xcb platform ends the process with an abort and a core dump when no X server answers (a
// terminal over ssh, a mistyped DISPLAY, a Wayland session). Asked before the application object
// is made: the line to print, naming the display tried, when Qt would open its windows over xcb
// and no X server answers there; nothing when one does, or when Qt is told to use another
// platform (the tests' offscreen one).
std::optional<std::string> missingX11Display(int argc, char** argv);

}  // namespace app
