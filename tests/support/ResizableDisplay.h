#pragma once

// The virtual desktop's second X server, whose screen changes size (Xorg on the dummy driver,
// started by scripts/virtual-desktop.sh with KORVANE_VD_RESIZABLE=1): one monitor, DUMMY0, at
// 1920x1080 with a 1280x720 mode, and DUMMY1 to plug in beside it. Binaries whose tests change
// its screen run on it alone: their main points DISPLAY at it before anything connects, or
// takes DISPLAY away without it so that those tests skip.
#include <cstdlib>
#include <string>

inline void useResizableDisplay() {
    if (const char* display = std::getenv("KORVANE_TEST_RESIZABLE_DISPLAY")) {
        ::setenv("DISPLAY", display, 1);
    } else {
        ::unsetenv("DISPLAY");
    }
}

// xrandr on the test's display; true when it succeeded.
inline bool xrandr(const std::string& arguments) {
    return std::system(("xrandr " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// DUMMY1 plugged in right of DUMMY0 at 1920x1080. The dummy driver reports it connected only
// once a client asked for a fresh look at the outputs, as a plain xrandr does.
inline bool plugSecondMonitor() {
    xrandr("--addmode DUMMY1 1920x1080");  // refused when the mode is there already
    return xrandr("--output DUMMY1 --mode 1920x1080 --right-of DUMMY0") && xrandr("");
}

// The layout every test starts from and leaves: DUMMY0 alone at 1920x1080.
inline bool restoreScreen() {
    return xrandr("--output DUMMY1 --off") && xrandr("-s 1920x1080") && xrandr("--fb 1920x1080");
}
