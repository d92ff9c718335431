// A launch that meets a Korvane in the middle of its quit: it waits for that one to end and then
// starts in its place, rather than handing over to a Korvane that is going away.
#include "SingleInstance.h"

#include "Pump.h"

#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

TEST(SingleInstanceTest, ALaunchDuringAQuitStartsOnceTheQuittingOneHasEnded) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("korvane"));
    auto quitting = app::SingleInstance::claim(path);
    ASSERT_TRUE(quitting);
    int asked = 0;
    (*quitting)->setAnswer([&] {
        ++asked;
        return false;
    });

    // The later launch blocks until it knows; its own event loop is no part of that.
    std::atomic<int> outcome{-1};  // 1 started, 0 handed over
    std::unique_ptr<QThread> launch(QThread::create([&] {
        auto claimed = app::SingleInstance::claim(path);
        outcome = claimed ? 1 : 0;
    }));
    launch->start();
    ASSERT_TRUE(pumpUntil([&] { return asked >= 2; })) << "the later launch asks, and asks again";
    EXPECT_EQ(outcome.load(), -1) << "it waits while the first one quits";

    quitting->reset();
    ASSERT_TRUE(launch->wait(QDeadlineTimer(5000)));
    EXPECT_EQ(outcome.load(), 1) << "and starts once it has ended";
}
