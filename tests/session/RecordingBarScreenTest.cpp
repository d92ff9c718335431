// The recording bar on the virtual desktop's X server whose screen changes size: the bar's window
// as the X server has it, placed again on the changed screen.
#include "RecordingBarScene.h"

#include "FakeRouter.h"
#include "Pump.h"
#include "RecorderFakes.h"
#include "ResizableDisplay.h"
#include "X11TestDesktop.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickWindow>

#include <cmath>

namespace {

// Within the pixel a half-point frame rounds to.
bool placedAt(const std::optional<platform::Rect>& actual, const platform::Rect& expected) {
    return actual && std::abs(actual->x - expected.x) <= 1 && actual->y == expected.y &&
           actual->width == expected.width && actual->height == expected.height;
}

}  // namespace

TEST(RecordingBarScreenTest, TheBarSlidesInAgainAtTheBottomCentreOfAScreenThatChangedSize) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        GTEST_SKIP() << "needs the resizable X server of scripts/test.sh";
    }
    ASSERT_TRUE(restoreScreen());
    fakes::Rig rig;
    rig.build();
    const auto window = rig.windowServer->windows().front();
    rig.recorder->capture().applyPickerFilter({{window}, {}, window.frame});
    FakeRouter router;
    QQuickWindow bar;
    bar.setTitle(QStringLiteral("RecordingBarWindow"));
    router.windows.insert(QStringLiteral("RecordingBarGroup"), &bar);
    session::RecordingBarScene scene(router, rig.recorder, *rig.defaults, nullptr, QString());
    x11test::TestDesktop desktop;

    scene.onAppear();
    ASSERT_TRUE(pumpUntil([&] { return rig.recorder->isRecording(); }));
    // Where the X server has the bar's window, once its slide is over.
    const auto slidInAt = [&](const platform::Rect& screen) {
        return pumpUntil([&] {
            const auto onServer = desktop.rootRect(static_cast<xcb_window_t>(bar.winId()));
            return bar.opacity() == 1.0 && placedAt(onServer, session::recordingBarFrame(screen));
        });
    };
    EXPECT_TRUE(slidInAt({0, 0, 1920, 1080})) << "first shown";
    ASSERT_TRUE(xrandr("-s 1280x720"));
    EXPECT_TRUE(slidInAt({0, 0, 1280, 720})) << "on the smaller screen";
    ASSERT_TRUE(xrandr("-s 1920x1080"));
    EXPECT_TRUE(slidInAt({0, 0, 1920, 1080})) << "back on the larger screen";

    rig.recorder->stopRecording();
    scene.onDisappear();
    EXPECT_TRUE(restoreScreen());
}
