// What keeps a quit the system asked for from hanging: its limit, kept by a thread of its own, and
// the quit signal sent again. Each dies in a child process of its own.
#include "SystemQuit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The finishing that never returns.
[[noreturn]] void hang() {
    for (;;) {
        std::this_thread::sleep_for(1h);
    }
}

class QuitDeadlineDeathTest : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

TEST_F(QuitDeadlineDeathTest, AQuitThatHangsEndsAtItsLimitWithAFailure) {
    EXPECT_EXIT(
        {
            auto installed = app::QuitSignals::install(100ms);
            if (installed) {
                std::raise(SIGTERM);
            }
            hang();
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "did not end in time: no recording was left");
}

TEST_F(QuitDeadlineDeathTest, TheSameQuitSignalAgainEndsTheRecordingsFileAndTheProcessAtOnce) {
    EXPECT_EXIT(
        {
            auto installed = app::QuitSignals::install(1h);
            app::setRecordingFinisher([] { return platform::FinishedNow{true, 12}; });
            if (installed) {
                std::raise(SIGTERM);
                std::raise(SIGTERM);
            }
            hang();
        },
        ::testing::ExitedWithCode(EXIT_FAILURE),
        "asked again to quit: the recording is kept up to where the encoder had got \\(12 frames");
}

// A file whose index cannot be written (its disk no longer answers) does not hold the process,
// and nothing claims the recording was kept.
TEST_F(QuitDeadlineDeathTest, AnEndingThatHangsIsCutByALaterLimit) {
    EXPECT_EXIT(
        {
            auto installed = app::QuitSignals::install(100ms);
            app::setRecordingFinisher(
                []() -> std::expected<platform::FinishedNow, std::string> { hang(); });
            if (installed) {
                std::raise(SIGTERM);
            }
            hang();
        },
        ::testing::ExitedWithCode(EXIT_FAILURE),
        "did not end in time: the recording's file could not be finished in time and may not "
        "play; ending now");
}
