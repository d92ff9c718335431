/*
 * Pure rectangle arithmetic for WindowControl, with no Qt and no window system: centring, the
 * bottom-right corner, the slide's starting frame, and turning server pixels into Qt's logical
 * units. Every frame is in the same y-down desktop coordinates as the visible frame it is given.
 */
#include "desktop/WindowPlacement.h"

#include <algorithm>
#include <cmath>

namespace desktop {

// Not clamped: a window larger than the frame gets a negative offset. A visible frame of 0, 0,
// 1920, 1080 and a 400 by 300 window give 760, 390.
platform::Rect centeredFrame(const platform::Rect& visibleFrame, double width, double height) {
    return {visibleFrame.x + (visibleFrame.width - width) * 0.5,
            visibleFrame.y + (visibleFrame.height - height) * 0.5, width, height};
}

// Never smaller than 405 by 350, whatever the content fits in.
platform::Rect centeredLaunchFrame(const platform::Rect& visibleFrame, double fittingWidth,
                                   double fittingHeight) {
    return centeredFrame(visibleFrame, std::max(fittingWidth, 405.0),
                         std::max(fittingHeight, 350.0));
}

// With a visible frame at x 0, width 1920, a width of 400 and a margin of 10, x is 1510. When the
// window is wider than the frame minus both margins, the left clamp wins and the right edge
// overflows.
platform::Rect bottomRightFrame(const platform::Rect& visibleFrame, double width, double height,
                                double margin) {
    const double right = visibleFrame.x + visibleFrame.width;
    const double bottom = visibleFrame.y + visibleFrame.height;
    double x = right - width - margin;
    double y = bottom - height - margin;
    if (x + width > right - margin) {
        x = right - margin - width;
    }
    if (x < visibleFrame.x + margin) {
        x = visibleFrame.x + margin;
    }
    if (y + height > bottom - margin) {
        y = bottom - margin - height;
    }
    if (y < visibleFrame.y + margin) {
        y = visibleFrame.y + margin;
    }
    return {x, y, width, height};
}

// Same x and size as the target, 20 below the visible frame's bottom edge.
platform::Rect slideInStartFrame(const platform::Rect& visibleFrame, const platform::Rect& target) {
    return {target.x, visibleFrame.y + visibleFrame.height + 20, target.width, target.height};
}

// Screen frames are in logical units, so a screen spans width times ratio in pixels from its
// origin. The screen holding the centre is used, else the first (the primary). On a screen at 0, 0
// with ratio 2, pixels 200, 100, 801, 401 give 100, 50, 401, 201.
platform::Rect logicalFrame(const platform::Rect& pixels, const std::vector<ScreenScale>& screens) {
    if (screens.empty()) {
        return pixels;
    }
    const double centreX = pixels.x + pixels.width / 2;
    const double centreY = pixels.y + pixels.height / 2;
    const auto holdsCentre = [&](const ScreenScale& screen) {
        const platform::Rect& f = screen.frame;
        return centreX >= f.x && centreX < f.x + f.width * screen.pixelRatio && centreY >= f.y &&
               centreY < f.y + f.height * screen.pixelRatio;
    };
    const auto found = std::ranges::find_if(screens, holdsCentre);
    const ScreenScale& screen = found != screens.end() ? *found : screens.front();
    // A ratio of zero or less counts as 1.
    const double ratio = screen.pixelRatio > 0 ? screen.pixelRatio : 1;
    // Whole units (the usual case) stay as they are, whatever the division's rounding noise.
    const auto snapped = [](double value) {
        const double nearest = std::round(value);
        return std::abs(value - nearest) < 1e-6 ? nearest : value;
    };
    const auto x = [&](double pixel) {
        return snapped(screen.frame.x + (pixel - screen.frame.x) / ratio);
    };
    const auto y = [&](double pixel) {
        return snapped(screen.frame.y + (pixel - screen.frame.y) / ratio);
    };
    // Floor at the start and ceiling at the end, so the logical rectangle covers every pixel; 1001
    // / 2 = 500.5 becomes 501.
    const double left = std::floor(x(pixels.x));
    const double top = std::floor(y(pixels.y));
    const double right = std::ceil(x(pixels.x + pixels.width));
    const double bottom = std::ceil(y(pixels.y + pixels.height));
    return {left, top, right - left, bottom - top};
}

}  // namespace desktop
