/* houseclient: many Telnet clients at once in one thread (epoll), for the
 * memory-per-connection figure and the full house. Loopback use only.
 *
 * usage: houseclient [options] hold|relay
 *   -p PORT    TCP port (6000)
 *   -s STRIDE  connection i goes to PORT + i*STRIDE (0: all to PORT)
 *   -c N       connections (8)
 *   -Q PREFIX  connection i first asks for pool PREFIX<i/SIZE+1> (COM-PORT-OPTION pool request)
 *   -S SIZE    ports per pool for -Q (256)
 *   -a A       connections being set up at once, at most (64)
 *   -l LEN     relay: bytes per round trip (16)
 *   -d SEC     relay: seconds of relaying; hold: longest hold (10)
 *   -T SEC     limit of the opening phase (120)
 *   -w         after opening, wait for a line (or EOF) on stdin before going on
 *
 * Every client refuses every offered Telnet option, sends its pool request at
 * once when asked to, then a 1-byte probe until its echo comes back: the port is
 * open. It prints {"phase":"open",...} once every client is open or has failed.
 * hold: keeps the connections until stdin gives a line or EOF (or -d passes).
 * relay: every client does round trips of LEN bytes (echo checked) for -d
 * seconds, all at once. Last line: the JSON result. Exit 1 when any client
 * failed, was refused or saw wrong data.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "telnet_peer.h"

#define PROBE 'U'
#define GREET_WAIT 1.0      /* seconds to wait for the server's Telnet offer */
#define MAXLEN 4096

enum { C_IDLE, C_CONNECTING, C_GREETING, C_PROBING, C_OPEN, C_BUSY, C_DONE, C_FAILED };

struct cl {
    int fd, state;
    double t0, greet_until;
    size_t got;                     /* relay: bytes of the current echo received */
    long long stray;
    struct tnstate t;
};

static int port = 6000, stride, N = 8, A = 64, S = 256, L = 16, wait_stdin;
static double dur = 10, open_limit = 120;
static const char *prefix;
static struct cl *cls;
static int ep;
static uint8_t msg[MAXLEN];
static long long refused, failed, bad, stray_total;
static char why[160];

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static double *rtts, relay_end;
static size_t nrtt, caprtt;
static long long round_trips;

static void fail(struct cl *c, int by_server)
{
    if (c->state == C_FAILED || c->state == C_DONE) return;
    if (by_server) refused++; else failed++;
    if (!why[0]) snprintf(why, sizeof why, "client %ld: %s in state %d (errno %d)",
                          (long)(c - cls), by_server ? "closed by the server" : "error",
                          c->state, errno);
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    c->state = C_FAILED;
}

static int send_all(struct cl *c, const uint8_t *p, size_t n)
{
    /* Small writes into an empty socket buffer: a short write is a failure here. */
    while (n) {
        ssize_t w = write(c->fd, p, n);
        if (w > 0) { p += w; n -= (size_t)w; continue; }
        if (w < 0 && errno == EINTR) continue;
        return -1;
    }
    return 0;
}

static int flush_ans(struct cl *c)
{
    int r = c->t.nans ? send_all(c, c->t.ans, c->t.nans) : 0;
    c->t.nans = 0;
    return r;
}

static void on_connected(struct cl *c, int i);

static void start(struct cl *c, int i)
{
    struct sockaddr_in sa = { .sin_family = AF_INET, .sin_port = htons(port + i * stride) };
    struct epoll_event ev = { .events = EPOLLIN | EPOLLOUT | EPOLLRDHUP, .data.u32 = (uint32_t)i };
    int r;
    memset(c, 0, sizeof *c);
    tn_init(&c->t);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    c->state = C_CONNECTING;
    if (c->fd < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev)) { fail(c, 0); return; }
    r = connect(c->fd, (struct sockaddr *)&sa, sizeof sa);
    if (r == 0)
        on_connected(c, i);     /* loopback: the pool request goes out at once */
    else if (errno != EINPROGRESS)
        fail(c, 0);
}

static void send_probe(struct cl *c)
{
    uint8_t p = PROBE;
    c->state = flush_ans(c) || send_all(c, &p, 1) ? C_FAILED : C_PROBING;
    if (c->state == C_FAILED) { c->state = C_PROBING; fail(c, 0); }
}

static void send_msg(struct cl *c)
{
    c->t0 = now();
    c->got = 0;
    c->state = C_BUSY;
    if (flush_ans(c) || send_all(c, msg, (size_t)L)) fail(c, 0);
}


static void on_connected(struct cl *c, int i)
{
    int one = 1, err = 0;
    socklen_t len = sizeof err;
    struct epoll_event ev = { .events = EPOLLIN | EPOLLRDHUP, .data.u32 = (uint32_t)i };
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) || err) { errno = err; fail(c, 0); return; }
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
    c->state = C_GREETING;
    c->greet_until = now() + GREET_WAIT;
    if (prefix) {
        char name[64];
        uint8_t req[48];
        snprintf(name, sizeof name, "%s%d", prefix, i / S + 1);
        if (send_all(c, req, tn_pool_request(name, req))) fail(c, 0);
    }
}

static void on_data(struct cl *c, const uint8_t *d, size_t n)
{
    if (c->state == C_PROBING) {
        for (size_t k = 0; k < n; k++)
            if (d[k] == PROBE) { c->state = C_OPEN; c->stray += (long long)(n - k - 1); return; }
            else c->stray++;
        return;
    }
    if (c->state == C_BUSY) {
        for (size_t k = 0; k < n; k++, c->got++)
            if (c->got >= (size_t)L || d[k] != msg[c->got]) bad++;
        if (c->got >= (size_t)L) {
            double us = (now() - c->t0) * 1e6;
            if (nrtt == caprtt) {
                caprtt = caprtt ? caprtt * 2 : 65536;
                rtts = realloc(rtts, caprtt * sizeof *rtts);
                if (!rtts) exit(1);
            }
            rtts[nrtt++] = us;
            round_trips++;
            c->state = C_OPEN;
            if (now() < relay_end) send_msg(c);
        }
        return;
    }
    c->stray += (long long)n;
}

static void on_readable(struct cl *c)
{
    uint8_t raw[65536], out[65536];
    for (;;) {
        ssize_t r = read(c->fd, raw, sizeof raw);
        if (r == 0) { fail(c, 1); return; }
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) fail(c, c->state != C_CONNECTING);
            return;
        }
        size_t d = tn_parse(&c->t, TN_ANSWER, raw, (size_t)r, out);
        if (flush_ans(c)) { fail(c, 0); return; }
        if (d) on_data(c, out, d);
        if (c->state == C_FAILED) return;
        if (c->state == C_GREETING && (prefix ? c->t.pool_answer >= 0 : c->t.saw_cmd)) {
            if (prefix && c->t.pool_answer != 1) {
                if (!why[0]) snprintf(why, sizeof why, "client %ld: pool answer %d",
                                      (long)(c - cls), c->t.pool_answer);
                fail(c, 1);
                return;
            }
            send_probe(c);
        }
    }
}

/* One round of events; returns the number handled. */
static int pump(int timeout_ms)
{
    struct epoll_event evs[256];
    int n = epoll_wait(ep, evs, 256, timeout_ms);
    for (int k = 0; k < n; k++) {
        int i = (int)evs[k].data.u32;
        struct cl *c = &cls[i];
        if (c->fd < 0) continue;
        if (c->state == C_CONNECTING) {
            on_connected(c, i);
            if (c->state == C_FAILED) continue;
        }
        if (evs[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) on_readable(c);
    }
    return n < 0 ? 0 : n;
}

static int count(int state)
{
    int k = 0;
    for (int i = 0; i < N; i++) k += cls[i].state == state;
    return k;
}

static void open_all(void)
{
    double end = now() + open_limit;
    int next = 0, busy = 0;
    while (now() < end) {
        busy = 0;
        for (int i = 0; i < next; i++) {
            struct cl *c = &cls[i];
            if (c->state == C_GREETING && now() > c->greet_until) send_probe(c);
            busy += c->state == C_CONNECTING || c->state == C_GREETING || c->state == C_PROBING;
        }
        while (next < N && busy < A) { start(&cls[next], next); next++; busy++; }
        if (next == N && !busy) return;
        pump(20);
    }
    for (int i = 0; i < N; i++)
        if (cls[i].state != C_OPEN) { errno = ETIMEDOUT; fail(&cls[i], 0); }
}

static double cpu_now_ms(void)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

static int cmp_d(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static void wait_line(double seconds)
{
    struct pollfd pf = { 0, POLLIN, 0 };
    char buf[64];
    double end = now() + seconds;
    while (now() < end) {
        /* keep the connections served (a closing server shows up as a refusal) */
        pump(0);
        if (poll(&pf, 1, 100) > 0) {
            if (read(0, buf, sizeof buf) >= 0) return;
        }
    }
}

int main(int argc, char **argv)
{
    int opt;
    const char *mode;
    double t_open, t0, t1, cpu0;

    while ((opt = getopt(argc, argv, "p:s:c:Q:S:a:l:d:T:w")) != -1) {
        switch (opt) {
        case 'p': port = atoi(optarg); break;
        case 's': stride = atoi(optarg); break;
        case 'c': N = atoi(optarg); break;
        case 'Q': prefix = optarg; break;
        case 'S': S = atoi(optarg); break;
        case 'a': A = atoi(optarg); break;
        case 'l': L = atoi(optarg); break;
        case 'd': dur = atof(optarg); break;
        case 'T': open_limit = atof(optarg); break;
        case 'w': wait_stdin = 1; break;
        default: return 2;
        }
    }
    if (optind >= argc || N < 1 || A < 1 || S < 1 || L < 1 || L > MAXLEN) {
        fprintf(stderr, "usage: %s [options] hold|relay\n", argv[0]);
        return 2;
    }
    mode = argv[optind];
    if (strcmp(mode, "hold") && strcmp(mode, "relay")) return 2;
    signal(SIGPIPE, SIG_IGN);
    alarm((unsigned)(open_limit + 2 * dur + 120));     /* backstop */
    for (int i = 0; i < L; i++) msg[i] = (uint8_t)(i * 7 % 255);   /* no 0xFF, no probe mix-up */
    cls = calloc((size_t)N, sizeof *cls);
    ep = epoll_create1(0);
    if (!cls || ep < 0) return 1;

    t0 = now();
    open_all();
    t_open = now() - t0;
    for (int i = 0; i < N; i++) stray_total += cls[i].stray;
    printf("{\"phase\":\"open\",\"conns\":%d,\"open\":%d,\"refused\":%lld,\"failed\":%lld,"
           "\"open_seconds\":%.2f}\n", N, count(C_OPEN), refused, failed, t_open);
    fflush(stdout);
    if (wait_stdin || !strcmp(mode, "hold")) wait_line(!strcmp(mode, "hold") ? dur : 600);

    t1 = t0 = now();
    cpu0 = cpu_now_ms();
    if (!strcmp(mode, "relay")) {
        double drain;
        relay_end = t0 + dur;
        for (int i = 0; i < N; i++) if (cls[i].state == C_OPEN) send_msg(&cls[i]);
        while (now() < relay_end && count(C_BUSY)) pump(20);
        drain = now() + 5;      /* the answers still on their way */
        while (count(C_BUSY) && now() < drain) pump(20);
        t1 = now();
        for (int i = 0; i < N; i++)
            if (cls[i].state == C_BUSY) { errno = ETIMEDOUT; fail(&cls[i], 0); }
    }
    for (int i = 0; i < N; i++)
        if (cls[i].fd >= 0) { close(cls[i].fd); cls[i].state = C_DONE; }
    printf("{\"phase\":\"end\",\"mode\":\"%s\",\"conns\":%d,\"refused\":%lld,\"failed\":%lld,"
           "\"bad_bytes\":%lld,\"stray_bytes\":%lld,\"open_seconds\":%.2f",
           mode, N, refused, failed, bad, stray_total, t_open);
    if (!strcmp(mode, "relay")) {
        double secs = t1 - t0;
        printf(",\"len\":%d,\"seconds\":%.2f,\"round_trips\":%lld,\"rt_per_s\":%.1f,"
               "\"MBps_each_way\":%.3f,\"client_cpu_percent\":%.1f", L, secs, round_trips,
               round_trips / secs, round_trips * (double)L / secs / 1e6,
               (cpu_now_ms() - cpu0) / 10 / secs);
        if (nrtt) {
            qsort(rtts, nrtt, sizeof *rtts, cmp_d);
#define PCT(p) rtts[(size_t)((p) / 100.0 * (double)(nrtt - 1) + 0.5)]
            printf(",\"p50_us\":%.1f,\"p99_us\":%.1f,\"max_us\":%.1f", PCT(50), PCT(99),
                   rtts[nrtt - 1]);
        }
    }
    if (why[0]) printf(",\"first_problem\":\"%s\"", why);
    printf("}\n");
    return refused || failed || bad;
}
