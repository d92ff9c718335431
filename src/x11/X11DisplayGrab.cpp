#include "x11/X11Grabber.h"

#include <xcb/randr.h>

#include <algorithm>

namespace platform::x11capture {

std::optional<CaptureError> Grabber::openDisplay() {
    if (bitsPerPixel(xcb_get_setup(m_c), m_display->screen->root_depth) != 32) {
        return makeError(kUnsupportedFormat, "The screen's pixel format is not supported");
    }
    // Watched before the first look, so that no change slips between the two.
    watchDisplayChanges();
    if (!refreshDisplayArea()) {
        return makeError(kContentGone, "The display is gone");
    }
    if (!m_segment.reserve(m_c, static_cast<std::size_t>(m_area.width) * m_area.height * 4)) {
        return makeError(kSetupFailed, "Cannot share memory with the X server");
    }
    openDamage(m_display->screen->root);
    return std::nullopt;
}

// A screen that grows back to a larger size reads without error at the old, smaller rectangle:
// only RandR's events tell that the display now shows more.
void Grabber::watchDisplayChanges() {
    if (!m_display->hasRandr) {
        return;
    }
    const auto* randr = xcb_get_extension_data(m_c, &xcb_randr_id);
    if (!randr || !randr->present) {
        return;
    }
    m_randrEvent = randr->first_event;
    xcb_randr_select_input(m_c, m_display->screen->root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
}

bool Grabber::refreshDisplayArea() {
    const xcb_window_t root = m_display->screen->root;
    auto rootGeometry = x11::reply(xcb_get_geometry_reply, m_c, xcb_get_geometry(m_c, root));
    if (!rootGeometry) {
        return false;
    }
    for (const auto& display : x11::queryDisplays(*m_display)) {
        if (display.displayID != m_targetID) {
            continue;
        }
        // A CRTC can reach past the root window while modes change; grab only what exists.
        const int x = std::clamp(static_cast<int>(display.frame.x), 0, int{rootGeometry->width});
        const int y = std::clamp(static_cast<int>(display.frame.y), 0, int{rootGeometry->height});
        const int right = std::min(static_cast<int>(display.frame.x + display.frame.width),
                                   int{rootGeometry->width});
        const int bottom = std::min(static_cast<int>(display.frame.y + display.frame.height),
                                    int{rootGeometry->height});
        if (right <= x || bottom <= y) {
            return false;
        }
        m_area = {x, y, right - x, bottom - y};
        return true;
    }
    return false;
}

// The display's rectangle read again; false when it is gone. The next frame is read whole.
bool Grabber::followDisplay() {
    m_displayChanged = false;
    if (!refreshDisplayArea() ||
        !m_segment.reserve(m_c, static_cast<std::size_t>(m_area.width) * m_area.height * 4)) {
        return false;
    }
    m_wholeChanged = true;
    return true;
}

GrabResult Grabber::grabDisplay(PixelBuffer& frame) {
    drainEvents();
    if (m_displayChanged && !followDisplay()) {
        return GrabResult::gone;
    }
    const Area area = m_area;
    const Source source{m_display->screen->root,
                        area.x,
                        area.y,
                        area.width,
                        area.height,
                        area.x,
                        area.y,
                        area.x,
                        area.y};
    const auto result = grabSource(source, frame, std::nullopt);
    // The server tells of a change it made before reading the pixels ahead of its answer: such a
    // frame shows the old rectangle of a display that is no longer so, and is not delivered.
    drainEvents();
    if (result && !m_displayChanged) {
        return *result;
    }
    // Resized, moved or unplugged (a failed read says so too where no event came): follow the
    // display, or end when it is gone.
    return followDisplay() ? GrabResult::skipped : GrabResult::gone;
}

}  // namespace platform::x11capture
