/* The floor that make bench-service sets ptzd beside: one thread, one
 * epoll loop, that answers HTTP on 127.0.0.1:PORT and writes a 3-byte frame
 * to the pty LINE for each request, paced at 9600 baud (3.125 ms a frame),
 * a stop ahead of every frame that waits. A request is answered once its
 * frames are written. No parsing of bodies, no users, no state: what one
 * thread can do at best, for ptzd's figures to be read against.
 *
 *   epoll_floor PORT LINE [LINE2 NAME2]
 *
 * POST /api/stop: a stop for each of cameras 1-8; .../cameras/N/stop: N's
 * stop; any other path naming a camera: a move of N; else no frame. With
 * LINE2, the camera NAME2:N is N on LINE2, which has a queue and a pace of
 * its own; NAME:N of any other name is N on LINE. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

enum { most_fds = 4096, buffer_size = 8192, queue_size = 8192 };
static const long frame_ns = 3125000; /* 3 bytes of 10 bits at 9600 baud */

struct frame {
    unsigned char bytes[3];
    int fd;   /* the connection to answer once this, its last, is written; -1: none */
};
struct line {
    int fd;
    struct frame queue[queue_size];
    unsigned head, tail; /* queue[head % size] .. queue[(tail - 1) % size] */
    long long free_at;   /* when the line has sent the last frame written */
};
static struct line lines[2];
static const char *second_name = ""; /* NAME2 */

struct connection {
    char in[buffer_size];
    size_t length;
};
static struct connection *connections[most_fds];

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void push(struct line *l, int camera, int stop, int fd) {
    if (l->tail - l->head >= queue_size) return;
    struct frame f = {{(unsigned char)camera, stop ? 0x00 : 0x01, stop ? 0xFF : 0x92}, fd};
    if (stop) l->queue[--l->head % queue_size] = f; /* ahead of every frame that waits */
    else l->queue[l->tail++ % queue_size] = f;
}

static void answer(int fd) {
    static const char ok[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    if (fd >= 0 && connections[fd]) (void)send(fd, ok, sizeof ok - 1, MSG_NOSIGNAL);
}

static void drop(int epoll, int fd) {
    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, NULL);
    free(connections[fd]);
    connections[fd] = NULL;
    close(fd);
}

/* One whole request in c: its frames queued (or its answer now). */
static void serve(int fd, const char *head_text) {
    int camera = 0;
    const char *cameras = strstr(head_text, "/cameras/");
    if (strncmp(head_text, "POST /api/stop ", 15) == 0) {
        for (int n = 8; n >= 1; --n) push(&lines[0], n, 1, n == 8 ? fd : -1); /* pushed to the front: 1 goes first */
        return;
    }
    struct line *l = &lines[0];
    const char *id = cameras ? cameras + 9 : NULL;
    if (id) {
        const char *colon = strchr(id, ':');
        const char *slash = strchr(id, '/');
        if (colon && (!slash || colon < slash)) {
            if (lines[1].fd >= 0 && (size_t)(colon - id) == strlen(second_name) &&
                strncmp(id, second_name, strlen(second_name)) == 0)
                l = &lines[1];
            id = colon + 1;
        }
        camera = atoi(id);
    }
    if (camera < 1 || camera > 255) return answer(fd);
    const char *rest = strchr(id, '/');
    push(l, camera, rest && strncmp(rest, "/stop ", 6) == 0, fd);
}

static void readable(int epoll, int fd) {
    struct connection *c = connections[fd];
    const ssize_t n = recv(fd, c->in + c->length, buffer_size - 1 - c->length, 0);
    if (n <= 0) return drop(epoll, fd);
    c->length += (size_t)n;
    c->in[c->length] = '\0';
    for (;;) {
        char *end = strstr(c->in, "\r\n\r\n");
        if (!end) break;
        size_t body = 0;
        for (char *at = c->in; at < end; ++at)
            if (strncasecmp(at, "\r\ncontent-length:", 17) == 0) body = strtoul(at + 17, NULL, 10);
        const size_t whole = (size_t)(end + 4 - c->in) + body;
        if (whole > buffer_size - 1) return drop(epoll, fd);
        if (c->length < whole) break;
        *end = '\0';
        serve(fd, c->in);
        memmove(c->in, c->in + whole, c->length - whole + 1);
        c->length -= whole;
    }
    if (c->length >= buffer_size - 1) drop(epoll, fd);
}

int main(int argc, char **argv) {
    if (argc != 3 && argc != 5) {
        fprintf(stderr, "usage: epoll_floor PORT LINE [LINE2 NAME2]\n");
        return 2;
    }
    lines[0].fd = open(argv[2], O_WRONLY | O_NOCTTY | O_CLOEXEC);
    lines[1].fd = argc == 5 ? open(argv[3], O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1;
    if (argc == 5) second_name = argv[4];
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(argv[1]));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (lines[0].fd < 0 || (argc == 5 && lines[1].fd < 0) || bind(listener, (struct sockaddr *)&a, sizeof a) != 0 || listen(listener, 1024) != 0) {
        perror("epoll_floor");
        return 1;
    }
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event e = {.events = EPOLLIN, .data.fd = listener};
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &e);
    e.data.fd = timer;
    epoll_ctl(epoll, EPOLL_CTL_ADD, timer, &e);
    for (;;) {
        struct epoll_event events[64];
        const int n = epoll_wait(epoll, events, 64, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                const int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
                if (client < 0) continue;
                if (client >= most_fds) {
                    close(client);
                    continue;
                }
                setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                connections[client] = calloc(1, sizeof(struct connection));
                struct epoll_event ce = {.events = EPOLLIN, .data.fd = client};
                epoll_ctl(epoll, EPOLL_CTL_ADD, client, &ce);
            } else if (fd == timer) {
                unsigned long long expired;
                (void)read(timer, &expired, sizeof expired);
            } else {
                readable(epoll, fd);
            }
        }
        /* Each line: the next frame once the last has gone out. */
        const long long now = now_ns();
        long long wake = 0; /* the soonest a line that has frames waiting is free */
        for (int k = 0; k < 2; ++k) {
            struct line *l = &lines[k];
            if (l->head != l->tail && l->free_at <= now) {
                const struct frame f = l->queue[l->head++ % queue_size];
                (void)write(l->fd, f.bytes, 3);
                l->free_at = now + frame_ns;
                answer(f.fd);
            }
            if (l->head != l->tail && (wake == 0 || l->free_at < wake)) wake = l->free_at;
        }
        if (wake != 0) {
            struct itimerspec at = {{0, 0}, {(time_t)(wake / 1000000000LL), (long)(wake % 1000000000LL)}};
            timerfd_settime(timer, TFD_TIMER_ABSTIME, &at, NULL);
        }
    }
}
