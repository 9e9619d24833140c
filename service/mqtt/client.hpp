// One connection to the broker through libmosquitto, driven by the face's
// Asio I/O loop: the library's socket is waited on with async_wait and
// read or written when ready, mosquitto_loop_misc runs on a timer (pings,
// retries of QoS 1 messages), and nothing blocks the loop. A lost or
// refused connection is tried again with a growing delay; one that does
// not answer its CONNECT in time is dropped and tried again.
//
// Threads: the I/O thread alone calls every member and hears every
// callback.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "settings.hpp"

struct mosquitto;
struct mosquitto_message;

namespace ptzd::mqtt {

class Client {
public:
    struct Callbacks {
        std::function<void()> connected;                 // subscribe and publish everything here
        std::function<void(const std::string&)> lost;    // why ("connection refused", "no answer to CONNECT within 10 s")
        std::function<void(const std::string& topic, std::string_view payload, bool retained)> message;
    };
    Client(boost::asio::io_context& io, const Settings& settings, const std::string& will_topic, Callbacks callbacks);
    ~Client();  // closes the connection at once; stop() first for a clean goodbye
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sets the library up (credentials, TLS, the last will) and starts
    // connecting. False with a reason when the library refuses a setting.
    bool start(std::string& error);
    bool connected() const { return state_ == State::connected; }
    // Dropped while not connected: everything is published again on
    // connection.
    void publish(const std::string& topic, std::string_view payload, bool retain);
    void subscribe(const std::string& pattern);
    // Publishes last (retained, as the will would say it), disconnects and
    // writes what is queued: for the face's end.
    void stop(const std::string& topic, std::string_view last);

    // How long a connection may take to be answered, and the longest delay
    // between two attempts.
    static constexpr std::chrono::seconds connect_timeout{10};
    static constexpr std::chrono::seconds longest_backoff{30};

private:
    enum class State { idle, connecting, connected, waiting, stopped };
    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_message(mosquitto*, void* self, const mosquitto_message* message);

    void connect();
    void lost(const std::string& why);
    void after(int rc, const char* what);
    void sync_socket();
    void arm_read();
    void arm_write();
    void tick();

    boost::asio::io_context& io_;
    Settings settings_;
    std::string will_topic_;
    Callbacks callbacks_;
    mosquitto* mosq_ = nullptr;
    State state_ = State::idle;
    bool ever_connected_ = false;
    boost::asio::posix::stream_descriptor socket_;
    int fd_ = -1;
    unsigned generation_ = 0;  // of socket_: a wait of an earlier socket is ignored
    bool reading_ = false;
    bool writing_ = false;
    boost::asio::steady_timer misc_;
    boost::asio::steady_timer retry_;
    boost::asio::steady_timer deadline_;
    std::chrono::milliseconds backoff_{500};
};

}  // namespace ptzd::mqtt
