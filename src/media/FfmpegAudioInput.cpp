/*
 * Encodes the writer's audio track: it sets up an AAC encoder and its track, lays appended float
 * samples on a timeline counted in samples from the session start, and encodes them one encoder
 * frame at a time into the shared file. appendAudio fills gaps with silence and drops overlaps.
 * queueAudio pushes pieces of at most one frame into a FIFO, and encodeAudio pulls whole frames,
 * splits them into planes and hands the packets to writePackets. The input's own mutex is held
 * throughout; the writer's mutex is taken only briefly, inside it. markAudioAsFinished pads to the
 * picture's end and drains the encoder, while flushAudioBy drains it within a deadline.
 */
#include "media/FfmpegAssetWriterInternal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>

namespace platform::ffmpeg {

// Runs from startWriting with the writer's mutex held. The context is moved into in.codec only on
// full success, so after any failure in.codec stays null and every later path treats the input as
// having no encoder.
bool FfmpegAssetWriter::openAudioLocked() {
    AudioInput& in = *m_audio;
    const AudioOutputSettings& s = in.settings;
    const AVCodec* encoder = avcodec_find_encoder_by_name("aac");
    if (!encoder) {
        return failLocked("The AAC encoder is not available");
    }
    CodecPtr codec(avcodec_alloc_context3(encoder));
    in.packet.reset(av_packet_alloc());
    in.frame.reset(av_frame_alloc());
    if (!codec || !in.packet || !in.frame) {
        return failLocked("Could not set up the AAC encoder: out of memory");
    }
    codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec->sample_rate = s.sampleRate;
    av_channel_layout_default(&codec->ch_layout, s.channels);
    codec->bit_rate = s.bitRate;
    codec->profile = FF_PROFILE_AAC_LOW;
    // One tick per sample, so frame pts count samples: at 48000 Hz, pts 1024 is 1024/48000 s.
    codec->time_base = AVRational{1, s.sampleRate};
    if (m_format->oformat->flags & AVFMT_GLOBALHEADER) {
        codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    const int opened = avcodec_open2(codec.get(), encoder, nullptr);
    if (opened < 0) {
        return failLocked("Could not open the AAC encoder: " + avError(opened));
    }
    // frame_size is known only once the encoder is open; the FIFO, silence and interleave buffers
    // below are all sized from it.
    const int frameSize = codec->frame_size;
    AVFrame* frame = in.frame.get();
    frame->format = codec->sample_fmt;
    frame->sample_rate = codec->sample_rate;
    frame->nb_samples = frameSize;
    int made = av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
    if (made >= 0) {
        made = av_frame_get_buffer(frame, 0);
    }
    // Appends are cut into pieces of at most one frame, so two frames always suffice.
    in.fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLT, s.channels, 2 * frameSize));
    if (made < 0 || !in.fifo) {
        return failLocked("Could not set up the AAC encoder: out of memory");
    }
    // For example, a frame of 1024 samples over 2 channels needs 2048 floats. The interleave
    // buffer is only used to split channels, so mono leaves it empty.
    const auto frameValues = static_cast<std::size_t>(frameSize) * s.channels;
    in.silence.assign(frameValues, 0.0f);
    in.interleaved.assign(s.channels > 1 ? frameValues : 0, 0.0f);
    in.stream = avformat_new_stream(m_format, nullptr);
    if (!in.stream) {
        return failLocked("Could not add the audio track");
    }
    // The muxer may change this when the header is written, which is why writePackets rescales
    // each packet from the codec's time base.
    in.stream->time_base = codec->time_base;
    const int copied = avcodec_parameters_from_context(in.stream->codecpar, codec.get());
    if (copied < 0) {
        return failLocked("Could not set up the audio track: " + avError(copied));
    }
    in.codec = std::move(codec);
    return true;
}

bool FfmpegAssetWriter::appendAudio(const float* samples, int frameCount,
                                    MediaTime presentationTime) {
    // There is no start before writing begins or before a valid session start, so such appends are
    // refused.
    const auto start = appendStart();
    if (!samples || frameCount < 0 || !start || !m_audio) {
        return false;
    }
    AudioInput& in = *m_audio;
    std::lock_guard inputLock(in.mutex);
    if (in.finished || !in.codec) {
        return false;
    }
    const MediaTime offset = presentationTime - *start;
    if (!offset.isValid()) {
        return false;
    }
    const int rate = in.settings.sampleRate;
    // Worked example at 48000 Hz: the tolerance is 24 samples. An offset of 0.5 s gives 24000;
    // with in.end at 23990 the gap is 10, so the samples go in as they are. With in.end at 20000,
    // 4000 samples of silence go first. With a gap of -100, the first 100 frames of input are
    // skipped, never more than were given.
    const std::int64_t gap = offset.convertScale(rate).value - in.end;
    // Capture times jitter by a few samples; only a real gap or overlap moves the audio.
    const std::int64_t tolerance = rate / 2000;
    std::int64_t count = frameCount;
    if (gap > tolerance) {
        if (!queueAudio(in, nullptr, gap)) {
            return false;
        }
    } else if (gap < -tolerance) {
        const std::int64_t overlap = std::min(-gap, count);
        // Counts are in frames of all channels, so the pointer moves by channels floats per frame.
        samples += overlap * in.settings.channels;
        count -= overlap;
    }
    return queueAudio(in, samples, count);
}

// Lays samples (silence when null) on the timeline, encoding each whole frame as it fills.
bool FfmpegAssetWriter::queueAudio(AudioInput& in, const float* samples, std::int64_t count) {
    const int frameSize = in.codec->frame_size;
    while (count > 0) {
        const int piece = static_cast<int>(std::min<std::int64_t>(count, frameSize));
        // Silence is read from a buffer one frame long, which matches the piece bound, and its
        // pointer never advances.
        void* data = const_cast<float*>(samples ? samples : in.silence.data());
        if (av_audio_fifo_write(in.fifo.get(), &data, piece) < piece) {
            std::lock_guard lock(m_mutex);
            return failLocked("Could not queue audio: out of memory");
        }
        in.end += piece;
        count -= piece;
        if (samples) {
            samples += static_cast<std::ptrdiff_t>(piece) * in.settings.channels;
        }
        if (!encodeAudio(in, false)) {
            return false;
        }
    }
    return true;
}

// Encodes every whole frame waiting; when finishing, the remainder too.
bool FfmpegAssetWriter::encodeAudio(AudioInput& in, bool finishing) {
    AVCodecContext* codec = in.codec.get();
    AVFrame* frame = in.frame.get();
    const int frameSize = codec->frame_size;
    const int channels = in.settings.channels;
    for (;;) {
        const int queued = av_audio_fifo_size(in.fifo.get());
        // Short of a frame and not finishing, the remainder waits in the FIFO for the next append.
        if (queued == 0 || (queued < frameSize && !finishing)) {
            return true;
        }
        frame->nb_samples = frameSize;
        if (av_frame_make_writable(frame) < 0) {
            std::lock_guard lock(m_mutex);
            return failLocked("Could not encode audio: out of memory");
        }
        const int count = std::min(queued, frameSize);
        if (channels == 1) {
            // Mono interleaved and planar are the same layout.
            av_audio_fifo_read(in.fifo.get(), reinterpret_cast<void**>(frame->extended_data),
                               count);
        } else {
            void* data = in.interleaved.data();
            av_audio_fifo_read(in.fifo.get(), &data, count);
            for (int c = 0; c < channels; ++c) {
                auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
                for (int i = 0; i < count; ++i) {
                    plane[i] = in.interleaved[static_cast<std::size_t>(i) * channels + c];
                }
            }
        }
        // The last frame may be short when the encoder allows; otherwise it is padded.
        if (count < frameSize && !(codec->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME)) {
            for (int c = 0; c < channels; ++c) {
                auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
                std::fill(plane + count, plane + frameSize, 0.0f);
            }
        } else {
            frame->nb_samples = count;
        }
        // pts counts samples handed to the encoder, not in.end; the two differ by what still waits
        // in the FIFO.
        frame->pts = in.encoded;
        in.encoded += frame->nb_samples;
        // A duration of 0 leaves the packet durations as the encoder set them.
        if (!send(codec, frame, "audio") || !writePackets(codec, in.stream, in.packet.get(), 0)) {
            return false;
        }
    }
}

void FfmpegAssetWriter::markAudioAsFinished() {
    AudioInput* input = nullptr;
    VideoInput* video = nullptr;
    {
        std::lock_guard lock(m_mutex);
        input = m_audio.get();
        video = m_video.get();
    }
    if (!input) {
        return;
    }
    // Where the picture ends: the audio is carried on to there with silence, so both tracks end
    // together (the microphone stops a buffer or so before the last frame).
    std::optional<MediaTime> videoEnd;
    if (video) {
        std::lock_guard videoLock(video->mutex);
        // A non-negative lastPts means a picture was encoded. Its end is one slot past it: lastPts
        // 299 at scale 30 is 10 s, or 480000 samples at 48000 Hz.
        if (video->lastPts >= 0) {
            videoEnd = MediaTime(video->lastPts + 1, video->settings.mediaTimeScale);
        }
    }
    AudioInput& in = *input;
    std::lock_guard inputLock(in.mutex);
    // exchange makes the finishing happen once, whether this or flushAudioBy comes first.
    if (in.finished.exchange(true) || !in.codec) {
        return;
    }
    if (videoEnd) {
        const std::int64_t end = videoEnd->convertScale(in.settings.sampleRate).value;
        if (end > in.end) {
            queueAudio(in, nullptr, end - in.end);
        }
    }
    // A null frame puts the encoder into draining, and writePackets then returns on AVERROR_EOF
    // once the last packet is out.
    if (encodeAudio(in, true) && send(in.codec.get(), nullptr, "audio")) {
        writePackets(in.codec.get(), in.stream, in.packet.get(), 0);
    }
}

void FfmpegAssetWriter::flushAudioBy(AudioInput& in, Clock::time_point until) {
    // The sound waiting for a whole encoder frame goes in as it is: the track ends where the
    // microphone's last buffer did.
    std::unique_lock inputLock(in.mutex, std::defer_lock);
    // If another thread holds the input's mutex past the deadline, the audio is left unfinished.
    // Unlike markAudioAsFinished, no silence is added up to the picture's end.
    if (!lockBy(inputLock, until) || in.finished.exchange(true) || !in.codec) {
        return;
    }
    if (encodeAudio(in, true) && send(in.codec.get(), nullptr, "audio")) {
        writePackets(in.codec.get(), in.stream, in.packet.get(), 0, until);
    }
}

}  // namespace platform::ffmpeg
