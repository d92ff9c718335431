// A whole display recorded while its screen changes size, on the virtual desktop's X server that
// can (Xorg on the dummy driver): the real X11 capture, the FFmpeg writer, the file decoded.
#include "RecorderFakes.h"

#include "Await.h"
#include "MediaFile.h"
#include "ObservedStream.h"
#include "ResizableDisplay.h"
#include "X11TestDesktop.h"

#include "media/FfmpegAssetWriter.h"
#include "x11/X11CaptureStream.h"
#include "x11/X11WindowServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>

namespace {

struct Colour {
    int r = 0, g = 0, b = 0;
};

// The decoded picture at a spot of a 4:2:0 frame, back in RGB (BT.709, limited range).
Colour colourAt(const AVFrame& frame, int x, int y) {
    const double luma = 1.164 * (frame.data[0][frame.linesize[0] * y + x] - 16);
    const int u = frame.data[1][frame.linesize[1] * (y / 2) + x / 2] - 128;
    const int v = frame.data[2][frame.linesize[2] * (y / 2) + x / 2] - 128;
    return {static_cast<int>(std::lround(luma + 1.793 * v)),
            static_cast<int>(std::lround(luma - 0.213 * u - 0.533 * v)),
            static_cast<int>(std::lround(luma + 2.112 * u))};
}

bool near(const Colour& c, std::uint32_t rgb) {
    const auto close = [](int actual, std::uint32_t expected) {
        return std::abs(actual - static_cast<int>(expected & 0xFF)) <= 40;
    };
    return close(c.r, rgb >> 16) && close(c.g, rgb >> 8) && close(c.b, rgb);
}

struct Fit {
    int x, y, width, height;
};

// Where a display of that size lands in the file's 1920x1080 frames: scaled to fit, centred.
Fit fitted(const platform::Rect& area) {
    const double scale = std::min(1920 / area.width, 1080 / area.height);
    const auto width = static_cast<int>(std::lround(area.width * scale));
    const auto height = static_cast<int>(std::lround(area.height * scale));
    return {(1920 - width) / 2, (1080 - height) / 2, width, height};
}

// A marker in each corner of the display and a background of the moment's colour over the rest,
// laid out again for each size, as a desktop lays out its panels when the screen changes.
constexpr std::array<std::uint32_t, 4> kCorners{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};
constexpr int kMarker = 80;

class DisplayResizeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) {
            GTEST_SKIP() << "needs the resizable X server of scripts/test.sh";
        }
        ASSERT_TRUE(restoreScreen());
        environment = rig.environment();
        environment.writerFactory = &platform::makeFfmpegAssetWriter;
        environment.captureStreamFactory = observedX11Streams(deliveries);
        environment.windowServer = platform::makeX11WindowServer();
        ASSERT_TRUE(environment.windowServer);
        rig.recorder = recording::ScreenRecorder::create(rig.videos, environment);
        rig.recorder->setCapturesAudio(false);
        fakes::keepFinishedFiles(*rig.recorder, *rig.defaults, kept);
    }
    void TearDown() override {
        for (const xcb_window_t window : windows) {
            desktop.destroy(window);
        }
        EXPECT_TRUE(restoreScreen());
    }

    platform::ShareableDisplay display(const std::string& name) {
        platform::ShareableDisplay found;
        EXPECT_TRUE(pumpUntil([&] {
            const auto displays = environment.windowServer->displays();
            const auto it = std::ranges::find(displays, name, &platform::ShareableDisplay::name);
            return it != displays.end() && (found = *it, true);
        })) << name;
        return found;
    }
    // Covers the display's rectangle: the background over it all, a marker in each corner.
    void layOut(const platform::Rect& area, std::uint32_t background) {
        if (windows.empty()) {
            windows.push_back(desktop.make({.solid = background, .overrideRedirect = true}));
            for (const std::uint32_t colour : kCorners) {
                windows.push_back(desktop.make({.width = kMarker,
                                                .height = kMarker,
                                                .solid = colour,
                                                .overrideRedirect = true}));
            }
        }
        const auto x = static_cast<std::uint32_t>(area.x);
        const auto y = static_cast<std::uint32_t>(area.y);
        const auto right = static_cast<std::uint32_t>(area.x + area.width - kMarker);
        const auto bottom = static_cast<std::uint32_t>(area.y + area.height - kMarker);
        const std::array<std::array<std::uint32_t, 2>, 4> corners{
            {{x, y}, {right, y}, {x, bottom}, {right, bottom}}};
        constexpr std::uint16_t kPlace = XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
        desktop.configure(windows[0], kPlace | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                          {x, y, static_cast<std::uint32_t>(area.width),
                           static_cast<std::uint32_t>(area.height)});
        for (std::size_t i = 0; i < corners.size(); ++i) {
            desktop.configure(windows[i + 1], kPlace | XCB_CONFIG_WINDOW_STACK_MODE,
                              {corners[i][0], corners[i][1], XCB_STACK_MODE_ABOVE});
        }
        // The pointer to the left edge's middle, clear of every spot the test reads.
        desktop.warpPointer(static_cast<int>(x) + 4, static_cast<int>(area.y + area.height / 2));
        desktop.fill(windows[0], background);
    }
    std::int64_t framesWritten() const {
        const auto s = rig.recorder->video().stats();
        return s.frameIndex - static_cast<std::int64_t>(s.droppedFrameSlots);
    }
    bool recordFrames(std::int64_t frames) {
        const std::int64_t until = framesWritten() + frames;
        const bool written = pumpUntil([&] { return framesWritten() >= until; }, 30000);
        EXPECT_TRUE(written) << framesWritten() << " frames written, " << until << " awaited";
        return written;
    }
    // Until the capture delivered a picture with that colour in its middle, then frames of it.
    bool recordPicture(std::uint32_t colour) {
        const bool delivered = deliveries->waitForFrame([&](const platform::PixelBuffer& picture) {
            std::uint32_t pixel = 0;
            std::memcpy(&pixel, picture.row(picture.height / 2) + 4 * (picture.width / 2), 4);
            return (pixel & 0xFFFFFF) == colour;  // BGRA in memory
        });
        EXPECT_TRUE(delivered) << "no picture with " << std::hex << colour << " in its middle";
        return delivered && recordFrames(15);
    }
    bool start(const platform::ShareableDisplay& shown) {
        rig.recorder->capture().applyPickerFilter({{}, {shown}, shown.frame});
        rig.recorder->startRecording();
        return pumpUntil([&] { return rig.recorder->isRecording(); }) && recordFrames(10);
    }
    bool finished() {
        return pumpUntil([&] { return rig.recorder->isSuccess() || rig.recorder->isShowError(); },
                         30000) &&
               !kept.empty();
    }

    fakes::Rig rig;
    recording::RecorderEnvironment environment;
    x11test::TestDesktop desktop;
    std::vector<xcb_window_t> windows;
    std::string kept;
    LogCapture log;
    std::shared_ptr<Deliveries> deliveries = std::make_shared<Deliveries>();
};

}  // namespace

TEST_F(DisplayResizeTest, EveryFrameShowsTheWholeDisplayAsItsScreenChangesSizeAndBack) {
    const auto main = display("DUMMY0");
    ASSERT_EQ(main.frame, (platform::Rect{0, 0, 1920, 1080}));
    // Each size with a background of its own, so that the frames tell which one they show.
    struct Step {
        const char* xrandr;
        platform::Rect area;
        std::uint32_t background;
    };
    const std::vector<Step> steps{
        {nullptr, {0, 0, 1920, 1080}, 0x808080},
        {"-s 1280x720", {0, 0, 1280, 720}, 0x00FFFF},
        // Of another shape: fitted between black bars.
        {"-s 1024x768", {0, 0, 1024, 768}, 0xFF8000},
        {"-s 1920x1080", {0, 0, 1920, 1080}, 0xFF00FF},
        // A larger screen whose monitor keeps its mode: the display is still its 1920x1080.
        {"--fb 2560x1440", {0, 0, 1920, 1080}, 0xFFFFFF},
    };
    layOut(steps[0].area, steps[0].background);
    ASSERT_TRUE(start(main));
    for (const Step& step : steps) {
        if (step.xrandr) {
            // Black, a colour of no step, until the new layout is complete.
            desktop.fill(windows[0], 0x000000);
            ASSERT_TRUE(recordPicture(0x000000));
            ASSERT_TRUE(xrandr(step.xrandr)) << step.xrandr;
            layOut(step.area, step.background);
        }
        ASSERT_TRUE(recordPicture(step.background)) << (step.xrandr ? step.xrandr : "at the start");
    }
    rig.recorder->stopRecording();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(rig.recorder->isSuccess());

    // The file keeps its size; each frame is the whole display scaled into it, corners and all.
    MediaFile file(kept);
    const AVStream* video = file.stream(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    ASSERT_EQ(video->codecpar->width, 1920);
    ASSERT_EQ(video->codecpar->height, 1080);
    std::map<std::uint32_t, int> framesOf;
    std::vector<std::string> faults;
    file.decode(AVMEDIA_TYPE_VIDEO, [&](const AVFrame& frame, double t) {
        const Colour middle = colourAt(frame, 960, 540);
        const auto step =
            std::ranges::find_if(steps, [&](const Step& s) { return near(middle, s.background); });
        if (step == steps.end()) {
            return;  // a frame from between two layouts
        }
        ++framesOf[step->background];
        const auto fault = [&](const std::string& what) {
            faults.push_back(what + " at " + std::to_string(t) + " s, background " +
                             std::to_string(step->background));
        };
        // Spots 20 pixels in from the corners of where the display lands in the frame.
        const Fit fit = fitted(step->area);
        const std::array<std::pair<int, int>, 4> spots{
            {{fit.x + 20, fit.y + 20},
             {fit.x + fit.width - 21, fit.y + 20},
             {fit.x + 20, fit.y + fit.height - 21},
             {fit.x + fit.width - 21, fit.y + fit.height - 21}}};
        for (std::size_t i = 0; i < spots.size(); ++i) {
            if (!near(colourAt(frame, spots[i].first, spots[i].second), kCorners[i])) {
                fault("corner " + std::to_string(i) + " missing");
            }
        }
        if (fit.x > 0 && !near(colourAt(frame, fit.x / 2, 540), 0x000000)) {
            fault("a bar beside the display not black");
        }
    });
    for (const Step& step : steps) {
        EXPECT_GE(framesOf[step.background], 10) << "frames of the background " << step.background;
    }
    EXPECT_TRUE(faults.empty()) << faults.size()
                                << " faults, the first: " << (faults.empty() ? "" : faults.front());
}

TEST_F(DisplayResizeTest, ADisplayUnpluggedWhileRecordedEndsTheRecordingWithAPlayableFile) {
    ASSERT_TRUE(plugSecondMonitor());
    const auto second = display("DUMMY1");
    ASSERT_EQ(second.frame, (platform::Rect{1920, 0, 1920, 1080}));
    layOut(second.frame, 0x808080);
    ASSERT_TRUE(start(second));
    // The screen keeps its size: nothing but RandR tells that the display is gone.
    ASSERT_TRUE(xrandr("--output DUMMY1 --off --fb 3840x1080"));

    // As when a recorded window closes: the recording ends by itself and goes to the upload.
    ASSERT_TRUE(finished());
    EXPECT_FALSE(rig.recorder->isRecording());
    EXPECT_TRUE(rig.recorder->isSuccess()) << rig.recorder->errorMessageText().toStdString();
    EXPECT_EQ(std::ranges::count(log.lines(), std::string("The captured content is gone")), 1);
    MediaFile file(kept);
    int frames = 0;
    file.decode(AVMEDIA_TYPE_VIDEO, [&](const AVFrame& frame, double) {
        frames += near(colourAt(frame, 20, 20), kCorners[0]) ? 1 : 0;
    });
    EXPECT_GE(frames, 10) << "the display's picture up to its end";
}
