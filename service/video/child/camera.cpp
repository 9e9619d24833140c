// ptzd-video camera: the virtual camera's encoder. It follows the bytes of
// the virtual line (standard input, as the camera would receive them),
// draws what each camera would see, and serves it on the loopback
// listener ptzd hands it as descriptor 3, as an IP encoder serves its
// camera: GET /N/video.ts, H.264 in MPEG-TS (encoded only while someone
// reads it), and GET /N/snapshot.jpg, a JPEG of the moment. N is the
// camera's address.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "child.hpp"
#include "virtual_camera.hpp"

namespace ptzd::video {
namespace {

constexpr int listener_fd = 3;
constexpr std::size_t most_queued = std::size_t{4} * 1024 * 1024;  // a reader this far behind is dropped
// A request whose headers have not ended within this many bytes loses its connection, so a client
// cannot make in grow without end.
constexpr std::size_t most_request = 4096;
// A connection beyond these is accepted and closed at once. Left pending, it would keep the
// listener readable and poll would return without pause.
constexpr int most_clients = 32;
// Bytes that come within this of each other are one burst, as on a line:
// the two frames of a preset store belong together.
constexpr double burst_gap = 0.010;

// Steady time, for intervals and for the camera's motion: setting the system clock does not
// disturb frame pacing, burst gaps or picture timestamps.
double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
// The wall clock cut to its low 32 bits, so the value starts again from 0 about every 49.7 days
// (2^32 ms).
std::uint32_t wall_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

// One connection, from accept to close. It gathers a request in in, then either sends one reply
// and closes or becomes a video reader whose muxer keeps adding to out. The muxer holds this
// object's address, so a Client must not move once open_muxer has run.
struct Client {
    int fd = -1;
    std::string in;
    std::string out;
    bool closing = false;  // close once out is written
    int camera = 0;        // a video reader of this camera, once asked
    AVFormatContext* mux = nullptr;
    bool started = false;  // its first keyframe went out
    // The I/O context is ours (AVFMT_FLAG_CUSTOM_IO), so avformat_free_context leaves it alone and
    // it has to go first. Its buffer is freed through pb, since avio may have replaced the one
    // that was allocated.
    ~Client() {
        if (mux != nullptr) {
            if (mux->pb != nullptr) {
                av_freep(&mux->pb->buffer);
                avio_context_free(&mux->pb);
            }
            avformat_free_context(mux);
        }
        if (fd >= 0) close(fd);
    }
};

// The muxer's write callback. It only queues, so it always takes everything; serve() does the
// sending and drops a reader whose queue grows too long.
int to_client(void* opaque, std::uint8_t* bytes, int size) {
    static_cast<Client*>(opaque)->out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
    return size;
}

// One camera on the line. The encoder and its frame exist from the first video request on and are
// shared by all readers of this camera; a snapshot needs neither.
struct Camera {
    explicit Camera(int address) : body(address) {}
    host::VirtualCamera body;
    AVCodecContext* encoder = nullptr;
    AVFrame* frame = nullptr;
    double started = 0;
    std::uint8_t sequence = 0;
    ~Camera() {
        av_frame_free(&frame);
        avcodec_free_context(&encoder);
    }
};

// One thread does everything, in the poll loop of run(), so nothing here is locked and no step may
// block. Requests and encoding share picture_, which holds only what was drawn last: a draw() must
// be followed by its fill() before anything else draws.
class Server {
public:
    Server(int width, int height, int fps, const std::vector<int>& addresses)
        : width_(width), height_(height), fps_(fps), picture_(width, height) {
        // An address given twice makes one camera: emplace keeps the first.
        for (int a : addresses) cameras_.emplace(a, std::make_unique<Camera>(a));
    }

    // Each pass takes the line's bytes, hands over a finished burst, serves the clients and then
    // encodes if a picture is due. The burst goes before the clients, so a snapshot answered in
    // the same pass already follows it. What encode_all() queues is sent on the next pass, when
    // POLLOUT is asked for.
    int run() {
        double next_frame = seconds_now();
        for (;;) {
            std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}, {listener_fd, POLLIN, 0}};
            for (const auto& c : clients_)
                fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
            // With no reader and no open burst there is nothing to time, and poll sleeps until a
            // descriptor wakes it.
            int timeout = -1;
            if (watched()) {
                timeout = std::max(0, static_cast<int>((next_frame - seconds_now()) * 1000.0));
            }
            if (!burst_.empty()) {
                // The extra millisecond makes up for the cast rounding down; without it poll could
                // return just before the gap is over and spin with a timeout of 0.
                const int gap = std::max(0, static_cast<int>((burst_at_ + burst_gap - seconds_now()) * 1000.0) + 1);
                timeout = timeout < 0 ? gap : std::min(timeout, gap);
            }
            if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return exit_failed;
            // Any event counts, not just POLLIN: a closed pipe may report POLLHUP alone, and the
            // read then returns 0.
            if (fds[0].revents != 0 && !take_line()) return 0;  // ptzd has gone
            // Silence ends a burst, not length. Bytes at 0, 6 and 14 ms are one burst, handed over
            // at 24 ms or later with 0 as its first time. Every camera gets the whole of it, as on
            // a shared line.
            if (!burst_.empty() && seconds_now() >= burst_at_ + burst_gap) {
                for (auto& [address, camera] : cameras_) camera->body.receive(burst_, burst_first_);
                burst_.clear();
            }
            if (fds[1].revents & POLLIN) accept_client();
            // Entries from 2 on follow the order of clients_ as it was before poll. i moves on
            // even when a client is erased, which keeps the two in step. A client accepted in this
            // pass is at the end, beyond fds, and gets no events.
            std::size_t i = 2;
            for (auto it = clients_.begin(); it != clients_.end(); ++i) {
                Client& c = **it;
                const short events = i < fds.size() && fds[i].fd == c.fd ? fds[i].revents : short{0};
                if (!serve(c, events)) {
                    it = clients_.erase(it);
                } else {
                    ++it;
                }
            }
            if (watched() && seconds_now() >= next_frame) {
                encode_all();
                next_frame += 1.0 / fps_;
                // After a delay or a time without readers the schedule restarts from now instead
                // of making up the missed pictures in a rush.
                if (next_frame < seconds_now()) next_frame = seconds_now() + 1.0 / fps_;
            }
        }
    }

private:
    bool watched() const {
        for (const auto& c : clients_)
            if (c->camera != 0) return true;
        return false;
    }

    bool take_line() {
        std::vector<std::uint8_t> burst(256);
        const ssize_t n = read(STDIN_FILENO, burst.data(), burst.size());
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;
        // Only the first bytes of a burst set its start; each later read moves burst_at_ and so
        // puts off its end.
        if (burst_.empty()) burst_first_ = seconds_now();
        burst_.insert(burst_.end(), burst.begin(), burst.begin() + n);
        burst_at_ = seconds_now();
        return true;
    }

    void accept_client() {
        // Non-blocking, so that a slow client cannot hold up the line or the other readers.
        const int fd = accept4(listener_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (clients_.size() >= static_cast<std::size_t>(most_clients)) {
            close(fd);
            return;
        }
        auto c = std::make_unique<Client>();
        c->fd = fd;
        clients_.push_back(std::move(c));
    }

    // False when the client is done with.
    bool serve(Client& c, short events) {
        if (events & (POLLERR | POLLNVAL)) return false;
        if (events & (POLLIN | POLLHUP)) {
            char buffer[1024];
            const ssize_t n = read(c.fd, buffer, sizeof buffer);
            // End of input means the client has gone, even if out still holds something for it.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
            // Input after the request is read and thrown away. It must still be read, or poll
            // would keep reporting it and a reader's leaving would go unnoticed.
            if (n > 0 && c.camera == 0 && !c.closing) {
                c.in.append(buffer, static_cast<std::size_t>(n));
                if (c.in.size() > most_request) return false;
                if (c.in.find("\r\n\r\n") != std::string::npos) answer(c);
            }
        }
        if (!c.out.empty()) {
            // Tried whether or not POLLOUT was reported, so a fresh answer leaves in the same
            // pass; a full socket gives EAGAIN and the rest stays queued.
            const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            if (n > 0) c.out.erase(0, static_cast<std::size_t>(n));
        }
        if (c.out.size() > most_queued) return false;
        return !(c.closing && c.out.empty());
    }

    void answer(Client& c) {
        const std::string line = c.in.substr(0, c.in.find("\r\n"));
        int address = 0;
        char what[32] = {};
        // Every reply but the video ends the connection, so this is the default and only the video
        // path takes it back.
        c.closing = true;
        // "GET /5/video.ts HTTP/1.1" gives address 5 and "video.ts". The width 31 leaves room in
        // what for the terminating zero.
        if (std::sscanf(line.c_str(), "GET /%d/%31[a-z.] HTTP/1.", &address, what) != 2 || cameras_.count(address) == 0) {
            c.out = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            return;
        }
        Camera& camera = *cameras_.at(address);
        if (std::strcmp(what, "snapshot.jpg") == 0) {
            const std::string jpeg = snapshot(camera);
            if (jpeg.empty()) {
                c.out = "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
                return;
            }
            c.out = "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
                    "\r\nCache-Control: no-store\r\n\r\n" + jpeg;
            return;
        }
        if (std::strcmp(what, "video.ts") != 0 || !open_encoder(camera) || !open_muxer(c, camera)) {
            c.out = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            return;
        }
        c.closing = false;
        c.camera = address;
        c.out = "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\nCache-Control: no-store\r\n\r\n";
        // A reader starts at a keyframe: the next picture is one.
        camera.frame->pict_type = AV_PICTURE_TYPE_I;
    }

    // Snapshots and video pictures count in the same sequence, which goes from 255 back to 0.
    void draw(Camera& camera) {
        const host::Pose& pose = camera.body.at(seconds_now());
        host::draw(pose, wall_ms(), camera.sequence++, picture_);
    }

    // Draws the camera as it is now and encodes it with a JPEG encoder made for this one picture,
    // so it works without a video reader and leaves the H.264 encoder's state alone. An empty
    // string means failure, which answer() turns into a 500.
    std::string snapshot(Camera& camera) {
        draw(camera);
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
        if (codec == nullptr) return {};
        AVCodecContext* jpeg = avcodec_alloc_context3(codec);
        jpeg->width = width_;
        jpeg->height = height_;
        jpeg->pix_fmt = AV_PIX_FMT_YUVJ420P;
        jpeg->time_base = {1, fps_};
        // Asks for a fixed quantizer, here 4, which FFmpeg expects multiplied by FF_QP2LAMBDA; the
        // frame's quality must carry the same value.
        jpeg->flags |= AV_CODEC_FLAG_QSCALE;
        jpeg->global_quality = FF_QP2LAMBDA * 4;
        std::string out;
        AVFrame* frame = av_frame_alloc();
        AVPacket* packet = av_packet_alloc();
        if (avcodec_open2(jpeg, codec, nullptr) == 0 && fill(frame, AV_PIX_FMT_YUVJ420P)) {
            frame->quality = jpeg->global_quality;
            // The null frame after the picture tells the encoder that no more will come, so it
            // gives out the packet now.
            if (avcodec_send_frame(jpeg, frame) == 0 && avcodec_send_frame(jpeg, nullptr) == 0 &&
                avcodec_receive_packet(jpeg, packet) == 0) {
                out.assign(reinterpret_cast<const char*>(packet->data), static_cast<std::size_t>(packet->size));
            }
        }
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&jpeg);
        return out;
    }

    // The picture drawn last, into a frame of its own buffers.
    bool fill(AVFrame* frame, AVPixelFormat format) {
        // Buffers are made on first use only; the H.264 frame keeps them from picture to picture.
        if (frame->data[0] == nullptr) {
            frame->format = format;
            frame->width = width_;
            frame->height = height_;
            if (av_frame_get_buffer(frame, 0) < 0) return false;
        }
        // The encoder may still hold a reference to the last picture's buffers; this gives the
        // frame new ones in that case instead of writing over them.
        if (av_frame_make_writable(frame) < 0) return false;
        // Row by row, because the frame's rows may be padded to linesize while the drawn planes
        // are packed. At 640x360 the luma plane is 640x360 and each chroma plane 320x180.
        const auto copy = [&](int plane, const std::vector<std::uint8_t>& from, int w, int h) {
            for (int y = 0; y < h; ++y)
                std::memcpy(frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane],
                            from.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w), static_cast<std::size_t>(w));
        };
        copy(0, picture_.y, width_, height_);
        copy(1, picture_.u, width_ / 2, height_ / 2);
        copy(2, picture_.v, width_ / 2, height_ / 2);
        return true;
    }

    bool open_encoder(Camera& camera) {
        // A second reader joins the running encoder; answer() then asks for a keyframe so that it
        // can start.
        if (camera.encoder != nullptr) return true;
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (codec == nullptr) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
        if (codec == nullptr) return false;
        AVCodecContext* e = avcodec_alloc_context3(codec);
        e->width = width_;
        e->height = height_;
        e->pix_fmt = AV_PIX_FMT_YUV420P;
        e->time_base = {1, 1000};  // pictures are stamped with the time they were drawn
        e->framerate = {fps_, 1};
        // A keyframe at least every two seconds: 50 pictures at 25 a second.
        e->gop_size = 2 * fps_;
        // Without B-frames packets come out in the order the pictures went in, and none waits for
        // a later picture.
        e->max_b_frames = 0;
        e->thread_count = 1;
        av_opt_set(e->priv_data, "preset", "ultrafast", 0);
        av_opt_set(e->priv_data, "tune", "zerolatency", 0);
        av_opt_set(e->priv_data, "profile", "baseline", 0);
        av_opt_set(e->priv_data, "crf", "23", 0);
        if (avcodec_open2(e, codec, nullptr) < 0) {
            avcodec_free_context(&e);
            return false;
        }
        camera.encoder = e;
        camera.frame = av_frame_alloc();
        camera.started = seconds_now();
        return true;
    }

    void close_encoder(Camera& camera) {
        av_frame_free(&camera.frame);
        avcodec_free_context(&camera.encoder);
    }

    bool open_muxer(Client& c, const Camera& camera) {
        // Only prepares the muxer. Its header is written by hand_on() with the first keyframe, so
        // nothing of the stream follows the HTTP headers before then.
        if (avformat_alloc_output_context2(&c.mux, nullptr, "mpegts", nullptr) < 0) return false;
        constexpr int buffer_size = 32 * 1024;
        auto* buffer = static_cast<unsigned char*>(av_malloc(buffer_size));
        c.mux->pb = avio_alloc_context(buffer, buffer_size, 1, &c, nullptr, to_client, nullptr);
        c.mux->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_FLUSH_PACKETS;
        AVStream* stream = avformat_new_stream(c.mux, nullptr);
        avcodec_parameters_from_context(stream->codecpar, camera.encoder);
        stream->time_base = camera.encoder->time_base;
        return true;
    }

    void encode_all() {
        for (auto& [address, camera] : cameras_) {
            bool readers = false;
            for (const auto& c : clients_) readers = readers || c->camera == address;
            if (!readers) {
                if (camera->encoder != nullptr) close_encoder(*camera);
                continue;
            }
            draw(*camera);
            AVFrame* frame = camera->frame;
            // The type asked for in answer() is carried over fill() and cleared only once the
            // encoder has taken the picture. A failed send thus leaves the request for a keyframe
            // standing, and a successful one forces a single keyframe.
            const AVPictureType type = frame->pict_type;
            if (!fill(frame, AV_PIX_FMT_YUV420P)) continue;
            frame->pict_type = type;
            // Milliseconds since the encoder was opened, matching its time base: 1.25 s gives
            // 1250. Late or skipped pictures therefore keep their true spacing.
            frame->pts = static_cast<std::int64_t>((seconds_now() - camera->started) * 1000.0);
            if (avcodec_send_frame(camera->encoder, frame) < 0) continue;
            frame->pict_type = AV_PICTURE_TYPE_NONE;
            AVPacket* packet = av_packet_alloc();
            while (avcodec_receive_packet(camera->encoder, packet) == 0) {
                hand_on(address, *camera, packet);
                av_packet_unref(packet);
            }
            av_packet_free(&packet);
        }
    }

    void hand_on(int address, const Camera& camera, AVPacket* packet) {
        for (const auto& c : clients_) {
            if (c->camera != address) continue;
            if (!c->started) {
                // A decoder can do nothing with pictures that refer to ones it never got, so a new
                // reader is sent nothing until a keyframe.
                if ((packet->flags & AV_PKT_FLAG_KEY) == 0) continue;
                if (avformat_write_header(c->mux, nullptr) < 0) {
                    c->closing = true;
                    c->camera = 0;
                    continue;
                }
                c->started = true;
            }
            // Each reader needs a packet of its own because rescaling changes it in place; the
            // clone shares the encoded bytes.
            AVPacket* copy = av_packet_clone(packet);
            // Must come after the header, which sets the stream's time base. MPEG-TS counts in
            // 1/90000 s, so 1250 ms becomes 112500.
            av_packet_rescale_ts(copy, camera.encoder->time_base, c->mux->streams[0]->time_base);
            copy->stream_index = 0;
            av_write_frame(c->mux, copy);
            av_packet_free(&copy);
            avio_flush(c->mux->pb);
        }
    }

    int width_, height_, fps_;
    host::Picture picture_;
    std::map<int, std::unique_ptr<Camera>> cameras_;
    // Held by pointer, since each muxer's write callback keeps its Client's address.
    std::list<std::unique_ptr<Client>> clients_;
    std::vector<std::uint8_t> burst_;  // the line's bytes not yet obeyed
    double burst_first_ = 0;           // when its first byte came
    double burst_at_ = 0;              // when its last byte came
};

}  // namespace

int run_camera(int argc, char** argv) {
    int width = 640, height = 360, fps = 25;
    std::vector<int> addresses;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A size that does not parse falls through to the address test, where "--size" reads as 0
        // and ends in the usage error.
        if (arg == "--size" && i + 1 < argc && std::sscanf(argv[i + 1], "%dx%d", &width, &height) == 2) {
            ++i;
        } else if (arg == "--fps" && i + 1 < argc) {
            fps = std::atoi(argv[++i]);
        } else if (const int a = std::atoi(arg.c_str()); a >= 1 && a <= 100) {
            addresses.push_back(a);
        } else {
            std::fprintf(stderr, "ptzd-video camera: %s: not a camera address\n", arg.c_str());
            return exit_usage;
        }
    }
    // Sides must be even because the chroma planes have half the width and height. An fps that is
    // no number has become 0 and is refused here too.
    if (width < 64 || height < 64 || width > 3840 || height > 2160 || width % 2 != 0 || height % 2 != 0 || fps < 1 ||
        fps > 60 || addresses.empty()) {
        std::fprintf(stderr, "ptzd-video camera: --size WxH (even, 64x64 to 3840x2160), --fps 1..60, addresses\n");
        return exit_usage;
    }
    av_log_set_level(AV_LOG_QUIET);
    // A client may give up between poll and accept; a blocking accept would then stop the line and
    // all readers until the next one came.
    fcntl(listener_fd, F_SETFL, fcntl(listener_fd, F_GETFL) | O_NONBLOCK);
    Server server(width, height, fps, addresses);
    return server.run();
}

}  // namespace ptzd::video
