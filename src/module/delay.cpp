#include <cstdint>
#include <cstdio>
#include <ctime>

#include "ptz_module.h"

// One nanosleep, never resumed: a signal ends the wait early, which the
// host sees only as the "nanosleep" message.
extern "C" void delay_usec(std::int32_t usec) {
    if (usec < 0) {
        return;
    }
    constexpr std::int32_t usec_per_sec = 1000000;
    constexpr long nsec_per_usec = 1000;
    const timespec request{static_cast<time_t>(usec / usec_per_sec),
                           static_cast<long>(usec % usec_per_sec) * nsec_per_usec};
    timespec left{};
    if (nanosleep(&request, &left) < 0) {
        std::perror("nanosleep");
    }
}
