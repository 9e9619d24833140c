/* The interface header as a C99 host includes it. */
#include <stddef.h>

#include "ptz_module.h"

typedef char info_layout_ok[(offsetof(ptz_module_info, version) == 50 &&
                             offsetof(ptz_module_info, protocol) == 60 &&
                             sizeof(ptz_module_info) >= 66) ? 1 : -1];
typedef char config_layout_ok[(sizeof(ptz_module_config) == 72 &&
                               offsetof(ptz_module_config, host_words) == 8) ? 1 : -1];

int main(void) {
    /* Every export has the type a host casts its dlsym() result to. */
    int32_t (*move)(int32_t) = ptz_set_move;
    ptz_module_config *(*config)(ptz_module_config *) = ptz_get_module_config;
    void (*delay)(int32_t) = delay_usec;
    (void)move;
    (void)config;
    (void)delay;
    return 0;
}
