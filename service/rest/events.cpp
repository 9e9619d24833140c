// /api/events: every socket gets a hello with the whole state, then each
// event as it happens. The controller's thread only formats the event once
// and hands it to each socket's own queue; a socket that falls behind is
// dropped by the listener, never waited for. A heartbeat every half
// second (a timer on the I/O thread) tells a page that ptzd and the stream still live: a page that
// hears nothing for a while knows its connection is gone, even where no
// socket closes (ptzd hung, a network that drops packets).
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <variant>

#include <boost/asio/steady_timer.hpp>

#include "commands.hpp"
#include "rest.hpp"
#include "state_json.hpp"
#include "tours.hpp"

namespace ptzd::rest {
namespace {

// "2026-12-22T18:44:16.123Z"
std::string now_iso8601() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms));
    return text;
}

class Hub : public std::enable_shared_from_this<Hub> {
public:
    Hub(Controller& controller, Watch* watch) : controller_(controller), watch_(watch) {
        for (const LineState& line : controller.lines()) line_up_.push_back(line.up);
    }

    void begin() {
        std::weak_ptr<Hub> weak = shared_from_this();
        listening_ = controller_.listen([weak](const Event& event) {
            if (auto hub = weak.lock()) hub->heard(event);
        });
        // Each change of a camera's tour: {"type": "tour", "tour": {...}}.
        if (watch_ != nullptr) {
            watching_ = watch_->listen([weak](const TourState& state) {
                auto hub = weak.lock();
                if (hub) hub->send_all(dump(Json{{"type", "tour"}, {"tour", tour_state_json(state, hub->controller_.config())}}));
            });
        }
    }

    // The heartbeat, a timer on the listener's I/O thread from now on, for
    // as long as the hub lives (the timer goes with the listener's I/O
    // context, or at the first beat after the hub).
    void beat_on(const boost::asio::any_io_executor& io) {
        beat(std::make_shared<boost::asio::steady_timer>(io), shared_from_this());
    }

    void opened(const std::shared_ptr<http::Socket>& socket) {
        // Events that come while the hello is made wait for it; one that is
        // already in the hello may come again after it, none is missed.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_[socket.get()] = {};
        }
        Json hello = state_json(controller_);
        Json message{{"type", "hello"}, {"line", hello["line"]}};
        if (hello.contains("lines")) message["lines"] = hello["lines"];
        message["cameras"] = hello["cameras"];
        if (watch_ != nullptr) {
            Json tours = Json::array();
            for (const auto& camera : controller_.cameras())
                tours.push_back(tour_state_json(watch_->state({camera.line, camera.address}), controller_.config()));
            message["tours"] = tours;
        }
        bool alive = socket->send(dump(message));
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = waiting_.find(socket.get());
        if (it == waiting_.end()) return;  // closed meanwhile
        for (const auto& text : it->second) alive = alive && socket->send(text);
        waiting_.erase(it);
        if (alive) live_[socket.get()] = socket;
    }

    // A message too deep to parse closes that client alone.
    void message(const std::shared_ptr<http::Socket>& socket, const std::string& text) {
        if (!json_refusal(text, "message").empty()) {
            socket->close();
            return;
        }
        const Json parsed = Json::parse(text, nullptr, false);
        // (value() would throw on a "type" that is not a string.)
        const auto type = parsed.is_object() ? parsed.find("type") : parsed.end();
        if (type != parsed.end() && *type == "ping") socket->send(R"({"type":"pong"})");
    }

    void closed(const std::shared_ptr<http::Socket>& socket) {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.erase(socket.get());
        live_.erase(socket.get());
    }

private:
    static std::string dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

    static void beat(const std::shared_ptr<boost::asio::steady_timer>& timer, const std::weak_ptr<Hub>& weak) {
        timer->expires_after(heartbeat_every);
        timer->async_wait([timer, weak](const boost::system::error_code& error) {
            if (error) return;
            if (auto hub = weak.lock()) hub->send_all(R"({"type":"heartbeat"})");
            else return;
            beat(timer, weak);
        });
    }

    // On a line's thread (one at a time: the listeners are told in
    // turn): format once, hand to every queue.
    void heard(const Event& event) {
        std::string text;
        if (const auto* frame = std::get_if<FrameSent>(&event)) {
            const bool several = controller_.config().lines.size() > 1;
            Json message{{"type", "frame"}, {"camera", frame->camera}};
            if (several) message["id"] = controller_.config().id_of({frame->line, frame->camera});
            message["hex"] = frame->hex;
            message["meaning"] = frame->meaning;
            message["time"] = now_iso8601();
            text = dump(message);
        } else if (const auto* changed = std::get_if<CameraChanged>(&event)) {
            const auto line = static_cast<std::size_t>(changed->state.line);
            const bool up = line < line_up_.size() && line_up_[line];
            text = dump(Json{{"type", "camera"}, {"camera", camera_json(changed->state, controller_.config(), up)},
                             {"why", changed->why}});
        } else if (const auto* line = std::get_if<LineChanged>(&event)) {
            const auto at = static_cast<std::size_t>(line->state.line);
            if (at < line_up_.size()) line_up_[at] = line->state.up;
            send_all(dump(Json{{"type", "line"}, {"line", line_json(line->state, controller_.config().lines.size() > 1)}}));
            // Every camera of a line gone down is told so (a line that comes
            // back tells each of its stops): a page marks it, and one that
            // was moving as one that may still be.
            if (!line->state.up) {
                for (const CameraState& camera : controller_.cameras()) {
                    if (camera.line != line->state.line) continue;
                    send_all(dump(Json{{"type", "camera"}, {"camera", camera_json(camera, controller_.config(), false)},
                                       {"why", "line down"}}));
                }
            }
            return;
        }
        if (text.empty()) return;  // an event the stream does not tell (a preset stored: its frames are told)
        send_all(text);
    }

    // Hands text to every socket's queue.
    void send_all(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [key, queue] : waiting_)
            if (queue.size() < http::socket_queue) queue.push_back(text);
        for (auto it = live_.begin(); it != live_.end();) {
            // A socket that cannot take it has closed or is dropped.
            it = it->second->send(text) ? std::next(it) : live_.erase(it);
        }
    }

    Controller& controller_;
    Watch* watch_;  // null: no tours
    std::vector<bool> line_up_;  // per line; heard() alone touches it
    std::mutex mutex_;
    std::map<const http::Socket*, std::vector<std::string>> waiting_;
    std::map<const http::Socket*, std::shared_ptr<http::Socket>> live_;
    std::shared_ptr<void> listening_;
    std::shared_ptr<void> watching_;
    static constexpr std::chrono::milliseconds heartbeat_every{500};
};

}  // namespace

EventStream::EventStream(Controller& controller, Watch* watch) {
    auto hub = std::make_shared<Hub>(controller, watch);
    hub->begin();
    hub_ = hub;
}

void EventStream::attach(const boost::asio::any_io_executor& io) { std::static_pointer_cast<Hub>(hub_)->beat_on(io); }

http::SocketRoute EventStream::route() const {
    auto hub = std::static_pointer_cast<Hub>(hub_);
    http::SocketRoute route;
    route.path = "/api/events";
    route.access = http::Access::user;
    route.opened = [hub](const std::shared_ptr<http::Socket>& socket) { hub->opened(socket); };
    route.message = [hub](const std::shared_ptr<http::Socket>& socket, const std::string& text) {
        hub->message(socket, text);
    };
    route.closed = [hub](const std::shared_ptr<http::Socket>& socket) { hub->closed(socket); };
    return route;
}

}  // namespace ptzd::rest
