/*
 * ptz_host.c - a short host of a PTZ camera protocol module.
 *
 * Opens the serial port, loads the module, prints its description, sets
 * the line up from the module's configuration record, binds the camera,
 * moves it up for half a second and stops it.
 *
 *   usage: ptz_host PORT [ADDRESS [MODULE]]
 *
 * Built against an installed libdorva-dev:
 *
 *   cc $(pkg-config --cflags dorva) \
 *      -DDORVA_MODULE="\"$(pkg-config --variable=moduledir dorva)/libdorva.so\"" \
 *      ptz_host.c -o ptz_host
 *
 * or with CMake, by the CMakeLists.txt beside this file.
 */
#define _DEFAULT_SOURCE /* cfmakeraw */

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <ptz_module.h>

#ifndef DORVA_MODULE
#define DORVA_MODULE "libdorva.so" /* the dynamic loader's search path */
#endif

/* Every export by name, with the type the header declares. */
struct module {
    void (*get_module_info)(ptz_module_info *);
    ptz_module_config *(*get_module_config)(ptz_module_config *);
    int32_t (*set_address)(int32_t, int32_t);
    int32_t (*set_speed)(int32_t);
    int32_t (*set_move)(int32_t);
    void (*delay_usec)(int32_t);
};

static int load(const char *path, struct module *m) {
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) {
        fprintf(stderr, "cannot load module: %s\n", dlerror());
        return -1;
    }
    /* POSIX lets a dlsym() result be converted to a function pointer. */
    *(void **)&m->get_module_info = dlsym(handle, "ptz_get_module_info");
    *(void **)&m->get_module_config = dlsym(handle, "ptz_get_module_config");
    *(void **)&m->set_address = dlsym(handle, "ptz_set_address");
    *(void **)&m->set_speed = dlsym(handle, "ptz_set_speed");
    *(void **)&m->set_move = dlsym(handle, "ptz_set_move");
    *(void **)&m->delay_usec = dlsym(handle, "delay_usec");
    if (!m->get_module_info || !m->get_module_config || !m->set_address || !m->set_speed ||
        !m->set_move || !m->delay_usec) {
        fprintf(stderr, "%s is not a PTZ module\n", path);
        return -1;
    }
    return 0;
}

/* Raw line at the module's speed and character size. */
static int set_line(int fd, const ptz_module_config *config) {
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) return -1;
    cfmakeraw(&tio);
    tio.c_cflag &= ~(tcflag_t)CSIZE;
    tio.c_cflag |= (tcflag_t)config->character_size | CLOCAL | CREAD;
    if (cfsetispeed(&tio, (speed_t)config->line_speed) != 0 ||
        cfsetospeed(&tio, (speed_t)config->line_speed) != 0)
        return -1;
    return tcsetattr(fd, TCSANOW, &tio);
}

int main(int argc, char **argv) {
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: %s PORT [ADDRESS [MODULE]]\n", argv[0]);
        return 2;
    }
    const char *port = argv[1];
    const int address = argc > 2 ? atoi(argv[2]) : 1;
    const char *path = argc > 3 ? argv[3] : DORVA_MODULE;

    const int fd = open(port, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        perror(port);
        return 1;
    }
    struct module m;
    if (load(path, &m) != 0) return 1;

    ptz_module_info info;
    m.get_module_info(&info);
    printf("module: %s %s, protocol %s\n", info.name, info.version, info.protocol);

    ptz_module_config config;
    if (set_line(fd, m.get_module_config(&config)) != 0) {
        perror(port);
        return 1;
    }
    if (m.set_address(fd, address) != 0) {
        fprintf(stderr, "camera address %d refused\n", address);
        return 1;
    }
    printf("bound: camera %d on %s\n", address, port);

    int status = 0;
    if (m.set_speed(50) != 0 || m.set_move(PTZ_MOVE_UP) != 1) {
        status = 1;
    } else {
        printf("moving up\n");
        m.delay_usec(500000);
    }
    /* Stop whatever happened before: a camera is never left moving. */
    if (m.set_move(PTZ_MOVE_STOP) != 1) status = 1;
    puts(status == 0 ? "stopped" : "failed (see above)");
    close(fd);
    return status;
}
