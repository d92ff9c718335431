/*
 * Sets up and runs the window side of a capture session. openWindow watches the target window's
 * structure events, checks that it is viewable and 32 bits per pixel, redirects it offscreen
 * through Composite, names its backing pixmap and starts damage tracking. On each grab, grabWindow
 * first runs drainEvents, which turns queued server events into flags: damaged, display changed,
 * mapped, destroyed and pixmap stale. It then reads the pixmap through grabSource.
 * nameWindowPixmap must run again whenever the pixmap is marked stale, because the pixmap once
 * named does not follow the window to a new size or a new mapping.
 */
#include "x11/X11Grabber.h"

#include <xcb/composite.h>
#include <xcb/randr.h>

#include <cstdlib>

namespace platform::x11capture {

std::optional<CaptureError> Grabber::openWindow() {
    // Selected first, so that no destruction can slip between the checks below and the events.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // The checked request waits for the server's answer, so a window id that no longer exists
    // fails here and not during a later grab.
    if (auto* error = xcb_request_check(
            m_c, xcb_change_window_attributes_checked(m_c, m_targetID, XCB_CW_EVENT_MASK, &mask))) {
        std::free(error);
        return makeError(kContentGone, "The window is gone");
    }
    auto attributes = x11::reply(xcb_get_window_attributes_reply, m_c,
                                 xcb_get_window_attributes(m_c, m_targetID));
    auto geometry = x11::reply(xcb_get_geometry_reply, m_c, xcb_get_geometry(m_c, m_targetID));
    if (!attributes || !geometry) {
        return makeError(kContentGone, "The window is gone");
    }
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
        return makeError(kContentGone, "The window is not on screen");
    }
    // Only 32-bit pixels are taken; nameWindowPixmap reserves the segment at 4 bytes a pixel.
    if (bitsPerPixel(xcb_get_setup(m_c), geometry->depth) != 32) {
        return makeError(kUnsupportedFormat, "The window's pixel format is not supported");
    }
    // Automatic redirection keeps the window shown on screen while its contents are kept in an
    // offscreen pixmap that can be named and read.
    if (auto* error =
            xcb_request_check(m_c, xcb_composite_redirect_window_checked(
                                       m_c, m_targetID, XCB_COMPOSITE_REDIRECT_AUTOMATIC))) {
        std::free(error);
        return makeError(kSetupFailed, "Cannot redirect the window");
    }
    // This is recorded as soon as the redirection took, even when naming the pixmap then fails.
    m_redirected = true;
    if (!nameWindowPixmap()) {
        return makeError(kContentGone, "The window is gone");
    }
    openDamage(m_targetID);
    return std::nullopt;
}

// The server allocates a new pixmap whenever the window is mapped or resized.
bool Grabber::nameWindowPixmap() {
    // The previous name is freed first, so at most one named pixmap is held at a time.
    if (m_pixmap != XCB_NONE) {
        xcb_free_pixmap(m_c, m_pixmap);
        m_pixmap = XCB_NONE;
    }
    const xcb_pixmap_t pixmap = xcb_generate_id(m_c);
    if (auto* error = xcb_request_check(
            m_c, xcb_composite_name_window_pixmap_checked(m_c, m_targetID, pixmap))) {
        std::free(error);
        return false;
    }
    m_pixmap = pixmap;
    // A resize after this read arrives as a ConfigureNotify and marks the pixmap stale again, so
    // the size kept here is corrected on a later grab.
    auto geometry = x11::reply(xcb_get_geometry_reply, m_c, xcb_get_geometry(m_c, m_targetID));
    // A zero-sized window fails here. The segment holds width × height at 4 bytes, without the
    // border; a 640×360 window needs 921600 bytes.
    if (!geometry || geometry->width == 0 || geometry->height == 0 ||
        !m_segment.reserve(m_c, static_cast<std::size_t>(geometry->width) * geometry->height * 4)) {
        return false;
    }
    // The pixmap holds the border too; the picture starts inside it.
    m_border = geometry->border_width;
    m_width = geometry->width;
    m_height = geometry->height;
    m_pixmapStale = false;
    // The size or the pixmap changed, so the next frame is read whole instead of only where damage
    // was reported.
    m_wholeChanged = true;
    return true;
}

void Grabber::drainEvents() {
    while (x11::Reply<xcb_generic_event_t> event{xcb_poll_for_event(m_c)}) {
        // The top bit of response_type marks events sent by another client; masking it handles
        // those like the server's own events.
        const std::uint8_t type = event->response_type & 0x7F;
        // Extension events are numbered from the base the server assigned. A base of 0 means the
        // extension is not in use, so its events are not looked for.
        if (m_damageEvent != 0 && type == m_damageEvent + XCB_DAMAGE_NOTIFY) {
            m_damaged = true;
            continue;
        }
        if (m_randrEvent != 0 && (type == m_randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                  type == m_randrEvent + XCB_RANDR_NOTIFY)) {
            m_displayChanged = true;
            continue;
        }
        switch (type) {
            case XCB_CONFIGURE_NOTIFY: {
                const auto* configure =
                    reinterpret_cast<const xcb_configure_notify_event_t*>(event.get());
                // Only a change of size or border stales the pixmap; a plain move of the window
                // does not.
                if (configure->window == m_targetID &&
                    (configure->width != m_width || configure->height != m_height ||
                     configure->border_width != m_border)) {
                    m_pixmapStale = true;
                }
                break;
            }
            // A map always stales the pixmap, even when the size stayed the same.
            case XCB_MAP_NOTIFY:
                m_mapped = true;
                m_pixmapStale = true;
                break;
            // Unmapping only pauses the grabs; the MapNotify that follows names a fresh pixmap.
            case XCB_UNMAP_NOTIFY:
                m_mapped = false;
                break;
            case XCB_DESTROY_NOTIFY:
                m_destroyed = true;
                break;
            default:
                break;  // errors of requests nobody waits for, and events of no interest
        }
    }
}

GrabResult Grabber::grabWindow(PixelBuffer& frame) {
    drainEvents();
    // Destruction is checked before the mapped state, so a window destroyed while unmapped ends
    // the capture instead of being skipped forever.
    if (m_destroyed) {
        return GrabResult::gone;
    }
    // The pixmap is named again only when the window is mapped and the pixmap is stale. When
    // naming fails, m_pixmapStale stays set, so the next grab tries again.
    if (!m_mapped || (m_pixmapStale && !nameWindowPixmap())) {
        return GrabResult::skipped;
    }
    // The pixmap holds the border too; the picture and the damage reports start inside it.
    const Source source{m_pixmap, m_border, m_border, m_width, m_height, 0, 0, 0, 0};
    std::optional<xcb_translate_coordinates_cookie_t> originCookie;
    if (m_config.showsCursor) {
        // The request is only sent here; grabSource is handed the cookie and takes the reply.
        originCookie = xcb_translate_coordinates(m_c, m_targetID, m_display->screen->root, 0, 0);
    }
    if (const auto result = grabSource(source, frame, originCookie)) {
        return *result;
    }
    // A pixmap that could not be read is treated as out of date: this grab delivers nothing, and
    // the next one names the pixmap again.
    m_pixmapStale = true;
    return GrabResult::skipped;
}

}  // namespace platform::x11capture
