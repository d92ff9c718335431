/*
 * Reads back a written media file in two ways. boxesEndToEnd walks its top-level MP4 box headers
 * by hand, while MediaFile opens it with libavformat and decodes one stream from its start,
 * handing each frame and its time in seconds to a callback. decodeAudio gathers those frames into
 * one float buffer, which quietStretches scans in short blocks for silences bounded by sound.
 * decode checks its steps with gtest assertions, so a failure returns from it early and fails the
 * calling test.
 */
#include "MediaFile.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

bool boxesEndToEnd(const std::string& path) {
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(path, error);
    std::ifstream in(path, std::ios::binary);
    std::uint64_t at = 0;
    // Each header is a 4-byte big-endian size then a 4-byte type; the walk jumps by each size and
    // succeeds only if the last box ends exactly at the file size.
    while (!error && in && at < size) {
        unsigned char head[16] = {};
        in.seekg(static_cast<std::streamoff>(at));
        in.read(reinterpret_cast<char*>(head), 8);
        std::uint64_t box = 0;
        for (int i = 0; i < 4; ++i) {
            box = box << 8 | head[i];
        }
        if (box == 1) {  // a 64-bit size follows the type
            in.read(reinterpret_cast<char*>(head + 8), 8);
            box = 0;
            for (int i = 8; i < 16; ++i) {
                box = box << 8 | head[i];
            }
        }
        // A short read, a size under 8 (so also 0), or a type whose first byte is not a letter
        // ends the walk as a failure.
        if (!in || box < 8 || !std::isalpha(head[4])) {
            return false;
        }
        at += box;
    }
    // An empty file passes with no boxes; a file whose size cannot be read fails.
    return !error && at == size;
}

MediaFile::MediaFile(const std::string& path) {
    // If opening fails, libavformat leaves m_format null, so isOpen is false and stream returns
    // null.
    if (avformat_open_input(&m_format, path.c_str(), nullptr, nullptr) == 0) {
        avformat_find_stream_info(m_format, nullptr);
    }
}

MediaFile::~MediaFile() {
    avformat_close_input(&m_format);
}

const AVStream* MediaFile::stream(AVMediaType type) const {
    const int index = m_format ? av_find_best_stream(m_format, type, -1, -1, nullptr, 0) : -1;
    return index < 0 ? nullptr : m_format->streams[index];
}

void MediaFile::decode(AVMediaType type,
                       const std::function<void(const AVFrame&, double)>& onFrame) {
    const AVStream* stream = this->stream(type);
    // An ASSERT in a void function returns from it, so onFrame is never called for a missing
    // stream.
    ASSERT_TRUE(stream);
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> codec(
        avcodec_alloc_context3(avcodec_find_decoder(stream->codecpar->codec_id)),
        [](AVCodecContext* c) { avcodec_free_context(&c); });
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                          [](AVPacket* p) { av_packet_free(&p); });
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                       [](AVFrame* f) { av_frame_free(&f); });
    ASSERT_GE(avcodec_parameters_to_context(codec.get(), stream->codecpar), 0);
    // With this set, best_effort_timestamp is in stream time-base units: 90000 at 1/90000 becomes
    // 1.0 s below.
    codec->pkt_timebase = stream->time_base;
    ASSERT_EQ(avcodec_open2(codec.get(), nullptr, nullptr), 0);
    // Every pass reads the file from its start.
    ASSERT_GE(av_seek_frame(m_format, stream->index, 0, AVSEEK_FLAG_BACKWARD), 0);
    avformat_flush(m_format);
    const auto drain = [&] {
        // Takes every frame the decoder has ready; it stops when the decoder wants more input.
        while (avcodec_receive_frame(codec.get(), frame.get()) == 0) {
            onFrame(*frame, frame->best_effort_timestamp * av_q2d(stream->time_base));
            av_frame_unref(frame.get());
        }
    };
    while (av_read_frame(m_format, packet.get()) >= 0) {
        // Packets of other streams are skipped but still unreferenced.
        if (packet->stream_index == stream->index) {
            avcodec_send_packet(codec.get(), packet.get());
            drain();
        }
        av_packet_unref(packet.get());
    }
    // A null packet puts the decoder in draining mode, so frames it held back come out too.
    avcodec_send_packet(codec.get(), nullptr);
    drain();
}

DecodedAudio decodeAudio(MediaFile& file) {
    DecodedAudio audio;
    bool first = true;
    // Start and rate come from the first frame only; each frame's first plane is read as
    // nb_samples floats, the mono float track DecodedAudio describes.
    file.decode(AVMEDIA_TYPE_AUDIO, [&](const AVFrame& frame, double t) {
        if (first) {
            audio.start = t;
            audio.sampleRate = frame.sample_rate;
            first = false;
        }
        const auto* data = reinterpret_cast<const float*>(frame.data[0]);
        audio.samples.insert(audio.samples.end(), data, data + frame.nb_samples);
    });
    return audio;
}

std::vector<std::pair<double, double>> quietStretches(const DecodedAudio& audio) {
    // At 48000 Hz a block is 120 samples (2.5 ms); a rate under 400 gives 0 and no stretches, and
    // a trailing partial block is never judged.
    const auto block = static_cast<std::size_t>(audio.sampleRate / 400);
    std::vector<std::pair<double, bool>> changes;  // when, and loud from then on
    std::optional<bool> wasLoud;
    for (std::size_t at = 0; block > 0 && at + block <= audio.samples.size(); at += block) {
        float peak = 0;
        for (std::size_t i = at; i < at + block; ++i) {
            peak = std::max(peak, std::abs(audio.samples[i]));
        }
        // Only flips are kept, timed at the start of the block where they happen; the first block
        // sets the state without one.
        const bool loud = peak > 0.05f;
        if (wasLoud && *wasLoud != loud) {
            changes.emplace_back(audio.start + static_cast<double>(at) / audio.sampleRate, loud);
        }
        wasLoud = loud;
    }
    std::vector<std::pair<double, double>> stretches;
    // Flips alternate, so e.g. loud at 0.1, quiet at 1.0, loud at 1.5 give the single stretch
    // (1.0, 1.5).
    for (std::size_t i = 0; i + 1 < changes.size(); ++i) {
        if (!changes[i].second && changes[i + 1].second) {
            stretches.emplace_back(changes[i].first, changes[i + 1].first);
        }
    }
    return stretches;
}
