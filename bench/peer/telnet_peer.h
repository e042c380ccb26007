/* telnet_peer.h: the benchmark clients' side of Telnet (loadclient.c, houseclient.c).
 *
 * Strips Telnet commands from what the server sends, refuses every offered
 * option when asked to (DO x -> WONT x, WILL x -> DONT x), keeps the last
 * COM-PORT-OPTION pool answer (IAC SB 44 248 result ...) and doubles 0xFF on
 * the way out.
 */
#ifndef TELNET_PEER_H
#define TELNET_PEER_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define IAC 255
#define DONT 254
#define DO 253
#define WONT 252
#define WILL 251
#define SB 250
#define SE 240
#define OPT_COMPORT 44
#define POOL_REQUEST 248

enum { TN_RAW, TN_TELNET, TN_ANSWER };
enum { S_DATA, S_IAC, S_OPT, S_SB, S_SB_IAC };

struct tnstate {
    int st, saw_cmd;
    int pool_answer;                /* -1 none yet, else the result byte of a pool answer */
    uint8_t verb, refused[256];     /* bit 0: DO refused, bit 1: WILL refused */
    uint8_t ans[64];
    size_t nans;
    uint8_t sb[8];                  /* start of the current subnegotiation */
    size_t nsb;
};

static inline void tn_init(struct tnstate *t)
{
    memset(t, 0, sizeof *t);
    t->pool_answer = -1;
}

static inline void tn_refuse(struct tnstate *t, uint8_t verb, uint8_t opt)
{
    int bit = verb == DO ? 1 : verb == WILL ? 2 : 0;
    if (!bit || (t->refused[opt] & bit) || t->nans + 3 > sizeof t->ans)
        return;
    t->refused[opt] |= bit;
    t->ans[t->nans++] = IAC;
    t->ans[t->nans++] = verb == DO ? WONT : DONT;
    t->ans[t->nans++] = opt;
}

static inline void tn_sb_end(struct tnstate *t)
{
    if (t->nsb >= 3 && t->sb[0] == OPT_COMPORT && t->sb[1] == POOL_REQUEST)
        t->pool_answer = t->sb[2];
    t->nsb = 0;
}

/* Strips Telnet commands from in[0..n) into out; returns the data byte count. */
static inline size_t tn_parse(struct tnstate *t, int mode, const uint8_t *in, size_t n,
                              uint8_t *out)
{
    size_t o = 0;
    if (mode == TN_RAW) {
        memcpy(out, in, n);
        return n;
    }
    for (size_t i = 0; i < n; i++) {
        uint8_t b = in[i];
        switch (t->st) {
        case S_DATA: if (b == IAC) t->st = S_IAC; else out[o++] = b; break;
        case S_IAC:
            if (b == IAC) { out[o++] = IAC; t->st = S_DATA; }
            else if (b >= WILL) { t->verb = b; t->st = S_OPT; }
            else if (b == SB) { t->st = S_SB; t->nsb = 0; }
            else { t->st = S_DATA; t->saw_cmd = 1; }
            break;
        case S_OPT:
            if (mode == TN_ANSWER) tn_refuse(t, t->verb, b);
            t->st = S_DATA;
            t->saw_cmd = 1;
            break;
        case S_SB:
            if (b == IAC) t->st = S_SB_IAC;
            else if (t->nsb < sizeof t->sb) t->sb[t->nsb++] = b;
            break;
        case S_SB_IAC:
            if (b == SE) {
                tn_sb_end(t);
                t->st = S_DATA;
                t->saw_cmd = 1;
            } else {
                if (b == IAC && t->nsb < sizeof t->sb) t->sb[t->nsb++] = b;
                t->st = S_SB;
            }
            break;
        }
    }
    return o;
}

/* Escapes in[0..n) for the wire into out (room for 2n); returns the length. */
static inline size_t tn_escape(int mode, const uint8_t *in, size_t n, uint8_t *out)
{
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        out[o++] = in[i];
        if (in[i] == IAC && mode != TN_RAW) out[o++] = IAC;
    }
    return o;
}

/* A pool request for the named pool, any port (COM number 0): returns its length. */
static inline size_t tn_pool_request(const char *pool, uint8_t *out)
{
    size_t o = 0, k = strlen(pool);
    out[o++] = IAC; out[o++] = SB; out[o++] = OPT_COMPORT; out[o++] = POOL_REQUEST;
    out[o++] = 0;
    for (size_t i = 0; i < 30; i++) out[o++] = i < k ? (uint8_t)pool[i] : 0;
    out[o++] = IAC; out[o++] = SE;
    return o;
}

#endif
