#pragma once

#include "platform/ScreenContent.h"

#include <vector>

namespace desktop {

// Placement rules on rectangles in the desktop's coordinates (origin top-left, y down).

// A rectangle of the given size centred in a visible frame.
platform::Rect centeredFrame(const platform::Rect& visibleFrame, double width, double height);

// The launch window: at least 405 x 350, or its content's fitting size when larger, centred in
// the visible frame of the main screen.
platform::Rect centeredLaunchFrame(const platform::Rect& visibleFrame, double fittingWidth,
                                   double fittingHeight);

// A window of a fixed size in the bottom-right corner of a visible frame, 10 points in from its
// right and bottom edges. On a frame too small for it the margins are kept in this order: right,
// left, bottom, top; so the left edge and the top edge win.
platform::Rect bottomRightFrame(const platform::Rect& visibleFrame, double width, double height,
                                double margin = 10);

// Where a slide-in starts: the target's x and size, its top edge 20 below the visible frame.
platform::Rect slideInStartFrame(const platform::Rect& visibleFrame, const platform::Rect& target);

// A screen as Qt lays it out: its frame in Qt's logical coordinates, and how many of the X
// server's pixels make one logical unit there. Qt keeps each screen's top-left corner where the
// X server has it and scales what lies right of it and below.
struct ScreenScale {
    platform::Rect frame;
    double pixelRatio = 1;
};

// A rectangle of the X server's pixels in logical coordinates, by the screen that holds its
// centre (the first screen when none does; unchanged without screens). Rounded outwards to whole
// units, so a window given it covers every pixel of the rectangle.
platform::Rect logicalFrame(const platform::Rect& pixels, const std::vector<ScreenScale>& screens);

}  // namespace desktop
