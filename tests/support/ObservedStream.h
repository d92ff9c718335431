#pragma once

// The real capture stream with every sample reported to the test after the recorder took it, so
// a test can wait for the picture it drew to be delivered: the encoder repeats the last picture
// at its own rate, and a busy machine may take a while to capture a new one.
#include "platform/CaptureStream.h"
#include "x11/X11CaptureStream.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// The newest frame the stream handed to the recorder.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable delivered;
    std::shared_ptr<const platform::PixelBuffer> newest;
    // Sees every sample as it is delivered, under the mutex; it must not keep the frame, which
    // the stream wants back.
    std::function<void(const platform::VideoSample&)> inspect;

    template <class F>
    bool waitForFrame(F matches) {
        std::unique_lock lock(mutex);
        std::shared_ptr<const platform::PixelBuffer> checked;
        return delivered.wait_for(lock, std::chrono::seconds(10), [&] {
            if (!newest || newest == checked) {
                return false;
            }
            checked = newest;
            return matches(*checked);
        });
    }
};

// The real X11 stream, with every sample reported to the test after the recorder took it.
class ObservedStream final : public platform::CaptureStream {
  public:
    ObservedStream(std::unique_ptr<platform::CaptureStream> inner,
                   std::shared_ptr<Deliveries> deliveries)
        : m_inner(std::move(inner)), m_deliveries(std::move(deliveries)) {}
    std::optional<platform::CaptureError> addStreamOutput(platform::StreamOutputType type,
                                                          SampleHandler handler,
                                                          platform::SerialQueue& queue) override {
        return m_inner->addStreamOutput(
            type,
            [handler = std::move(handler), deliveries = m_deliveries](
                const platform::VideoSample& sample, platform::StreamOutputType output) {
                handler(sample, output);
                std::lock_guard lock(deliveries->mutex);
                deliveries->newest = sample.imageBuffer;
                if (deliveries->inspect) {
                    deliveries->inspect(sample);
                }
                deliveries->delivered.notify_all();
            },
            queue);
    }
    void startCapture(Completion completion) override {
        m_inner->startCapture(std::move(completion));
    }
    void stopCapture(Completion completion) override {
        m_inner->stopCapture(std::move(completion));
    }
    void setDidStopWithError(StopHandler handler) override {
        m_inner->setDidStopWithError(std::move(handler));
    }

  private:
    std::unique_ptr<platform::CaptureStream> m_inner;
    std::shared_ptr<Deliveries> m_deliveries;
};

// The real X11 stream of every recording, each observed through `deliveries`.
inline platform::CaptureStreamFactory observedX11Streams(std::shared_ptr<Deliveries> deliveries) {
    return [deliveries = std::move(deliveries)](const platform::ContentFilter& filter,
                                                const platform::StreamConfiguration& config) {
        return std::make_unique<ObservedStream>(platform::makeX11CaptureStream(filter, config),
                                                deliveries);
    };
}
