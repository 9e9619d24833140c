/*
 * Shares one video process per camera among the viewers who watch it over sockets. The route's
 * callbacks post each opening and closing to the attached executor, where Impl applies the limits
 * and files the socket under a Stream. The Stream starts the process, cuts its output into
 * messages, passes the fragments on and keeps those since the latest keyframe for viewers who join
 * later. When the process ends, the viewers hear why and a timer starts it again; when the last
 * viewer leaves, another timer ends it. attach must come before sockets are accepted, and stop
 * ends everything on the same executor.
 */
#include "video/relay.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "video/messages.hpp"
#include "video/process.hpp"

namespace ptzd::video {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

// A JSON string of text that came from the video process or the
// configuration: quotes, backslashes and control characters escaped,
// anything else not printable ASCII dropped.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    // Looks at the first 300 bytes only. Control characters are dropped too: a, tab, b comes out
    // as ab.
    for (const char c : text.substr(0, 300)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c >= 0x20 && c < 0x7f) {
            out += c;
        }
    }
    return out + "\"";
}

// The state goes in unescaped, so it must be a plain word; only the reason is escaped. "lost" with
// the reason "x" gives {"video":"lost","reason":"x"}.
std::string said(std::string_view state, std::string_view reason = {}) {
    std::string out = "{\"video\":\"" + std::string(state) + "\"";
    if (!reason.empty()) out += ",\"reason\":" + json_string(reason);
    return out + "}";
}

// Five characters of prefix and six hex digits make the 11, as in "avc1.42E01E".
bool valid_codec(std::string_view codec) {
    if (codec.size() != 11 || codec.substr(0, 5) != "avc1.") return false;
    for (const char c : codec.substr(5))
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "north%3A3" as "north:3".
std::string decoded(std::string_view segment) {
    std::string out;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        // Needs two hex digits after the percent sign; otherwise the sign is kept as it stands, so
        // "50%" stays "50%". It is a single pass: "%2541" gives "%41", not "A".
        if (segment[i] == '%' && i + 2 < segment.size() && hex_digit(segment[i + 1]) >= 0 &&
            hex_digit(segment[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(segment[i + 1]) * 16 + hex_digit(segment[i + 2]));
            i += 2;
        } else {
            out += segment[i];
        }
    }
    return out;
}

constexpr std::string_view prefix = "/api/cameras/";
constexpr std::string_view suffix = "/video";

std::optional<std::string> camera_segment(std::string_view path) {
    // The length must exceed 13 + 6 = 19. Without that, "/api/cameras/video" (18) would match both
    // ends through their shared slash, and the subtraction below would wrap round.
    if (path.size() <= prefix.size() + suffix.size() || path.substr(0, prefix.size()) != prefix ||
        path.substr(path.size() - suffix.size()) != suffix)
        return std::nullopt;
    const std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    // Looked for before decoding, so "a%2Fb" counts as one segment and gives "a/b".
    if (id.find('/') != std::string_view::npos) return std::nullopt;
    return decoded(id);
}

using Bytes = std::shared_ptr<const std::string>;

// Held both by Impl's map and by the stream's list. The user's name is kept so that closing lowers
// the same count that opening raised.
struct Viewer {
    std::shared_ptr<http::Socket> socket;
    std::string user;
    bool started = false;   // has the current init segment
    bool skipping = false;  // waits for a keyframe
};

}  // namespace

// Everything below runs on the I/O thread, but for the constructor, stop()
// and the destructor.
struct Relay::Impl : std::enable_shared_from_this<Relay::Impl> {
    struct Stream;
    Config config;
    std::string program;
    std::optional<asio::any_io_executor> executor;  // set once by attach
    // Guards executor for the route's callbacks (workers), which may come
    // before attach; every other use is on the I/O thread, after it.
    std::mutex attaching;
    // Returns a copy, so the caller posts without holding the lock; empty until attach has run.
    std::optional<asio::any_io_executor> attached() {
        std::lock_guard<std::mutex> lock(attaching);
        return executor;
    }
    // Set by end_all, for openings that were posted before it but run after.
    bool stopped = false;
    // An entry outlives its process: it stays through retries, until the linger timer runs out or
    // end_all clears the map.
    std::map<CameraId, std::shared_ptr<Stream>> streams;
    // Keyed by address. The entry's viewer owns the socket, so the address cannot be reused while
    // the entry exists.
    std::map<const http::Socket*, std::pair<std::shared_ptr<Viewer>, CameraId>> viewers;
    // Open videos per named user; sockets without a user are not counted.
    std::map<std::string, int> per_user;

    void opened(const std::shared_ptr<http::Socket>& socket);
    void closed(const http::Socket* socket);
    void end_all();
};

struct Relay::Impl::Stream : std::enable_shared_from_this<Stream> {
    Stream(Impl& relay, CameraId camera, std::string id, std::string address)
        : relay(relay), camera(camera), id(std::move(id)), address(std::move(address)), retry(*relay.executor),
          linger(*relay.executor) {}

    Impl& relay;
    const CameraId camera;
    const std::string id;       // for messages
    const std::string address;  // a secret: its credentials
    std::vector<std::shared_ptr<Viewer>> viewers;

    std::optional<Process> process;
    // Owns the process's output descriptor from start() until end().
    std::optional<asio::posix::stream_descriptor> pipe;
    // A member because it must outlive each asynchronous read, whose handler keeps the stream
    // alive.
    std::vector<char> chunk = std::vector<char>(std::size_t{64} * 1024);
    std::string pending;  // read, not yet a whole message
    std::string codec;
    Bytes init;
    // Either empty or beginning with a keyframe; group_bytes is its total size and stays within
    // most_kept_bytes.
    std::vector<Bytes> group;  // since the latest keyframe
    std::size_t group_bytes = 0;
    std::string reason;  // why the process said it ends
    bool unsupported = false;
    // Doubles with each retry that is set, up to retry_longest, and goes back to retry_first when
    // an init segment arrives.
    std::chrono::milliseconds delay = retry_first;
    asio::steady_timer retry;   // the next start, while retrying
    asio::steady_timer linger;  // the end, after the last viewer left
    bool retrying = false;      // retry is set

    void join(const std::shared_ptr<Viewer>& viewer) {
        // A viewer who comes back in time finds the process still running.
        linger.cancel();
        viewers.push_back(viewer);
        // No process means a new stream, one waiting to retry, or one that ended while nobody
        // watched. The last reason tells these apart for the viewer.
        if (!process) {
            if (unsupported) {
                viewer->socket->send(said("unsupported", reason));
            } else if (!reason.empty()) {
                viewer->socket->send(said("lost", reason));
            } else {
                viewer->socket->send(said("starting"));
            }
            // A retry already set keeps its time, so new viewers cannot hurry a failing camera.
            // leave() clears the flag with the last viewer, so the first to return starts it at
            // once.
            if (!retrying) start();
            return;
        }
        if (!init) {
            viewer->socket->send(said("starting"));
            return;
        }
        begin(*viewer);
        // The replay lets the viewer begin at the latest keyframe instead of waiting for the next
        // one. Only the group's first fragment is a keyframe.
        for (const Bytes& fragment : group) send(*viewer, fragment, fragment == group.front());
    }

    void leave(const std::shared_ptr<Viewer>& viewer) {
        std::erase(viewers, viewer);
        if (!viewers.empty()) return;
        retrying = false;
        retry.cancel();
        linger.expires_after(video::linger);
        // The viewers are checked again because a cancel can come too late for a handler already
        // queued. The captured pointer keeps the stream alive after it is erased from the map.
        linger.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || !self->viewers.empty()) return;
            self->end();
            self->relay.streams.erase(self->camera);
        });
    }

    void begin(Viewer& viewer) {
        viewer.socket->send("{\"video\":\"playing\",\"codec\":" + json_string(codec) + "}");
        viewer.socket->send_binary(*init);
        viewer.started = true;
        viewer.skipping = group.empty();  // nothing kept: from the next keyframe
    }

    // The skipping rule: a viewer behind most_behind_bytes gets nothing
    // until it has caught up and a keyframe comes.
    static void send(Viewer& viewer, const Bytes& fragment, bool key) {
        if (!viewer.started) return;
        const std::size_t behind = viewer.socket->queued_bytes();
        if (viewer.skipping) {
            // Resumes only at a keyframe, since later fragments build on ones that were dropped,
            // and only with the queue down to a quarter of the limit, so that a slow viewer does
            // not switch back and forth. With a limit of 8 MB, it would stop above 8 and resume at
            // 2 or less.
            if (!key || behind > most_behind_bytes / 4) return;
            viewer.skipping = false;
        } else if (behind > most_behind_bytes) {
            // The fragment that finds the viewer too far behind is itself dropped.
            viewer.skipping = true;
            return;
        }
        viewer.socket->send_binary(*fragment);
    }

    void start() {
        retrying = false;
        std::string error;
        process = start_process(relay.program, {"relay"}, -1, error);
        if (!process) return lost("the video process cannot start: " + error, true);
        const std::string line = address + "\n";
        const bool given = ::write(process->input, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        // Closing gives the process the end of file it expects after the address; the -1 keeps
        // end_process from closing the number again.
        close(process->input);
        process->input = -1;
        // The pipe is not set up yet, so here end_process closes the output descriptor.
        if (!given) return ended("the video process took no address");
        pipe.emplace(*relay.executor, process->output);
        process->output = -1;  // the pipe's now
        // From here on the reason is only what this process says; until now it served viewers who
        // joined between attempts.
        reason.clear();
        unsupported = false;
        read();
    }

    void read() {
        // One read at a time: the next is started only from this handler, so chunk is never filled
        // while it is being read.
        pipe->async_read_some(asio::buffer(chunk), [self = shared_from_this()](error_code ec, std::size_t n) {
            if (!self->pipe) return;  // ended meanwhile
            // End of file arrives here as an error too. A reason the process sent beforehand is
            // preferred to the general one.
            if (ec) return self->ended(self->reason.empty() ? "the video process ended" : self->reason);
            self->pending.append(self->chunk.data(), n);
            if (!self->take()) return;
            self->read();
        });
    }

    // The whole messages read; false once the process has been ended.
    bool take() {
        std::size_t at = 0;
        for (;;) {
            if (pending.size() - at < header_bytes) break;
            const auto* h = reinterpret_cast<const unsigned char*>(pending.data() + at);
            // Big-endian: the bytes 0, 0, 1, 2 give 258.
            const std::size_t size = (std::size_t{h[1]} << 24) | (std::size_t{h[2]} << 16) | (std::size_t{h[3]} << 8) | h[4];
            // Checked before waiting for the body, so pending never holds more than one unfinished
            // message of the allowed size and one chunk.
            if (size > most_message_bytes) {
                ended("the video process sent a message of " + std::to_string(size) + " bytes");
                // ended() has cleared pending, so the offset no longer fits it; return without the
                // erase below.
                return false;
            }
            // A body of 10 bytes needs 15 in all; with 12 there, the message stays in pending
            // until the next read.
            if (pending.size() - at < header_bytes + size) break;
            std::string body = pending.substr(at + header_bytes, size);
            at += header_bytes + size;
            if (!handle(static_cast<Kind>(h[0]), std::move(body))) return false;
        }
        // Erased once after the loop, so the remainder is moved once however many messages came.
        pending.erase(0, at);
        return true;
    }

    // Enforces the order codec, init segment, fragments. end() clears codec and init, so each new
    // process has to begin from the codec. False means that the process has been ended and the
    // caller must stop.
    bool handle(Kind kind, std::string body) {
        switch (kind) {
            case Kind::codec:
                // The codec may be named again before the init segment, the later one counting,
                // but not after it, when viewers have already been told.
                if (!valid_codec(body) || init) {
                    ended("the video process named no codec ptzd relays");
                    return false;
                }
                codec = std::move(body);
                return true;
            case Kind::init:
                if (codec.empty() || init) {
                    ended("the video process sent an init segment out of turn");
                    return false;
                }
                init = std::make_shared<const std::string>(std::move(body));
                // An init segment shows that the stream works, so the next loss is retried quickly
                // again.
                delay = retry_first;
                std::fprintf(stderr, "ptzd: camera %s: video %s\n", id.c_str(), codec.c_str());
                // Reaches those who joined while it was starting and those left over from a lost
                // process. The group is still empty, so they wait for the first keyframe.
                for (const auto& viewer : viewers) begin(*viewer);
                return true;
            case Kind::key:
            case Kind::fragment: {
                if (!init) {
                    ended("the video process sent a fragment before its init segment");
                    return false;
                }
                const bool key = kind == Kind::key;
                auto fragment = std::make_shared<const std::string>(std::move(body));
                if (key) {
                    group.clear();
                    group_bytes = 0;
                }
                // A fragment is kept only behind its keyframe. When the group would grow too large
                // it is dropped whole and nothing is kept until the next keyframe, as a group
                // without its beginning cannot be played; viewers who join meanwhile start from
                // that keyframe.
                if ((key || !group.empty()) && group_bytes + fragment->size() <= most_kept_bytes) {
                    group.push_back(fragment);
                    group_bytes += fragment->size();
                } else {
                    group.clear();
                    group_bytes = 0;
                }
                for (const auto& viewer : viewers) send(*viewer, fragment, key);
                return true;
            }
            case Kind::failed:
            case Kind::unsupported:
                // Only remembered here: the read that meets the end of the output reports it.
                reason = body;
                unsupported = kind == Kind::unsupported;
                return true;
        }
        // A byte that is none of the Kind values matches no case and arrives here.
        ended("the video process sent a message of an unknown kind");
        return false;
    }

    // The process is done with (it ended, or broke the rules): the viewers
    // hear why, and it starts again while anyone watches.
    void ended(const std::string& why) {
        // Comes first, as the exit status is known only after reaping, and it is what can mark the
        // stream unsupported even without a message.
        const int status = end();
        if (status == exit_unsupported) unsupported = true;
        lost(status < 0 && reason.empty() ? "the video process died" : why, true);
    }

    void lost(const std::string& why, bool again) {
        // Kept for viewers who join before the next start.
        reason = why;
        std::fprintf(stderr, "ptzd: camera %s: video lost: %s\n", id.c_str(), why.c_str());
        for (const auto& viewer : viewers) {
            // Holds back fragments until begin() has sent the next process's codec and init
            // segment.
            viewer->started = false;
            viewer->socket->send(said(unsupported ? "unsupported" : "lost", why));
        }
        // With nobody watching no retry is set; the next viewer to join starts the process.
        if (!again || viewers.empty()) return;
        retrying = true;
        // The wait is used first and doubled after: were the first 1 s and the longest 5 s, the
        // waits would be 1, 2, 4, 5, 5.
        retry.expires_after(unsupported ? retry_unsupported : delay);
        delay = std::min(delay * 2, retry_longest);
        retry.async_wait([self = shared_from_this()](error_code ec) {
            // A handler already queued when the timer is cancelled still runs without an error;
            // the flag stops it.
            if (ec || !self->retrying) return;
            self->retrying = false;
            if (!self->viewers.empty()) self->start();
        });
    }

    // Ends the process (if any); its exit status, or -1.
    int end() {
        // Can be called with nothing running. reason, unsupported and delay are left as they are,
        // because lost() and join() use them afterwards.
        int status = -1;
        if (pipe) {
            error_code ignored;
            pipe->close(ignored);
            pipe.reset();
        }
        if (process) {
            status = end_process(*process);
            process.reset();
        }
        // Half a message from this process must not be put before the next one's output.
        pending.clear();
        codec.clear();
        init.reset();
        group.clear();
        group_bytes = 0;
        return status;
    }
};

void Relay::Impl::opened(const std::shared_ptr<http::Socket>& socket) {
    // Sends the reason before closing. A refused socket is never entered in viewers, so its
    // closing changes no count.
    const auto refuse = [&](const std::string& why) {
        socket->send(said("refused", why));
        socket->close();
    };
    if (stopped) return refuse("ptzd is stopping");
    const auto segment = camera_segment(socket->path());
    const std::optional<CameraId> camera = segment ? config.find(*segment) : std::nullopt;
    const CameraConfig* configured = camera ? config.camera(*camera) : nullptr;
    if (configured == nullptr) return refuse("no such camera");
    if (configured->stream_uri.empty()) return refuse("camera " + config.id_of(*camera) + " has no stream_uri configured");
    if (program.empty()) return refuse("ptzd is built without video (FFmpeg's libraries were not there)");
    const auto it = streams.find(*camera);
    // A stream may exist with no viewers, while it lingers.
    const int here = it == streams.end() ? 0 : static_cast<int>(it->second->viewers.size());
    if (here >= most_viewers_per_camera)
        return refuse("camera " + config.id_of(*camera) + " has " + std::to_string(most_viewers_per_camera) + " viewers already");
    if (static_cast<int>(viewers.size()) >= most_viewers)
        return refuse("ptzd has " + std::to_string(most_viewers) + " video viewers already");
    const std::string& user = socket->user();
    if (!user.empty() && per_user[user] >= most_viewers_per_user)
        return refuse(user + " watches " + std::to_string(most_viewers_per_user) + " videos already");
    // Counted only when no check can refuse the socket any more, which keeps it in step with
    // closed().
    if (!user.empty()) ++per_user[user];

    auto viewer = std::make_shared<Viewer>(Viewer{socket, user});
    viewers[socket.get()] = {viewer, *camera};
    std::shared_ptr<Stream>& stream = streams[*camera];
    if (!stream) stream = std::make_shared<Stream>(*this, *camera, config.id_of(*camera), configured->stream_uri);
    stream->join(viewer);
}

void Relay::Impl::closed(const http::Socket* socket) {
    const auto it = viewers.find(socket);
    // Refused sockets, and those that end_all closed, are not in the map.
    if (it == viewers.end()) return;
    // Copies the pair, so the viewer is still there after its entry is erased.
    auto [viewer, camera] = it->second;
    viewers.erase(it);
    if (!viewer->user.empty() && --per_user[viewer->user] <= 0) per_user.erase(viewer->user);
    if (const auto s = streams.find(camera); s != streams.end()) s->second->leave(viewer);
}

// The closings that follow from here find viewers empty and do nothing. Each process is killed and
// reaped in turn before this returns.
void Relay::Impl::end_all() {
    stopped = true;
    for (auto& [camera, stream] : streams) {
        stream->retrying = false;
        stream->retry.cancel();
        stream->linger.cancel();
        stream->end();
        for (const auto& viewer : stream->viewers) viewer->socket->close();
        stream->viewers.clear();
    }
    streams.clear();
    viewers.clear();
}

Relay::Relay(const Config& config, std::string program) : impl_(std::make_shared<Impl>()) {
    impl_->config = config;
    impl_->program = std::move(program);
}

Relay::~Relay() {
    try {
        stop();
    } catch (const std::exception& e) {  // a promise's own failure: nothing more to end
        std::fprintf(stderr, "ptzd: video: %s\n", e.what());
    }
}

http::SocketRoute Relay::route() {
    http::SocketRoute route;
    route.path = "/api/cameras/{camera}/video";
    route.matches = [](std::string_view path) { return camera_segment(path).has_value(); };
    // Weak, so that the route does not keep the Relay's state alive. A posted handler holds it
    // strongly, so the state lasts until the handler has run.
    std::weak_ptr<Impl> weak = impl_;
    route.opened = [weak](const std::shared_ptr<http::Socket>& socket) {
        const auto impl = weak.lock();
        const auto executor = impl ? impl->attached() : std::nullopt;
        if (!executor) {
            socket->send(said("refused", "ptzd is starting or stopping"));
            return socket->close();
        }
        asio::post(*executor, [impl, socket] { impl->opened(socket); });
    };
    route.closed = [weak](const std::shared_ptr<http::Socket>& socket) {
        const auto impl = weak.lock();
        // Without an executor the opening was refused and there is nothing to undo.
        if (const auto executor = impl ? impl->attached() : std::nullopt)
            asio::post(*executor, [impl, socket] { impl->closed(socket.get()); });
    };
    return route;
}

void Relay::attach(asio::any_io_executor executor) {
    std::lock_guard<std::mutex> lock(impl_->attaching);
    impl_->executor = std::move(executor);
}

void Relay::stop() {
    // Once: the listener (and its I/O thread) may be gone after.
    if (!impl_->executor || stopped_) return;
    stopped_ = true;
    // Shared with the handler, which may still run after the wait below has given up and this
    // function has returned.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // The streams belong to the I/O thread, so they are ended there. Calling stop() on that thread
    // would wait the full 2 s, as the handler cannot run until it returns.
    asio::post(*impl_->executor, [impl = impl_, done] {
        impl->end_all();
        done->set_value();
    });
    // The I/O thread may have stopped already: then nothing runs there any
    // more, and what is left goes with the listener.
    if (finished.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        std::fprintf(stderr, "ptzd: video: the I/O thread did not answer in 2 s; its video processes die with ptzd\n");
    }
}

}  // namespace ptzd::video
