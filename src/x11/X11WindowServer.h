#pragma once

#include "platform/ScreenContent.h"

#include <memory>
#include <string>

namespace platform {

// The X server named by $DISPLAY; null when there is none.
std::unique_ptr<WindowServer> makeX11WindowServer();

// Whether an X server answers at `display` (":0", "host:1.0"); the connection is closed again.
bool x11DisplayAnswers(const std::string& display);

}  // namespace platform
