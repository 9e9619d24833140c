// Fuzzes the exports as a host might call them: any order, any 32-bit
// arguments, bound to a pipe, to descriptor 0 made a pipe, to a closed
// descriptor or to a file whose writes fail from a chosen byte on. After
// every call it checks, from the outside, what reached each descriptor.
//
// Input: a sequence of operations, one byte each, followed by the bytes of
// their arguments.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "module/state.hpp"
#include "protocol/catalogue.hpp"
#include "ptz_module.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

enum class Target : std::uint8_t { none, pipe, stdin_pipe, closed, file, count };

struct Descriptors {
    int pipe_read = -1, pipe_write = -1;
    int stdin_read = -1;  // descriptor 0 writes into this pipe
    int closed = -1;
    int file = -1;
    int report = -1;  // our own copy of stderr, for invariant failures
};
Descriptors d;

Bytes drain(int fd) {
    Bytes out;
    std::uint8_t buffer[64];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) out.insert(out.end(), buffer, buffer + n);
    return out;
}

[[noreturn]] void violated(const char* what, long detail) {
    dprintf(d.report, "fuzz invariant violated: %s (%ld)\n", what, detail);
    std::abort();
}
#define CHECK(cond, detail) \
    do {                    \
        if (!(cond)) violated(#cond, static_cast<long>(detail)); \
    } while (0)

// Reads the input front to back; past its end, zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::int32_t word() {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w = (w << 8) | byte();
        return static_cast<std::int32_t>(w);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The speed bands and their codes, written out here rather than taken from
// the module, so a wrong table in the module shows.
struct Band {
    std::uint32_t top;
    std::uint8_t code;
};
constexpr Band speed_bands[] = {{10, 0x80}, {30, 0x89}, {50, 0x92}, {60, 0x9B},
                                {70, 0xA4}, {80, 0xAD}, {90, 0xB6}, {100, 0xBF}};

// The code a speed selects, or 0 when the speed is refused.
std::uint8_t speed_code_for(std::int32_t speed) {
    for (const Band& band : speed_bands) {
        if (static_cast<std::uint32_t>(speed) <= band.top) return band.code;
    }
    return 0;
}

int fd_of(Target t) {
    switch (t) {
        case Target::pipe: return d.pipe_write;
        case Target::stdin_pipe: return 0;
        case Target::closed: return d.closed;
        case Target::file: return d.file;
        default: return -1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    d.report = fcntl(2, F_DUPFD_CLOEXEC, 100);
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
    d.pipe_read = p[0];
    d.pipe_write = p[1];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
    d.stdin_read = p[0];
    dup2(p[1], 0);
    close(p[1]);
    d.closed = fcntl(d.pipe_write, F_DUPFD_CLOEXEC, 900);
    close(d.closed);
    char path[] = "/tmp/dorva-fuzz-XXXXXX";
    d.file = mkstemp(path);
    unlink(path);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The failing file must fail with EFBIG, not kill: libFuzzer installs
    // its own SIGXFSZ handler after initialisation.
    static const bool xfsz_ignored = signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
    CHECK(xfsz_ignored, 0);
    // A fresh instance, as after a load.
    dorva::state = dorva::State{};
    drain(d.pipe_read);
    drain(d.stdin_read);
    ftruncate(d.file, 0);
    lseek(d.file, 0, SEEK_SET);

    Target bound = Target::none;
    std::int32_t address = -1;
    std::uint8_t speed_code = 0x80;  // what the movement frames must carry
    int file_allowance = 0;  // bytes the file takes per call before failing

    Input in(data, size);
    for (int step = 0; step < 256 && !in.empty(); ++step) {
        const std::uint8_t op = in.byte() % 13;
        const off_t file_before = lseek(d.file, 0, SEEK_CUR);
        const rlimit limit{static_cast<rlim_t>(file_before + file_allowance), RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
        bool sends = true;  // the call may put frames on the line
        bool movement = false;
        std::int32_t result = 0, arg = 0;
        bool ok = true;
        switch (op) {
            case 0: {
                const auto choice = static_cast<Target>(in.byte() % static_cast<int>(Target::count));
                const std::int32_t raw = in.word();
                const int fd = choice == Target::none ? (raw < 0 ? raw : -1) : fd_of(choice);
                const std::int32_t a = in.byte() % 2 ? in.word() : static_cast<std::int8_t>(in.byte());
                result = ptz_set_address(fd, a);
                const bool accept = fd >= 0 && a >= 1 && a <= 100;
                CHECK(result == (accept ? 0 : -1), a);
                if (accept) {
                    bound = choice;
                    address = a;
                }
                sends = false;
                break;
            }
            case 1:
                arg = in.word();
                result = ptz_set_speed(arg);
                CHECK(result == (speed_code_for(arg) != 0 ? 0 : -1), arg);
                if (result == 0) speed_code = speed_code_for(arg);
                sends = false;
                break;
            case 2:
                arg = in.word();
                result = ptz_set_move(arg);
                ok = result == (arg == 0x400 ? 0 : 1);
                movement = true;
                break;
            case 3:
                arg = in.word();
                result = ptz_set_control(arg);
                ok = result == (arg == 0 || (arg & 0x3F0) != 0 ? 1 : 0);
                break;
            case 4:
                arg = in.word();
                result = ptz_preset_input(arg);
                ok = result == arg;
                break;
            case 5: ok = (result = ptz_preset_move(in.word())) == 1; break;
            case 6: ok = (result = ptz_menu(in.word())) == 1; break;
            case 7: ok = (result = ptz_autoscan()) == 0; break;
            case 8: {
                ptz_module_info info;
                ptz_get_module_info(&info);
                CHECK(std::strcmp(info.protocol, "DORVA") == 0, 0);
                sends = false;
                break;
            }
            case 9: {
                ptz_module_config config;
                CHECK(ptz_get_module_config(&config) == &config && config.line_speed == 13, 0);
                sends = false;
                break;
            }
            case 10: {
                using Fn = std::int32_t (*)(std::int32_t);
                const Fn unsupported[] = {ptz_tour_move, ptz_wiper, ptz_pump,  ptz_fan,
                                          ptz_heater,    ptz_power, ptz_light, ptz_aux,
                                          ptz_alarm,     ptz_set_bypass};
                const Fn fn = unsupported[in.byte() % 10];
                CHECK(fn(in.word()) == -1, 0);
                sends = false;
                break;
            }
            case 11: {
                static const std::int32_t delays[] = {-1, 0, 1, INT32_MIN, -1000000};
                delay_usec(delays[in.byte() % 5]);
                sends = false;
                break;
            }
            case 12:
                file_allowance = in.byte() % 12;
                sends = false;
                break;
        }
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &unlimited);

        const Bytes on_pipe = drain(d.pipe_read);
        const Bytes on_stdin = drain(d.stdin_read);
        const off_t file_growth = lseek(d.file, 0, SEEK_CUR) - file_before;
        const Bytes& line = bound == Target::stdin_pipe ? on_stdin : on_pipe;

        // Only the bound descriptor ever sees a byte.
        CHECK(bound == Target::pipe || on_pipe.empty(), on_pipe.size());
        CHECK(bound == Target::stdin_pipe || on_stdin.empty(), on_stdin.size());
        CHECK(bound == Target::file || file_growth == 0, file_growth);
        CHECK(sends || (on_pipe.empty() && on_stdin.empty() && file_growth == 0), op);
        CHECK(line.size() <= 9 && file_growth <= 9, line.size());

        const bool movement_or_lens = op == 2 || op == 3;
        if (!sends) continue;
        switch (bound) {
            case Target::none:
                CHECK(movement_or_lens ? result == -1 : ok, result);
                break;
            case Target::pipe:
            case Target::stdin_pipe:
                // Whole frames, from the bound camera, and no failure.
                CHECK(ok, result);
                CHECK(line.size() % 3 == 0, line.size());
                for (std::size_t i = 0; i < line.size(); i += 3) {
                    const auto a = static_cast<std::uint8_t>(address);
                    const std::uint8_t first = line[i];
                    CHECK(first == a || first == std::uint8_t(a + 0x40) || first == std::uint8_t(a + 0x80),
                          first);
                    if (movement && line[i + 1] != dorva::command::function) {
                        CHECK(line[i + 2] == speed_code, line[i + 2]);
                    }
                }
                break;
            case Target::closed:
                // Nothing is written; a call that had frames to send says so.
                CHECK(ok || result == -1, result);
                CHECK(op == 3 || result == -1, result);
                break;
            case Target::file:
                // A cut frame never passes for success.
                CHECK(file_growth % 3 == 0 || result == -1, file_growth);
                CHECK(ok || result == -1, result);
                break;
            default: break;
        }
    }
    return 0;
}
