/* The floor of an event-loop relay on this machine: one thread, one epoll set, raw bytes
 * between each TCP client and a pty of its own, nothing else (no Telnet, no gathering, no
 * records). It shows what the relay's design could reach at best, against ser2net and
 * QuorinSvc in the same harness:
 *   bench/peer/run.sh --telnet raw 'cmd:bench/peer/epoll_relay'
 * Serves the ptys in $BENCH_TTYS on $BENCH_PORT (loopback), one client per pty. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#define MAXPORTS 4096
#define BUF 65536

struct end {
    int fd;
    struct end *peer;
    char *pending;          /* bytes read from the peer that this end has not taken yet */
    size_t off, len;
};

struct link {
    struct end sock, tty;
    int port;
};

static const char *ttys[MAXPORTS];
static int nttys, busy[MAXPORTS], ep;
static char buf[BUF];

/* An end is read unless its peer still holds bytes of it, and waits to write while it
 * holds some of its own. */
static void watch(struct end *e, int op)
{
    struct epoll_event x = { .events = (e->peer->len ? 0 : EPOLLIN) | (e->len ? EPOLLOUT : 0),
                             .data.ptr = e };
    epoll_ctl(ep, op, e->fd, &x);
}

static void drop(struct link *l)
{
    close(l->sock.fd);
    close(l->tty.fd);
    busy[l->port] = 0;
    free(l->sock.pending);
    free(l->tty.pending);
    free(l);
}

/* Writes what e holds for its fd; 0 when all went, 1 when some is left, -1 on error. */
static int flush(struct end *e)
{
    while (e->off < e->len) {
        ssize_t w = write(e->fd, e->pending + e->off, e->len - e->off);
        if (w < 0) return errno == EAGAIN ? 1 : -1;
        e->off += (size_t)w;
    }
    e->off = e->len = 0;
    return 0;
}

/* Input on `from`: straight to its peer; what does not fit waits there and `from` stops
 * being read until it has gone. */
static int pump(struct end *from)
{
    struct end *to = from->peer;
    ssize_t n = read(from->fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EIO)) return -1;
    if (n < 0) return errno == EIO ? -1 : 0;
    ssize_t w = write(to->fd, buf, (size_t)n);
    if (w < 0 && errno != EAGAIN) return -1;
    if (w < 0) w = 0;
    if (w < n) {
        if (!to->pending) to->pending = malloc(BUF);
        memcpy(to->pending, buf + w, (size_t)(n - w));
        to->off = 0;
        to->len = (size_t)(n - w);
        watch(from, EPOLL_CTL_MOD);
        watch(to, EPOLL_CTL_MOD);
    }
    return 0;
}

static void accept_one(int lfd)
{
    int s = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC), one = 1, p;
    if (s < 0) return;
    for (p = 0; p < nttys && busy[p]; p++) {
    }
    int t = p < nttys ? open(ttys[p], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (t < 0) {
        close(s);
        return;
    }
    struct termios tio;
    if (tcgetattr(t, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(t, TCSANOW, &tio);
    }
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct link *l = calloc(1, sizeof *l);
    l->port = p;
    busy[p] = 1;
    l->sock = (struct end){ .fd = s, .peer = &l->tty };
    l->tty = (struct end){ .fd = t, .peer = &l->sock };
    watch(&l->sock, EPOLL_CTL_ADD);
    watch(&l->tty, EPOLL_CTL_ADD);
}

int main(void)
{
    const char *port = getenv("BENCH_PORT");
    char *list = getenv("BENCH_TTYS") ? strdup(getenv("BENCH_TTYS")) : NULL;
    if (!port || !list) {
        fprintf(stderr, "set BENCH_PORT and BENCH_TTYS\n");
        return 2;
    }
    for (char *t = strtok(list, " "); t && nttys < MAXPORTS; t = strtok(NULL, " ")) ttys[nttys++] = t;
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), one = 1;
    struct sockaddr_in sa = { .sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(port)) };
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(lfd, (struct sockaddr *)&sa, sizeof sa) || listen(lfd, 4096)) {
        perror("listen");
        return 1;
    }
    ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event x = { .events = EPOLLIN, .data.ptr = NULL };
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &x);
    struct epoll_event evs[256];
    for (;;) {
        int n = epoll_wait(ep, evs, 256, -1);
        for (int i = 0; i < n; i++) {
            struct end *e = evs[i].data.ptr;
            if (!e) {
                accept_one(lfd);
                continue;
            }
            /* The link of an end: the socket end is its first member, the tty end follows. */
            struct link *owner = (struct link *)(e < e->peer ? e : e->peer);
            int rc = 0;
            if (evs[i].events & EPOLLOUT) {
                rc = flush(e);
                if (rc == 0) {
                    watch(e, EPOLL_CTL_MOD);
                    watch(e->peer, EPOLL_CTL_MOD);
                }
            }
            if (rc >= 0 && (evs[i].events & ~EPOLLOUT) && !e->peer->len) rc = pump(e);
            if (rc < 0) {
                drop(owner);
                /* the other end's events of this round may name freed memory: take a new round */
                break;
            }
        }
    }
}
