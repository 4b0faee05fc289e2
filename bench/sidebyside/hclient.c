/*
 * hclient: a tiny HTTP/1.1 client for the bench harness.
 *
 * Every request opens a fresh TCP connection (and, with --tls, a fresh TLS
 * session: no session cache, no tickets kept, unless --resume), sends one request with
 * "Connection: close", reads the whole answer (Content-Length, chunked or
 * until EOF) and closes. Timing runs from before socket() to the last body
 * byte.
 *
 *   --seq N   N requests one after another; one line per request on stdout:
 *             "<microseconds> <status>"  or  "ERR <text>"
 *   --par N   N requests at once, one thread each, released together;
 *             one line on stdout:
 *             "wall_us=W ok=K fail=F max_us=M min_us=m"  (+ errors on stderr)
 *   --resume FILE  with --tls and --seq: each connection offers the session the
 *             one before it ended with, as a client with a session cache does;
 *             FILE carries the last one from one run to the next. Each line
 *             then ends with "resumed" or "full".
 *
 * Safety: refuses to run unless its network namespace has exactly the
 * interfaces lo and dsk0 (the bench's desk namespace), and only talks to
 * 127.0.0.1 or 10.42.0.1.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define MAXH 16

static const char *o_host = "127.0.0.1", *o_cafile = NULL, *o_method = "GET",
                  *o_path = "/state", *o_body = NULL, *o_ua = "bench-client",
                  *o_expect_body = NULL;
static const char *o_headers[MAXH];
static int o_nheaders = 0, o_port = 8000, o_seq = 0, o_par = 0,
           o_expect = 200, o_chunked = 0;
static double o_timeout = 10.0;
static const char *o_resume = NULL;
static SSL_CTX *g_ctx = NULL;
static SSL_SESSION *g_session = NULL; /* offered by the next connection (--resume) */
static char g_request[8192];
static size_t g_request_len = 0;

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

typedef struct {
  int fd;
  SSL *ssl;
} conn_t;

static int cwrite(conn_t *c, const char *b, size_t n) {
  while (n > 0) {
    ssize_t w;
    if (c->ssl) {
      int r = SSL_write(c->ssl, b, (int)n);
      w = r;
    } else {
      w = send(c->fd, b, n, MSG_NOSIGNAL);
    }
    if (w <= 0) return -1;
    b += w;
    n -= (size_t)w;
  }
  return 0;
}

/* >0 bytes, 0 EOF, -1 error */
static ssize_t cread(conn_t *c, char *b, size_t n) {
  if (c->ssl) {
    int r = SSL_read(c->ssl, b, (int)n);
    if (r > 0) return r;
    int e = SSL_get_error(c->ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0; /* EOF w/o close_notify */
    return -1;
  }
  ssize_t r;
  do {
    r = recv(c->fd, b, n, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

typedef struct {
  char *buf;
  size_t len, cap;
} sbuf;

static int sb_more(conn_t *c, sbuf *s) {
  if (s->cap - s->len < 65536) {
    size_t nc = s->cap ? s->cap * 2 : 131072;
    char *nb = realloc(s->buf, nc + 1);
    if (!nb) return -1;
    s->buf = nb;
    s->cap = nc;
  }
  ssize_t r = cread(c, s->buf + s->len, s->cap - s->len);
  if (r > 0) {
    s->len += (size_t)r;
    s->buf[s->len] = 0;
  }
  return (int)(r > 0 ? 1 : r); /* 1 got data, 0 EOF, -1 error */
}

static char *find_crlf(char *p, char *end) {
  for (; p + 1 < end; p++)
    if (p[0] == '\r' && p[1] == '\n') return p;
  return NULL;
}

/* Reads one full answer (skipping 1xx). Returns status or -1; body copied to *body (malloc'ed, NUL-terminated) */
static int read_answer(conn_t *c, char *err, size_t errn, char **body, size_t *bodylen) {
  sbuf s = {0};
  size_t start = 0;
  int status = -1;
  *body = NULL;
  *bodylen = 0;
  for (;;) {
    char *hend;
    while (!(s.buf && (hend = strstr(s.buf + start, "\r\n\r\n")))) {
      int r = sb_more(c, &s);
      if (r <= 0) {
        snprintf(err, errn, r == 0 ? "EOF before headers" : "read error before headers");
        free(s.buf);
        return -1;
      }
    }
    char *hdr = s.buf + start;
    if (strncmp(hdr, "HTTP/1.", 7) != 0 || strlen(hdr) < 12) {
      snprintf(err, errn, "bad status line");
      free(s.buf);
      return -1;
    }
    status = atoi(hdr + 9);
    size_t bstart = (size_t)(hend + 4 - s.buf);
    if (status >= 100 && status < 200) {
      start = bstart;
      continue;
    }
    long long clen = -1;
    int chunked = 0;
    for (char *line = strstr(hdr, "\r\n") + 2; line < hend; line = strstr(line, "\r\n") + 2) {
      if (strncasecmp(line, "Content-Length:", 15) == 0) clen = atoll(line + 15);
      if (strncasecmp(line, "Transfer-Encoding:", 18) == 0) {
        char *eol = strstr(line, "\r\n");
        char save = *eol;
        *eol = 0;
        if (strcasestr(line, "chunked")) chunked = 1;
        *eol = save;
      }
    }
    if (strcmp(o_method, "HEAD") == 0 || status == 204 || status == 304) clen = 0;
    if (chunked) {
      /* decode in place into out */
      size_t pos = bstart;
      sbuf out = {0};
      out.cap = 4096;
      out.buf = malloc(out.cap + 1);
      for (;;) {
        char *eol;
        while (!(eol = find_crlf(s.buf + pos, s.buf + s.len))) {
          if (sb_more(c, &s) <= 0) goto trunc;
        }
        long long sz = strtoll(s.buf + pos, NULL, 16);
        pos = (size_t)(eol + 2 - s.buf);
        if (sz == 0) {
          /* trailers until empty line */
          for (;;) {
            while (!(eol = find_crlf(s.buf + pos, s.buf + s.len))) {
              if (sb_more(c, &s) <= 0) goto trunc;
            }
            int empty = (eol == s.buf + pos);
            pos = (size_t)(eol + 2 - s.buf);
            if (empty) break;
          }
          break;
        }
        while (s.len < pos + (size_t)sz + 2) {
          if (sb_more(c, &s) <= 0) goto trunc;
        }
        if (out.len + (size_t)sz < (1u << 20)) { /* keep at most 1 MiB of body */
          if (out.cap < out.len + (size_t)sz) {
            while (out.cap < out.len + (size_t)sz) out.cap *= 2;
            out.buf = realloc(out.buf, out.cap + 1);
          }
          memcpy(out.buf + out.len, s.buf + pos, (size_t)sz);
          out.len += (size_t)sz;
        }
        pos += (size_t)sz + 2;
        /* compact: drop consumed bytes */
        if (pos > (1u << 20)) {
          memmove(s.buf, s.buf + pos, s.len - pos);
          s.len -= pos;
          pos = 0;
          s.buf[s.len] = 0;
        }
      }
      out.buf[out.len] = 0;
      *body = out.buf;
      *bodylen = out.len;
      free(s.buf);
      return status;
    trunc:
      snprintf(err, errn, "truncated chunked body");
      free(out.buf);
      free(s.buf);
      return -1;
    } else if (clen >= 0) {
      while ((long long)(s.len - bstart) < clen) {
        if (sb_more(c, &s) <= 0) {
          snprintf(err, errn, "truncated body (%lld of %lld)", (long long)(s.len - bstart), clen);
          free(s.buf);
          return -1;
        }
      }
    } else {
      int r;
      while ((r = sb_more(c, &s)) > 0) {
      }
      if (r < 0) {
        snprintf(err, errn, "read error in body");
        free(s.buf);
        return -1;
      }
      clen = (long long)(s.len - bstart);
    }
    *bodylen = (size_t)clen;
    *body = malloc((size_t)clen + 1);
    memcpy(*body, s.buf + bstart, (size_t)clen);
    (*body)[clen] = 0;
    free(s.buf);
    return status;
  }
}

typedef struct {
  long long t0, t1;
  int status, ok, resumed;
  char err[160];
} result_t;

static void one_request(result_t *res) {
  conn_t c = {-1, NULL};
  char *body = NULL;
  size_t bodylen = 0;
  res->ok = 0;
  res->status = -1;
  res->err[0] = 0;
  res->resumed = 0;
  res->t0 = now_ns();
  struct sockaddr_in sa = {0};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)o_port);
  inet_pton(AF_INET, o_host, &sa.sin_addr);
  c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd < 0) {
    snprintf(res->err, sizeof res->err, "socket: %s", strerror(errno));
    goto done;
  }
  int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct timeval tv = {(time_t)o_timeout, (suseconds_t)((o_timeout - (long)o_timeout) * 1e6)};
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(c.fd, (struct sockaddr *)&sa, sizeof sa) < 0) {
    snprintf(res->err, sizeof res->err, "connect: %s", strerror(errno));
    goto done;
  }
  if (g_ctx) {
    c.ssl = SSL_new(g_ctx);
    SSL_set_fd(c.ssl, c.fd);
    if (g_session) SSL_set_session(c.ssl, g_session);
    if (SSL_connect(c.ssl) != 1) {
      unsigned long e = ERR_get_error();
      snprintf(res->err, sizeof res->err, "tls: %s", e ? ERR_error_string(e, NULL) : "handshake failed");
      goto done;
    }
  }
  if (cwrite(&c, g_request, g_request_len) < 0) {
    snprintf(res->err, sizeof res->err, "write failed");
    goto done;
  }
  if (o_body) {
    size_t bl = strlen(o_body);
    if (o_chunked && bl > 0) {
      char h[32];
      int hn = snprintf(h, sizeof h, "%zx\r\n", bl);
      if (cwrite(&c, h, (size_t)hn) < 0 || cwrite(&c, o_body, bl) < 0 || cwrite(&c, "\r\n0\r\n\r\n", 7) < 0) {
        snprintf(res->err, sizeof res->err, "write body failed");
        goto done;
      }
    } else if (o_chunked) {
      if (cwrite(&c, "0\r\n\r\n", 5) < 0) {
        snprintf(res->err, sizeof res->err, "write body failed");
        goto done;
      }
    } else if (bl > 0 && cwrite(&c, o_body, bl) < 0) {
      snprintf(res->err, sizeof res->err, "write body failed");
      goto done;
    }
  }
  res->status = read_answer(&c, res->err, sizeof res->err, &body, &bodylen);
  if (res->status < 0) goto done;
  if (res->status != o_expect) {
    snprintf(res->err, sizeof res->err, "status %d", res->status);
    goto done;
  }
  if (o_expect_body && (bodylen != strlen(o_expect_body) || memcmp(body, o_expect_body, bodylen) != 0)) {
    snprintf(res->err, sizeof res->err, "unexpected body (%zu bytes): %.60s", bodylen, body ? body : "");
    goto done;
  }
  res->ok = 1;
  if (c.ssl && o_resume) {
    res->resumed = SSL_session_reused(c.ssl);
    /* A copy: freeing a connection that sent no close_notify marks its own session
     * unresumable. */
    SSL_SESSION *s = SSL_get1_session(c.ssl);
    SSL_SESSION *copy = s ? SSL_SESSION_dup(s) : NULL;
    SSL_SESSION_free(s);
    if (copy) {
      SSL_SESSION_free(g_session);
      g_session = copy;
    }
  }
done:
  res->t1 = now_ns();
  free(body);
  if (c.ssl) SSL_free(c.ssl);
  if (c.fd >= 0) close(c.fd);
}

static pthread_barrier_t g_bar;
static void *par_thread(void *arg) {
  pthread_barrier_wait(&g_bar);
  one_request((result_t *)arg);
  return NULL;
}

/* The bench's desk namespace holds exactly two interfaces, lo and dsk0.
 * Anything else (e.g. the root namespace with eth0) is refused. */
static int in_bench_netns(void) {
  FILE *f = fopen("/proc/self/net/dev", "r");
  if (!f) return 0;
  char line[512];
  int n = 0, lo = 0, dsk = 0;
  while (fgets(line, sizeof line, f)) {
    char *colon = strchr(line, ':');
    if (!colon || strchr(line, '|')) continue;
    *colon = 0;
    char *name = line;
    while (*name == ' ') name++;
    n++;
    if (!strcmp(name, "lo")) lo = 1;
    else if (!strcmp(name, "dsk0")) dsk = 1;
  }
  fclose(f);
  return n == 2 && lo && dsk;
}

static void usage(void) {
  fprintf(stderr,
          "usage: hclient [--host IP] [--port N] [--tls CAFILE] [--method M] [--path P]\n"
          "               [--header 'K: V']... [--body TEXT] [--chunked] [--ua UA]\n"
          "               [--expect STATUS] [--expect-body TEXT] [--timeout S]\n"
          "               (--seq N [--resume FILE] | --par N)\n");
  exit(2);
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
#define NEXT() (i + 1 < argc ? argv[++i] : (usage(), (char *)NULL))
    if (!strcmp(a, "--host")) o_host = NEXT();
    else if (!strcmp(a, "--port")) o_port = atoi(NEXT());
    else if (!strcmp(a, "--tls")) o_cafile = NEXT();
    else if (!strcmp(a, "--method")) o_method = NEXT();
    else if (!strcmp(a, "--path")) o_path = NEXT();
    else if (!strcmp(a, "--header")) {
      if (o_nheaders >= MAXH) usage();
      o_headers[o_nheaders++] = NEXT();
    } else if (!strcmp(a, "--body")) o_body = NEXT();
    else if (!strcmp(a, "--chunked")) o_chunked = 1;
    else if (!strcmp(a, "--ua")) o_ua = NEXT();
    else if (!strcmp(a, "--expect")) o_expect = atoi(NEXT());
    else if (!strcmp(a, "--expect-body")) o_expect_body = NEXT();
    else if (!strcmp(a, "--timeout")) o_timeout = atof(NEXT());
    else if (!strcmp(a, "--seq")) o_seq = atoi(NEXT());
    else if (!strcmp(a, "--par")) o_par = atoi(NEXT());
    else if (!strcmp(a, "--resume")) o_resume = NEXT();
    else usage();
  }
  if ((o_seq > 0) == (o_par > 0)) usage();
  if (o_resume && (!o_cafile || o_par)) usage();
  if (!in_bench_netns()) {
    fprintf(stderr, "hclient: refusing to run outside the bench's desk namespace (interfaces must be exactly lo and dsk0)\n");
    return 3;
  }
  if (strcmp(o_host, "127.0.0.1") != 0 && strcmp(o_host, "10.42.0.1") != 0) {
    fprintf(stderr, "hclient: only 127.0.0.1 and 10.42.0.1 are allowed targets\n");
    return 3;
  }
  if (o_cafile) {
    g_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(g_ctx, TLS1_2_VERSION);
    if (o_resume) {
      /* The client side of the cache, so that TLS 1.3 tickets are taken, but nothing stored:
       * the one session kept is g_session. */
      SSL_CTX_set_session_cache_mode(g_ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      FILE *f = fopen(o_resume, "r");
      if (f) {
        g_session = PEM_read_SSL_SESSION(f, NULL, NULL, NULL);
        fclose(f);
      }
    } else {
      SSL_CTX_set_session_cache_mode(g_ctx, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_options(g_ctx, SSL_OP_NO_TICKET);
    }
    if (SSL_CTX_load_verify_locations(g_ctx, o_cafile, NULL) != 1) {
      fprintf(stderr, "hclient: cannot load %s\n", o_cafile);
      return 2;
    }
    SSL_CTX_set_verify(g_ctx, SSL_VERIFY_PEER, NULL);
  }
  int n = snprintf(g_request, sizeof g_request,
                   "%s %s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: %s\r\nAccept: */*\r\nConnection: close\r\n",
                   o_method, o_path, o_host, o_port, o_ua);
  for (int i = 0; i < o_nheaders; i++) n += snprintf(g_request + n, sizeof g_request - n, "%s\r\n", o_headers[i]);
  if (o_body) {
    if (o_chunked) n += snprintf(g_request + n, sizeof g_request - n, "Transfer-Encoding: chunked\r\n");
    else n += snprintf(g_request + n, sizeof g_request - n, "Content-Length: %zu\r\n", strlen(o_body));
  }
  n += snprintf(g_request + n, sizeof g_request - n, "\r\n");
  g_request_len = (size_t)n;

  if (o_seq > 0) {
    int fails = 0;
    for (int i = 0; i < o_seq; i++) {
      result_t r;
      one_request(&r);
      if (r.ok && o_resume) printf("%lld %d %s\n", (r.t1 - r.t0) / 1000, r.status, r.resumed ? "resumed" : "full");
      else if (r.ok) printf("%lld %d\n", (r.t1 - r.t0) / 1000, r.status);
      else {
        printf("ERR %s\n", r.err);
        fails++;
      }
    }
    fflush(stdout);
    if (o_resume && g_session) {
      FILE *f = fopen(o_resume, "w");
      if (f) {
        PEM_write_SSL_SESSION(f, g_session);
        fclose(f);
      }
    }
    return fails ? 1 : 0;
  }

  result_t *res = calloc((size_t)o_par, sizeof *res);
  pthread_t *th = calloc((size_t)o_par, sizeof *th);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_barrier_init(&g_bar, NULL, (unsigned)o_par);
  for (int i = 0; i < o_par; i++) {
    if (pthread_create(&th[i], &attr, par_thread, &res[i]) != 0) {
      fprintf(stderr, "hclient: pthread_create failed at %d\n", i);
      return 2;
    }
  }
  for (int i = 0; i < o_par; i++) pthread_join(th[i], NULL);
  long long t0 = res[0].t0, t1 = res[0].t1, mx = 0, mn = -1;
  int ok = 0, fail = 0;
  for (int i = 0; i < o_par; i++) {
    if (res[i].t0 < t0) t0 = res[i].t0;
    if (res[i].t1 > t1) t1 = res[i].t1;
    long long d = res[i].t1 - res[i].t0;
    if (d > mx) mx = d;
    if (mn < 0 || d < mn) mn = d;
    if (res[i].ok) ok++;
    else {
      fail++;
      fprintf(stderr, "hclient: request %d failed: %s\n", i, res[i].err);
    }
  }
  printf("wall_us=%lld ok=%d fail=%d max_us=%lld min_us=%lld\n", (t1 - t0) / 1000, ok, fail, mx / 1000, mn / 1000);
  fflush(stdout);
  return 0;
}
