// Preloaded into the korvane binary by the quit tests: libx264 held back, so that a backlog of
// frames waits for the encoder whatever the machine. Every call into the encoder takes
// KORVANE_TEST_X264_DELAY_MS longer; how many pictures it has taken in and given out so far is
// kept in the file KORVANE_TEST_X264_COUNTS as "taken given".
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using Encode = int (*)(void*, void**, int*, void*, void*);

int fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : 0;
}

std::atomic<long long> g_taken{0};
std::atomic<long long> g_given{0};

void keepCounts() {
    static const int file = [] {
        const char* path = std::getenv("KORVANE_TEST_X264_COUNTS");
        return path ? ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600) : -1;
    }();
    if (file < 0) {
        return;
    }
    // Fixed width, written in place: a reader never sees a shorter line's leftovers.
    char line[64];
    const int length =
        std::snprintf(line, sizeof line, "%20lld %20lld\n", g_taken.load(), g_given.load());
    [[maybe_unused]] const auto written = ::pwrite(file, line, static_cast<size_t>(length), 0);
}

}  // namespace

// x264's own name for it (x264.h maps nothing onto this one, unlike x264_encoder_open).
extern "C" int x264_encoder_encode(void* encoder, void** nals, int* nalCount, void* pictureIn,
                                   void* pictureOut) {
    static const auto next = reinterpret_cast<Encode>(::dlsym(RTLD_NEXT, "x264_encoder_encode"));
    static const int delay = fromEnvironment("KORVANE_TEST_X264_DELAY_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const int size = next(encoder, nals, nalCount, pictureIn, pictureOut);
    if (pictureIn) {
        ++g_taken;
    }
    if (size > 0) {
        ++g_given;
    }
    keepCounts();
    return size;
}
