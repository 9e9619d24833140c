/*
 * Runs a libmosquitto client from Asio without a thread of the library's own: each wait on the
 * socket or a timer ends in a library call, whose result goes through after(), which either looks
 * at the socket again or gives the connection up. The library's callbacks run inside those calls
 * and change the same state_, so code following a library call checks the state afresh. A failure
 * leads to lost(), which waits and calls connect() again, until stop() makes the state final. The
 * descriptor belongs to the library; socket_ merely borrows it for waiting.
 */
#include "client.hpp"

#include <mosquitto.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace ptzd::mqtt {
namespace asio = boost::asio;

namespace {

std::string reason_of(int rc) {
    // The library reports a connection the broker closed as a system
    // error whose errno is long gone.
    if (rc == MOSQ_ERR_ERRNO) return errno == 0 ? "the connection was closed" : std::strerror(errno);
    if (rc == MOSQ_ERR_TLS) return "TLS failed (the broker's certificate must be signed by mqtt.ca, or a CA of the system's, and name the broker)";
    std::string text = mosquitto_strerror(rc);
    // The final full stop goes because lost() appends "; trying again in ..." to this text.
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

Client::Client(asio::io_context& io, const Settings& settings, const std::string& will_topic, Callbacks callbacks)
    : io_(io), settings_(settings), will_topic_(will_topic), callbacks_(std::move(callbacks)), socket_(io),
      misc_(io), retry_(io), deadline_(io) {}

Client::~Client() {
    state_ = State::stopped;
    // release() gives the descriptor back without closing it. Otherwise both socket_ and
    // mosquitto_destroy would close the same number, which by then might belong to something else.
    if (socket_.is_open()) socket_.release();
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);  // closes its socket
}

bool Client::start(std::string& error) {
    static std::once_flag once;
    // The library's set-up is global to the process, so a second Client must not repeat it.
    std::call_once(once, [] { mosquitto_lib_init(); });
    // The true asks for a clean session: the broker keeps no subscriptions between connections, so
    // they must be made again in the connected callback. The this pointer comes back as self in
    // the static callbacks.
    mosq_ = mosquitto_new(settings_.client_id.c_str(), true, this);
    if (mosq_ == nullptr) {
        error = std::string("mqtt: cannot make a client: ") + std::strerror(errno);
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, &Client::on_connect);
    mosquitto_disconnect_callback_set(mosq_, &Client::on_disconnect);
    mosquitto_message_callback_set(mosq_, &Client::on_message);
    int rc = MOSQ_ERR_SUCCESS;
    if (!settings_.user.empty()) {
        rc = mosquitto_username_pw_set(mosq_, settings_.user.c_str(),
                                       settings_.password.empty() ? nullptr : settings_.password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && settings_.tls) {
        // The peer's certificate is checked against the CA and the broker's
        // name (the library's default; never switched off here).
        if (settings_.ca.empty()) {
            rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        } else {
            rc = mosquitto_tls_set(mosq_, settings_.ca.c_str(), nullptr, nullptr, nullptr, nullptr);
        }
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
    }
    static constexpr char offline[] = "offline";
    // The will has to be set before connecting, since it travels inside the CONNECT packet. Its
    // length leaves out the terminating zero: 8 - 1 = 7 bytes, sent with QoS 1 and retained.
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_will_set(mosq_, will_topic_.c_str(), sizeof offline - 1, offline, 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = "mqtt: " + reason_of(rc);
        return false;
    }
    // Started once for the client's whole life; tick() arms itself again across reconnections, so
    // connect() must not start it too.
    tick();
    connect();
    return true;
}

// A try at the broker. Its name, if it is one, is looked up by the
// library itself: on this thread, which serves MQTT alone.
void Client::connect() {
    if (state_ == State::stopped) return;
    state_ = State::connecting;
    // The first attempt hands over host, port and keepalive; later ones reuse what the library
    // stored. The flag below therefore means that an attempt was made, not that one succeeded.
    const int rc = ever_connected_ || fd_ != -1 ? mosquitto_reconnect_async(mosq_)
                                                : mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port,
                                                                          settings_.keepalive_s);
    ever_connected_ = true;  // from now on the library has the address
    if (rc != MOSQ_ERR_SUCCESS) {
        lost(reason_of(rc));
        return;
    }
    // Setting a new expiry cancels the previous attempt's wait, whose handler then sees an error
    // and does nothing.
    deadline_.expires_after(connect_timeout);
    deadline_.async_wait([this](const boost::system::error_code& ec) {
        if (ec || state_ != State::connecting) return;
        lost("no answer within " + std::to_string(connect_timeout.count()) + " s");
    });
    sync_socket();
}

void Client::lost(const std::string& why) {
    // One failure can arrive twice, from on_disconnect and then from the result of the loop call
    // that ran it. The second finds the state waiting and leaves here, so the delay is doubled
    // once and one retry is armed.
    if (state_ == State::stopped || state_ == State::waiting) return;
    state_ = State::waiting;
    deadline_.cancel();
    if (socket_.is_open()) socket_.release();
    // A wait handler already queued for the old socket still runs; the changed number makes it
    // return before it touches the flags or the library.
    ++generation_;
    fd_ = -1;
    reading_ = writing_ = false;
    if (callbacks_.lost) callbacks_.lost(why + "; trying again in " + std::to_string(backoff_.count()) + " ms");
    retry_.expires_after(backoff_);
    // Doubled after the timer is set, so the message names the delay in use. Repeated failures
    // wait 500, 1000, 2000, 4000, 8000, 16000 and then 30000 ms, as 32000 is over the limit;
    // on_connect goes back to 500.
    backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, longest_backoff);
    retry_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) connect();
    });
}

void Client::after(int rc, const char* what) {
    // The library call that gave rc may have run a callback that already called lost(); the socket
    // must then be left alone until the retry.
    if (state_ == State::stopped || state_ == State::waiting) return;
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
        lost(std::string(what) + ": " + reason_of(rc));
        return;
    }
    sync_socket();
}

// Follows the library's socket: a new one after each connect.
void Client::sync_socket() {
    const int fd = mosquitto_socket(mosq_);
    // Compares numbers to notice that the library opened or closed its socket. On a change the old
    // waits are disowned and both flags cleared, so that the new descriptor gets waits of its own.
    if (fd != fd_) {
        if (socket_.is_open()) socket_.release();
        ++generation_;
        reading_ = writing_ = false;
        fd_ = fd;
        if (fd >= 0) {
            boost::system::error_code ec;
            socket_.assign(fd, ec);
            if (ec) {
                lost("socket: " + ec.message());
                return;
            }
        }
    }
    if (fd_ < 0) return;
    arm_read();
    // A write wait is armed just while the library has bytes to send: an idle socket is nearly
    // always writable and would wake the loop without end.
    if (mosquitto_want_write(mosq_)) arm_write();
}

void Client::arm_read() {
    // At most one read wait is pending per socket. The handler clears the flag before it calls
    // after(), whose sync_socket() can then arm the next one.
    if (reading_) return;
    reading_ = true;
    socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                       [this, g = generation_](const boost::system::error_code& ec) {
                           if (g != generation_ || state_ == State::stopped) return;
                           reading_ = false;
                           if (ec) return;
                           after(mosquitto_loop_read(mosq_, 1), "read");
                       });
}

void Client::arm_write() {
    if (writing_) return;
    writing_ = true;
    socket_.async_wait(asio::posix::stream_descriptor::wait_write,
                       [this, g = generation_](const boost::system::error_code& ec) {
                           if (g != generation_ || state_ == State::stopped) return;
                           writing_ = false;
                           if (ec) return;
                           after(mosquitto_loop_write(mosq_, 1), "write");
                       });
}

// Pings, the keepalive's deadline and the retries of QoS 1 messages.
void Client::tick() {
    misc_.expires_after(std::chrono::seconds(1));
    misc_.async_wait([this](const boost::system::error_code& ec) {
        if (ec || state_ == State::stopped) return;
        // Runs while connecting as well as connected. In the waiting state there is no connection
        // to keep alive, but the timer goes on ticking for the next one.
        if (state_ == State::connected || state_ == State::connecting) after(mosquitto_loop_misc(mosq_), "keepalive");
        tick();
    });
}

void Client::publish(const std::string& topic, std::string_view payload, bool retain) {
    if (state_ != State::connected) return;
    const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                     retain);
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
        std::fprintf(stderr, "ptzd: mqtt: publish %s: %s\n", topic.c_str(), reason_of(rc).c_str());
    }
    // Called from a callback the packet waits in the queue: written when
    // the socket takes it.
    if (fd_ >= 0 && mosquitto_want_write(mosq_)) asio::post(io_, [this, g = generation_] {
        if (g == generation_ && state_ == State::connected) sync_socket();
    });
}

void Client::subscribe(const std::string& pattern) {
    if (state_ != State::connected) return;
    mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), 1);
    if (fd_ >= 0) asio::post(io_, [this, g = generation_] {
        if (g == generation_ && state_ == State::connected) sync_socket();
    });
}

void Client::stop(const std::string& topic, std::string_view last) {
    if (state_ == State::connected) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(last.size()), last.data(), 1, true);
        // What the socket takes now; the rest (the broker is slow) is
        // given up, and the will says the same.
        for (int i = 0; i < 8 && mosquitto_want_write(mosq_); ++i) {
            if (mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) break;
        }
        mosquitto_disconnect(mosq_);
    }
    // Final: connect(), lost(), after() and the wait handlers all return at once in this state, so
    // a stopped client cannot be started again by a late event.
    state_ = State::stopped;
    misc_.cancel();
    retry_.cancel();
    deadline_.cancel();
    if (socket_.is_open()) socket_.release();
    ++generation_;
}

void Client::on_connect(mosquitto*, void* self, int rc) {
    auto* client = static_cast<Client*>(self);
    if (client->state_ == State::stopped) return;
    // A refusal is an answer to the CONNECT, yet it takes the same road as a broken connection:
    // lost() and a later retry.
    if (rc != 0) {
        client->lost(std::string("the broker refused: ") + mosquitto_connack_string(rc));
        return;
    }
    // Set before the callback, since publish() and subscribe() drop everything in any other state.
    client->state_ = State::connected;
    client->deadline_.cancel();
    client->backoff_ = std::chrono::milliseconds(500);
    if (client->callbacks_.connected) client->callbacks_.connected();
}

void Client::on_disconnect(mosquitto*, void* self, int rc) {
    auto* client = static_cast<Client*>(self);
    // Zero means the disconnect was asked for by this side, as in stop(), and calls for no retry.
    if (rc != 0) client->lost(reason_of(rc));
}

void Client::on_message(mosquitto*, void* self, const mosquitto_message* message) {
    auto* client = static_cast<Client*>(self);
    if (client->state_ != State::connected || !client->callbacks_.message || message->topic == nullptr) return;
    // An empty message has a null payload and becomes a view of length 0. The view points into the
    // library's message, which is freed after this callback, so a receiver that keeps the bytes
    // must copy them.
    const std::string_view payload(static_cast<const char*>(message->payload),
                                   message->payload == nullptr ? 0 : static_cast<std::size_t>(message->payloadlen));
    client->callbacks_.message(message->topic, payload, message->retain);
}

}  // namespace ptzd::mqtt
