/*
 * ptz_module.h - the host's interface to a PTZ camera protocol module.
 *
 * A host loads the module with dlopen(), looks each function up by name
 * with dlsym(), hands it an open serial port and a camera address with
 * ptz_set_address(), and then calls one function per user action. Every
 * action becomes one to three command frames of three bytes, written to
 * the port one byte per write(). The module never reads from the port.
 *
 * Error contract, the same for every function that sends frames:
 *   -1  refused (module not bound, argument out of range), unsupported,
 *       or a write() of one of its frames failed. A failed write has
 *       printed "write: <reason>" on standard error and left errno as the
 *       write set it. The remaining frames of the call were still sent.
 *   otherwise the function's ordinary result, given per function below.
 *
 * Before the first accepted ptz_set_address() nothing is written anywhere:
 * ptz_set_move() and ptz_set_control() answer -1, the preset, menu and auto
 * scan functions answer their ordinary results.
 *
 * The module keeps one binding (descriptor, camera address), a speed code
 * and the menu mode per loaded instance, with no locking: call one function
 * of a loaded module at a time. It never opens, configures or closes the
 * descriptor; keep it open while you call the module.
 */
#ifndef PTZ_MODULE_H
#define PTZ_MODULE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(DORVA_BUILDING_MODULE)
#define PTZ_API __attribute__((visibility("default")))
#else
#define PTZ_API
#endif

/* Mask bits of ptz_set_move(). Of each opposed pair the first named here
 * wins when both are set: up over down, left over right. PTZ_MOVE_STOP and
 * PTZ_MOVE_AUTOSCAN act only as the whole mask; a mask of 0 stops too. */
#define PTZ_MOVE_LEFT     0x0001
#define PTZ_MOVE_RIGHT    0x0002
#define PTZ_MOVE_UP       0x0004
#define PTZ_MOVE_DOWN     0x0008
#define PTZ_MOVE_AUTOSCAN 0x0400
#define PTZ_MOVE_STOP     0x0800

/* Mask bits of ptz_set_control(), three opposed pairs; a mask of 0 stops
 * them all. Zoom in wins over zoom out, focus near over focus far, iris
 * open over iris close. */
#define PTZ_ZOOM_IN       0x0010
#define PTZ_ZOOM_OUT      0x0020
#define PTZ_FOCUS_NEAR    0x0040
#define PTZ_FOCUS_FAR     0x0080
#define PTZ_IRIS_CLOSE    0x0100
#define PTZ_IRIS_OPEN     0x0200

/* Width of the protocol field of ptz_module_info: the module writes
 * "DORVA" and its zero byte (6 bytes) there and nothing behind them. */
#define PTZ_PROTOCOL_FIELD_SIZE 16

/* Description record, filled by ptz_get_module_info(). Each field receives
 * a zero-terminated ASCII text; the bytes behind the zero are left as the
 * host put them. name at offset 0, version at 50, protocol at 60. */
typedef struct ptz_module_info {
    char name[50];                          /* "P/T/Z Module" */
    char version[10];                       /* "1.00" */
    char protocol[PTZ_PROTOCOL_FIELD_SIZE]; /* "DORVA" */
} ptz_module_info;

/* Configuration record, filled by ptz_get_module_config(): eighteen 32-bit
 * words in the machine's byte order, every one of them written. */
typedef struct ptz_module_config {
    int32_t line_speed;     /* word 0: termios speed code, B9600 (13) */
    int32_t character_size; /* word 1: termios character size, CS8 (48) */
    int32_t host_words[16]; /* words 2 to 17: 0,4,0,1,1,0,1,0,0,0,0,0,0,0,0,1 */
} ptz_module_config;

/* Fills *info with name, version and protocol. A null info writes nothing. */
PTZ_API void ptz_get_module_info(ptz_module_info *info);

/* Fills all 18 words of *config and returns config (null writes nothing and
 * returns null). Speed and character size: 9600 baud, 8 data bits. */
PTZ_API ptz_module_config *ptz_get_module_config(ptz_module_config *config);

/* Binds the module to descriptor fd and camera address 1 to 100.
 * 0 accepted; -1 refused (fd < 0, address outside 1..100): the previous
 * binding stays. Sends nothing, and neither checks nor closes fd. */
PTZ_API int32_t ptz_set_address(int32_t fd, int32_t address);

/* Chooses the speed, 0 to 100, for the movement frames that follow.
 * 0 stored; -1 above 100 (negative values included), speed unchanged.
 * Sends nothing. */
PTZ_API int32_t ptz_set_speed(int32_t speed);

/* Moves or stops: bits 0x4 up, 0x8 down, 0x1 left, 0x2 right (the first of
 * each pair wins); 0 or 0x800 stops; 0x400 alone starts auto scan.
 * One frame. 1 sent (0 for 0x400 alone); -1 not bound or write failed. */
PTZ_API int32_t ptz_set_move(int32_t mask);

/* Drives the lens pairs: 0x10 zoom in / 0x20 zoom out, 0x40 focus near /
 * 0x80 focus far, 0x200 iris open / 0x100 iris close; 0 stops them.
 * Up to three frames. 1 at least one frame sent; 0 no pair bit in a
 * non-zero mask; -1 not bound or a write failed. */
PTZ_API int32_t ptz_set_control(int32_t mask);

/* Stores the current view as preset (low 8 bits travel). Two frames.
 * Returns preset unchanged; -1 when a write failed. */
PTZ_API int32_t ptz_preset_input(int32_t preset);

/* Recalls preset (low 8 bits travel). One frame. 1; -1 write failed. */
PTZ_API int32_t ptz_preset_move(int32_t preset);

/* Switches the camera menu on (non-zero) or off (0); while it is on,
 * ptz_set_move() with 0x9/0xB and 0xA sends the menu keys instead.
 * One frame. 1; -1 write failed (the mode is switched all the same). */
PTZ_API int32_t ptz_menu(int32_t on);

/* Starts auto scan. One frame. 0; -1 write failed. */
PTZ_API int32_t ptz_autoscan(void);

/* Not supported by this protocol: each returns -1 at once and does
 * nothing. The argument is ignored. */
PTZ_API int32_t ptz_tour_move(int32_t arg);
PTZ_API int32_t ptz_wiper(int32_t arg);
PTZ_API int32_t ptz_pump(int32_t arg);
PTZ_API int32_t ptz_fan(int32_t arg);
PTZ_API int32_t ptz_heater(int32_t arg);
PTZ_API int32_t ptz_power(int32_t arg);
PTZ_API int32_t ptz_light(int32_t arg);
PTZ_API int32_t ptz_aux(int32_t arg);
PTZ_API int32_t ptz_alarm(int32_t arg);
PTZ_API int32_t ptz_set_bypass(int32_t arg);

/* Sleeps usec microseconds (negative: returns at once). A sleep cut short
 * by a signal prints "nanosleep: <reason>" and is not resumed. */
PTZ_API void delay_usec(int32_t usec);

#ifdef __cplusplus
}
#endif

#endif /* PTZ_MODULE_H */
