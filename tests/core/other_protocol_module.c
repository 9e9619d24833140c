/* A module of another protocol family: the host's module interface in
 * full, with a description record naming "OTHER". Every command writes one
 * byte, so a host that drove it anyway would be seen on the line. */
#include <unistd.h>

#include "ptz_module.h"

static int line = -1;

static int32_t sent(void) {
    const unsigned char byte = 0xEE;
    return line >= 0 && write(line, &byte, 1) == 1 ? 0 : -1;
}

void ptz_get_module_info(ptz_module_info *info) {
    static const ptz_module_info record = {"P/T/Z Module", "1.00", "OTHER"};
    if (info != 0) *info = record;
}

ptz_module_config *ptz_get_module_config(ptz_module_config *config) {
    static const ptz_module_config record = {13, 48, {0, 4, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    if (config != 0) *config = record;
    return config;
}

int32_t ptz_set_address(int32_t fd, int32_t address) {
    (void)address;
    line = fd;
    return 0;
}

int32_t ptz_set_speed(int32_t speed) { (void)speed; return sent(); }
int32_t ptz_set_move(int32_t mask) { (void)mask; return sent(); }
int32_t ptz_set_control(int32_t mask) { (void)mask; return sent(); }
int32_t ptz_preset_input(int32_t preset) { (void)preset; return sent(); }
int32_t ptz_preset_move(int32_t preset) { (void)preset; return sent(); }
int32_t ptz_menu(int32_t on) { (void)on; return sent(); }
int32_t ptz_autoscan(void) { return sent(); }
int32_t ptz_tour_move(int32_t arg) { (void)arg; return sent(); }
int32_t ptz_wiper(int32_t arg) { (void)arg; return sent(); }
int32_t ptz_pump(int32_t arg) { (void)arg; return sent(); }
int32_t ptz_fan(int32_t arg) { (void)arg; return sent(); }
int32_t ptz_heater(int32_t arg) { (void)arg; return sent(); }
int32_t ptz_power(int32_t arg) { (void)arg; return sent(); }
int32_t ptz_light(int32_t arg) { (void)arg; return sent(); }
int32_t ptz_aux(int32_t arg) { (void)arg; return sent(); }
int32_t ptz_alarm(int32_t arg) { (void)arg; return sent(); }
int32_t ptz_set_bypass(int32_t arg) { (void)arg; return sent(); }
void delay_usec(int32_t usec) { (void)usec; }
