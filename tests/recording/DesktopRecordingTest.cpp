// The recorder on the virtual desktop: real X11 capture of a window and of the display, the real
// border overlay, the FFmpeg writer, and the upload to the stand-in services that scripts/test.sh
// starts. The microphone is left out here (its own tests cover it).
#include "RecorderFakes.h"

#include "Await.h"
#include "MediaFile.h"
#include "ObservedStream.h"
#include "TestHttpServer.h"
#include "X11TestDesktop.h"

#include "VideoChunkUploadRepository.h"

#include "media/FfmpegAssetWriter.h"
#include "x11/X11BorderOverlay.h"
#include "x11/X11CaptureStream.h"
#include "x11/X11WindowServer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

struct Pixel {
    int y = 0, u = 0, v = 0;
};

// The colour of each spot in every decoded frame (spots: the last frame's), and every frame's
// time.
struct Decoded {
    std::vector<double> times;
    int width = 0;
    int height = 0;
    std::vector<Pixel> spots;
    std::vector<std::vector<Pixel>> frames;
};

Decoded decode(const std::string& path, const std::vector<std::pair<int, int>>& spots) {
    Decoded result;
    MediaFile file(path);
    const AVStream* video = file.stream(AVMEDIA_TYPE_VIDEO);
    if (!video) {
        ADD_FAILURE() << "no video in " << path;
        return result;
    }
    result.width = video->codecpar->width;
    result.height = video->codecpar->height;
    file.decode(AVMEDIA_TYPE_VIDEO, [&](const AVFrame& frame, double t) {
        result.times.push_back(t);
        result.spots.clear();
        for (const auto& [x, y] : spots) {
            result.spots.push_back({frame.data[0][frame.linesize[0] * y + x],
                                    frame.data[1][frame.linesize[1] * (y / 2) + x / 2],
                                    frame.data[2][frame.linesize[2] * (y / 2) + x / 2]});
        }
        result.frames.push_back(result.spots);
    });
    return result;
}

bool isRed(const Pixel& p) {
    return p.v > 190 && p.u < 128;
}
bool isBlue(const Pixel& p) {
    return p.u > 190 && p.v < 160;
}
// Limited-range black.
bool isBlack(const Pixel& p) {
    return p.y < 24 && std::abs(p.u - 128) < 8 && std::abs(p.v - 128) < 8;
}

class DesktopRecordingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) {
            GTEST_SKIP() << "needs the virtual desktop of scripts/test.sh";
        }
        environment = rig.environment();
        environment.writerFactory = &platform::makeFfmpegAssetWriter;
        environment.captureStreamFactory = &platform::makeX11CaptureStream;
        environment.windowServer = platform::makeX11WindowServer();
        environment.borderOverlayFactory = &platform::makeX11BorderOverlay;
        ASSERT_TRUE(environment.windowServer);
    }
    void build(std::shared_ptr<api::VideoRepositoryProtocol> videos) {
        rig.recorder = recording::ScreenRecorder::create(std::move(videos), environment);
        rig.recorder->setCapturesAudio(false);
        fakes::keepFinishedFiles(*rig.recorder, *rig.defaults, kept);
    }
    std::shared_ptr<api::VideoRepositoryProtocol> repositoryAt(const std::string& base) {
        auto uploader = std::make_shared<api::VideoChunkUploadRepository>(api::HttpClient::shared(),
                                                                          base, *rig.defaults);
        return std::make_shared<api::VideoRepository>(nullptr, uploader);
    }
    // The pattern window, and a plain one over its left half.
    // Each test keeps to a corner of its own: other test programs share the desktop.
    platform::ContentFilter patternWindow(int x, int y, int width = 400, int height = 200) {
        window = desktop.make({.width = width,
                               .height = height,
                               .netName = "Pattern",
                               .className = "pattern-app",
                               .x = x,
                               .y = y});
        desktop.waitUntilViewable(window);
        std::optional<platform::Rect> bounds;
        EXPECT_TRUE(pumpUntil(
            [&] { return (bounds = environment.windowServer->windowBounds(window)).has_value(); }));
        return {{{window, "Pattern", "pattern-app", bounds.value_or(platform::Rect{})}},
                {},
                bounds.value_or(platform::Rect{})};
    }
    // Frames the recorder has handed to the writer: slots passed less those it left empty.
    std::int64_t framesWritten() const {
        const auto s = rig.recorder->video().stats();
        return s.frameIndex - static_cast<std::int64_t>(s.droppedFrameSlots);
    }
    // Records until the writer has the given number of frames, however long a busy machine takes
    // to capture and encode them; a stop before the first one would leave no picture to check.
    bool record(const platform::ContentFilter& filter, std::int64_t frames) {
        rig.recorder->capture().applyPickerFilter(filter);
        rig.recorder->startRecording();
        if (!pumpUntil([&] { return rig.recorder->isRecording(); })) {
            return false;
        }
        return waitForFrames(frames);
    }
    bool waitForFrames(std::int64_t frames) {
        const bool written = pumpUntil([&] { return framesWritten() >= frames; }, 30000);
        EXPECT_TRUE(written) << framesWritten() << " frames written, " << frames << " awaited";
        return written;
    }
    // Every slot between the file's first and last frame holds a frame, unless the recorder said
    // it left that slot empty (a late tick, a busy encoder): none is lost without a word.
    void expectNoFrameLost(const std::vector<double>& times) {
        ASSERT_FALSE(times.empty());
        for (const double t : times) {
            EXPECT_NEAR(t * 30, std::round(t * 30), 0.01) << "frames sit on the 1/30 s grid";
        }
        const auto span = std::llround((times.back() - times.front()) * 30) + 1;
        const auto missing = span - static_cast<std::int64_t>(times.size());
        EXPECT_GE(missing, 0);
        EXPECT_LE(missing,
                  static_cast<std::int64_t>(rig.recorder->video().stats().droppedFrameSlots))
            << "slots without a frame that the recorder did not report empty";
    }

    fakes::Rig rig;
    recording::RecorderEnvironment environment;
    x11test::TestDesktop desktop;
    xcb_window_t window = 0;
    std::string kept;
    LogCapture log;
};

}  // namespace

TEST_F(DesktopRecordingTest, ACoveredWindowIsRecordedFramedAndUploaded) {
    const char* standIn = std::getenv("KORVANE_DEVSERVER_URL");
    const char* standInData = std::getenv("KORVANE_DEVSERVER_DATA");
    if (!standIn || !standInData) {
        GTEST_SKIP() << "needs the stand-in services of scripts/test.sh";
    }
    const auto auth = api::HttpClient::shared()->sendAndWait(
        {"POST",
         std::string(standIn) + "/api/sagevane/auth",
         {{"Content-Type", "application/json"}},
         std::string(R"({"username":"trader","password":"korvane"})"),
         {},
         std::chrono::seconds(10)});
    rig.defaults->setString(
        "cookie", api::Json::parse(auth.body.value_or("{}"))["cookie"].get<std::string>());
    build(repositoryAt(standIn));

    const auto filter = patternWindow(650, 800);
    const auto cover = desktop.make(
        {.width = 150, .height = 260, .netName = "Cover", .solid = 0x00FF00, .x = 600, .y = 780});
    desktop.waitUntilViewable(cover);
    ASSERT_TRUE(record(filter, 9));

    auto* border = rig.recorder->capture().borderOverlayWindow();
    ASSERT_TRUE(border);
    EXPECT_EQ(border->frame(), filter.contentRect);
    desktop.configure(window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, {700, 850});
    EXPECT_TRUE(pumpUntil([&] { return border->frame().x != filter.contentRect.x; }, 1500))
        << "the border follows the window";
    ASSERT_TRUE(waitForFrames(framesWritten() + 25));

    rig.recorder->stopRecording();
    ASSERT_TRUE(
        pumpUntil([&] { return rig.recorder->isSuccess() || rig.recorder->isShowError(); }, 30000));
    ASSERT_TRUE(rig.recorder->isSuccess()) << rig.recorder->errorMessageText().toStdString();
    EXPECT_FALSE(rig.recorder->capture().borderOverlayWindow());
    EXPECT_FALSE(rig.defaults->string("currentVideoPath")) << "uploaded: the key goes";
    ASSERT_FALSE(kept.empty());
    EXPECT_FALSE(fs::exists(kept.substr(0, kept.size() - 5))) << "uploaded: the file goes";

    const auto videoId = rig.defaults->string("obtained_video_id");
    ASSERT_TRUE(videoId);
    const fs::path joined = fs::path(standInData) / (*videoId + ".mp4");
    EXPECT_TRUE(readAll(joined) == readAll(kept)) << "the stand-in's joined file differs from ours";

    const auto result = decode(kept, {{100, 100}, {300, 100}});
    EXPECT_EQ(result.width, 400);
    EXPECT_EQ(result.height, 200);
    ASSERT_EQ(result.spots.size(), 2u);
    EXPECT_TRUE(isRed(result.spots[0]))
        << "left half, under the covering window: y" << result.spots[0].y << " u"
        << result.spots[0].u << " v" << result.spots[0].v;
    EXPECT_TRUE(isBlue(result.spots[1])) << "right half";
    ASSERT_GT(result.times.size(), 20u);
    expectNoFrameLost(result.times);
    desktop.destroy(cover);
    desktop.destroy(window);
}

TEST_F(DesktopRecordingTest, TheDisplayIsRecordedWholeAndARefusedUploadKeepsTheFile) {
    TestHttpServer refusing;
    refusing.on("POST", "/api/v1/video/upload",
                [](const RecordedRequest&, httplib::Response& res) { res.status = 500; });
    build(repositoryAt(refusing.baseURL()));
    const auto pattern = patternWindow(950, 20);
    const auto display = environment.windowServer->displays().front();
    ASSERT_TRUE(record({{}, {display}, display.frame}, 10));
    ASSERT_TRUE(rig.recorder->capture().borderOverlayWindow());
    EXPECT_EQ(rig.recorder->capture().borderOverlayWindow()->frame(), display.frame);
    rig.recorder->stopRecording();
    ASSERT_TRUE(pumpUntil([&] { return rig.recorder->isShowError(); }, 30000));
    EXPECT_EQ(rig.recorder->errorMessageText().toStdString(),
              "The operation couldn\u2019t be completed. (Korvane.NetworkError error 1.)");
    const auto path = rig.defaults->string("currentVideoPath");
    ASSERT_TRUE(path) << "a refused upload keeps the key";
    EXPECT_TRUE(fs::exists(*path)) << "and the file";

    const int x = static_cast<int>(pattern.contentRect.x - display.frame.x);
    const int y = static_cast<int>(pattern.contentRect.y - display.frame.y);
    const auto result = decode(*path, {{x + 100, y + 100}, {x + 300, y + 100}});
    EXPECT_EQ(result.width, static_cast<int>(display.frame.width));
    EXPECT_EQ(result.height, static_cast<int>(display.frame.height));
    ASSERT_EQ(result.spots.size(), 2u);
    EXPECT_TRUE(isRed(result.spots[0]));
    EXPECT_TRUE(isBlue(result.spots[1]));
    EXPECT_GE(result.times.size(), 10u) << "every frame handed to the writer is in the file";
    expectNoFrameLost(result.times);
    desktop.destroy(window);
}

// Whether a captured frame (BGRA) shows the red window at a pixel.
bool capturedRedAt(const platform::PixelBuffer& frame, int x, int y) {
    const std::uint8_t* p = frame.row(y) + static_cast<std::ptrdiff_t>(x) * 4;
    return p[2] > 190 && p[0] < 80 && p[1] < 80;
}

// A window recorded at one shape and then made larger and smaller, of other shapes: the file
// keeps its size, and the window is fitted into it, centred, onto black.
TEST_F(DesktopRecordingTest, AWindowResizedToOtherShapesIsFittedOntoBlack) {
    auto deliveries = std::make_shared<Deliveries>();
    environment.captureStreamFactory = observedX11Streams(deliveries);
    build(rig.videos);
    ASSERT_TRUE(record(patternWindow(500, 380, 320, 180), 9));
    // 600x450 goes in at 240x180 between bars of 40, 150x100 at 270x180 between bars of 25.
    for (const auto& [width, height] : {std::pair{600u, 450u}, std::pair{150u, 100u}}) {
        desktop.configure(window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                          {width, height});
        ASSERT_TRUE(x11test::eventuallyTrue([&] {
            const auto rect = desktop.rootRect(window);
            return rect && rect->width == width && rect->height == height;
        }));
        // A busy machine captures the new shape a while after the server has it; until then the
        // slots repeat the old one. The shape shows in where the window's red is, whatever the
        // bars' colour.
        const bool narrow = width < 320;
        ASSERT_TRUE(deliveries->waitForFrame([&](const platform::PixelBuffer& frame) {
            return !capturedRedAt(frame, 10, 90) && capturedRedAt(frame, 32, 90) == narrow;
        })) << "the capture delivers the window at "
            << width << "x" << height;
        ASSERT_TRUE(waitForFrames(framesWritten() + 15));
    }
    rig.recorder->stopRecording();
    ASSERT_TRUE(pumpUntil([&] { return !kept.empty(); }, 30000));

    // Spots in the outer bar on either side, and one in the wider bar only.
    const auto result = decode(kept, {{10, 90}, {310, 90}, {32, 90}});
    EXPECT_EQ(result.width, 320);
    EXPECT_EQ(result.height, 180);
    int wide = 0;
    int narrow = 0;
    int notBlack = 0;
    std::string firstNotBlack;
    for (const auto& spots : result.frames) {
        if (isRed(spots[0])) {
            continue;  // the window at its first size fills the frame
        }
        if (!isBlack(spots[0]) || !isBlack(spots[1])) {
            const Pixel& p = isBlack(spots[0]) ? spots[1] : spots[0];
            if (notBlack++ == 0) {
                firstNotBlack = "y" + std::to_string(p.y) + " u" + std::to_string(p.u) + " v" +
                                std::to_string(p.v);
            }
        }
        wide += isBlack(spots[2]);
        narrow += isRed(spots[2]);
    }
    EXPECT_EQ(notBlack, 0) << "frames whose bars are not black, the first: " << firstNotBlack;
    EXPECT_GE(wide, 10) << "frames of the larger window";
    EXPECT_GE(narrow, 10) << "frames of the smaller window";
    desktop.destroy(window);
}

TEST_F(DesktopRecordingTest, AStalledEncodeClockStillPutsTheScreenInEverySlot) {
    build(nullptr);
    ASSERT_TRUE(record(patternWindow(1450, 600), 10));
    // The clock held up for a second, as a loaded machine or a process stopped and resumed
    // holds it.
    rig.recorder->video().videoQueue().post(
        [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
    ASSERT_TRUE(waitForFrames(framesWritten() + 45));
    const auto stats = rig.recorder->video().stats();
    rig.recorder->stopRecording();
    ASSERT_TRUE(pumpUntil([&] { return !kept.empty(); }, 30000));

    EXPECT_GE(stats.lateSlotsFilled, 25u);
    EXPECT_EQ(stats.droppedFrameSlots, 0u);
    const auto result = decode(kept, {{300, 100}});
    ASSERT_GT(result.times.size(), 45u);
    const auto span = std::llround((result.times.back() - result.times.front()) * 30) + 1;
    EXPECT_EQ(static_cast<std::int64_t>(result.times.size()), span) << "a frame in every slot";
    for (std::size_t i = 1; i < result.times.size(); ++i) {
        ASSERT_NEAR(result.times[i] - result.times[i - 1], 1.0 / 30, 0.001) << "frame " << i;
    }
    ASSERT_EQ(result.spots.size(), 1u);
    EXPECT_TRUE(isBlue(result.spots[0])) << "the window's right half";
    desktop.destroy(window);
}
