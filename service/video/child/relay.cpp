// ptzd-video relay: an encoder's stream in (RTSP, or anything FFmpeg's
// demuxers read), its H.264 copied into fragmented MP4 out, one fragment
// per picture so that a viewer waits for no more than the picture being
// sent. Nothing is decoded or encoded.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

#include "child.hpp"
#include "video/messages.hpp"

namespace ptzd::video {
namespace {

// How long the encoder may keep us waiting: to answer at all, and between
// two packets once it streams.
constexpr std::int64_t open_limit_us = 5'000'000;
constexpr std::int64_t silence_limit_us = 5'000'000;

struct Deadline {
    std::int64_t at = 0;
    static int passed(void* opaque) {
        return av_gettime_relative() > static_cast<Deadline*>(opaque)->at ? 1 : 0;
    }
};

// What the muxer writes, gathered until a whole segment is there.
int gather(void* opaque, std::uint8_t* bytes, int size) {
    static_cast<std::string*>(opaque)->append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
    return size;
}

std::string error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The profile, constraints and level of an SPS NAL unit (after its header
// byte), found in avcC or Annex B bytes; false when there is none.
bool find_sps(const std::uint8_t* data, std::size_t size, std::uint8_t out[3]) {
    if (size >= 4 && data[0] == 1) {  // avcC: version, profile, constraints, level
        std::memcpy(out, data + 1, 3);
        return true;
    }
    for (std::size_t i = 0; i + 4 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1F) == 7 && i + 6 < size) {
            std::memcpy(out, data + i + 4, 3);
            return true;
        }
    }
    return false;
}

struct Relay {
    AVFormatContext* in = nullptr;
    AVFormatContext* out = nullptr;
    AVIOContext* io = nullptr;
    std::string bytes;  // what the muxer wrote since the last message
    Deadline deadline;
    int index = -1;  // the video's stream in
    AVStream* source = nullptr;
    AVStream* sink = nullptr;  // once the first keyframe came
    std::int64_t frame_time = 0;  // a picture's duration in the source's time base
    std::int64_t next_pts = 0;
    std::int64_t last_dts = AV_NOPTS_VALUE;

    ~Relay() {
        if (out != nullptr) {
            if (io != nullptr) {
                av_freep(&io->buffer);
                avio_context_free(&io);
            }
            avformat_free_context(out);
        }
        avformat_close_input(&in);
    }

    int fail(const std::string& why, int status = exit_failed) {
        send_message(status == exit_unsupported ? Kind::unsupported : Kind::failed, why);
        return status;
    }

    bool flush(Kind kind) {
        avio_flush(io);
        const bool sent = send_message(kind, bytes);
        bytes.clear();
        return sent;
    }

    int run(const std::string& address) {
        if (const int opened = open_input(address); opened != 0) return opened;
        AVPacket* packet = av_packet_alloc();
        const int status = relay(packet);
        av_packet_free(&packet);
        return status;
    }

    // The encoder's stream opened and its H.264 video found; 0, or the
    // failure said.
    int open_input(const std::string& address) {
        in = avformat_alloc_context();
        deadline.at = av_gettime_relative() + open_limit_us;
        in->interrupt_callback = {Deadline::passed, &deadline};
        AVDictionary* options = nullptr;
        if (address.rfind("rtsp", 0) == 0) av_dict_set(&options, "rtsp_transport", "tcp", 0);
        av_dict_set(&options, "analyzeduration", "1000000", 0);
        av_dict_set(&options, "probesize", "1000000", 0);
        av_dict_set(&options, "fflags", "nobuffer", 0);
        const int opened = avformat_open_input(&in, address.c_str(), nullptr, &options);
        av_dict_free(&options);
        if (opened < 0) return fail(deadline.passed(&deadline) ? "the encoder did not answer within 5 s"
                                                                : "the encoder's stream cannot be read: " + error_text(opened));
        if (const int found = avformat_find_stream_info(in, nullptr); found < 0)
            return fail("the encoder's stream cannot be read: " + error_text(found));
        index = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index < 0) return fail("the encoder's stream has no video");
        source = in->streams[index];
        if (source->codecpar->codec_id != AV_CODEC_ID_H264) {
            return fail(std::string("the encoder's video is ") + avcodec_get_name(source->codecpar->codec_id) +
                            ", not H.264: it is not relayed",
                        exit_unsupported);
        }
        const AVRational rate = source->avg_frame_rate.num > 0 ? source->avg_frame_rate : AVRational{25, 1};
        frame_time = av_rescale_q(1, av_inv_q(rate), source->time_base);
        return 0;
    }

    // Each picture of the video as a fragment, from the first keyframe,
    // until the stream ends or fails or ptzd reads no more. Until that
    // keyframe nothing can be shown; its SPS and PPS stand in for an
    // encoder that announced none.
    int relay(AVPacket* packet) {
        for (;;) {
            deadline.at = av_gettime_relative() + silence_limit_us;
            const int read = av_read_frame(in, packet);
            if (read < 0) {
                return fail(read == AVERROR_EOF ? "the encoder ended the stream"
                            : deadline.passed(&deadline) ? "the encoder sent nothing for 5 s"
                                                         : "the encoder's stream failed: " + error_text(read));
            }
            if (packet->stream_index != index || (sink == nullptr && (packet->flags & AV_PKT_FLAG_KEY) == 0)) {
                av_packet_unref(packet);
                continue;
            }
            if (sink == nullptr) {
                std::uint8_t sps[3];
                if (!take_parameter_sets(packet, sps)) {
                    av_packet_unref(packet);
                    continue;  // a keyframe without its parameter sets: wait for one that has them
                }
                if (const auto ended = start_fragments(sps)) return *ended;
            }
            mend_timestamps(packet);
            if (const auto ended = send_fragment(packet)) return *ended;
        }
    }

    // The SPS of the stream's parameters, else of this keyframe, which
    // then stands in for them; false when neither has one.
    bool take_parameter_sets(const AVPacket* packet, std::uint8_t sps[3]) {
        AVCodecParameters* par = source->codecpar;
        if (par->extradata_size != 0 && find_sps(par->extradata, static_cast<std::size_t>(par->extradata_size), sps)) {
            return true;
        }
        if (!find_sps(packet->data, static_cast<std::size_t>(packet->size), sps)) return false;
        av_freep(&par->extradata);
        par->extradata = static_cast<std::uint8_t*>(av_mallocz(static_cast<std::size_t>(packet->size) + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(par->extradata, packet->data, static_cast<std::size_t>(packet->size));
        par->extradata_size = packet->size;
        return true;
    }

    // The codec said, the muxer started and its init segment sent; the
    // status to end with when one of them fails.
    std::optional<int> start_fragments(const std::uint8_t sps[3]) {
        char codec[32];
        std::snprintf(codec, sizeof codec, "avc1.%02X%02X%02X", sps[0], sps[1], sps[2]);
        if (!send_message(Kind::codec, codec)) return 0;
        if (const int made = start_output(); made < 0) {
            return fail("the fragmented MP4 cannot be made: " + error_text(made));
        }
        if (!flush(Kind::init)) return 0;
        return std::nullopt;
    }

    // Timestamps the muxer accepts: some demuxers give none (a raw
    // stream), and a decoding time never goes back.
    void mend_timestamps(AVPacket* packet) {
        if (packet->pts == AV_NOPTS_VALUE) packet->pts = packet->dts != AV_NOPTS_VALUE ? packet->dts : next_pts;
        if (packet->dts == AV_NOPTS_VALUE) packet->dts = packet->pts;
        if (last_dts != AV_NOPTS_VALUE && packet->dts <= last_dts) {
            const std::int64_t shift = last_dts + 1 - packet->dts;
            packet->dts += shift;
            packet->pts += shift;
        }
        if (packet->pts < packet->dts) packet->pts = packet->dts;
        last_dts = packet->dts;
        next_pts = packet->pts + frame_time;
        if (packet->duration <= 0) packet->duration = frame_time;
    }

    // The picture muxed and sent as a fragment of its own; the status to
    // end with when it cannot be.
    std::optional<int> send_fragment(AVPacket* packet) {
        const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_rescale_ts(packet, source->time_base, sink->time_base);
        packet->stream_index = 0;
        packet->pos = -1;
        // The packet stays ours: av_read_frame would not free it.
        const int written = av_write_frame(out, packet);
        av_packet_unref(packet);
        if (written < 0) return fail("the fragmented MP4 cannot be made: " + error_text(written));
        av_write_frame(out, nullptr);  // the fragment ends with this picture
        if (!flush(key ? Kind::key : Kind::fragment)) return 0;
        return std::nullopt;
    }

    // The muxer of fragmented MP4 over the source's parameters, its init
    // segment written; FFmpeg's error when it cannot be.
    int start_output() {
        int made = avformat_alloc_output_context2(&out, nullptr, "mp4", nullptr);
        if (made < 0) return made;
        constexpr int buffer_size = 64 * 1024;
        auto* buffer = static_cast<unsigned char*>(av_malloc(buffer_size));
        io = avio_alloc_context(buffer, buffer_size, 1, &bytes, nullptr, gather, nullptr);
        out->pb = io;
        out->flags |= AVFMT_FLAG_CUSTOM_IO;
        sink = avformat_new_stream(out, nullptr);
        if ((made = avcodec_parameters_copy(sink->codecpar, source->codecpar)) < 0) return made;
        sink->codecpar->codec_tag = 0;
        sink->time_base = source->time_base;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "movflags", "empty_moov+default_base_moof+frag_custom", 0);
        made = avformat_write_header(out, &options);
        av_dict_free(&options);
        return made;
    }
};

}  // namespace

int run_relay() {
    std::string address;
    if (!std::getline(std::cin, address) || address.empty()) {
        std::fprintf(stderr, "ptzd-video relay: no address on standard input\n");
        return exit_usage;
    }
    // FFmpeg's own messages may quote the address, credentials and all.
    av_log_set_level(AV_LOG_QUIET);
    avformat_network_init();
    Relay relay;
    const int status = relay.run(address);
    avformat_network_deinit();
    return status;
}

}  // namespace ptzd::video
