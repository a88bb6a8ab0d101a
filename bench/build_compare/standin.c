/* Stand-ins for the recipe floor of the build comparison.
 *
 * One static program with three roles, chosen by the name it is run under
 * (run.sh makes hard links with these names):
 *
 *   yot         the recipe-side client: connects to the Unix socket named in
 *               YOT_SOCK, sends one request line per argument after the
 *               command word ("<id> <command> <argument>\n", ids 1, 2, ...),
 *               all in one write, reads one reply line per request and prints
 *               the payload of each "<id> OK <payload>" in argument order.
 *               Replies are matched to requests by id, so it also works
 *               against a live engine session. No arguments: one request
 *               with an empty payload. An "ERR" reply is printed on standard
 *               error and ends the program with status 1.
 *   standin-server SOCKET ROOT OUT
 *               listens on SOCKET and answers every request line at once,
 *               one thread per connection: "src P" with ROOT/P (P as is when
 *               absolute), "need //PKG:NAME" with OUT/PKG/NAME (OUT/NAME in
 *               the root package), anything else with an empty payload.
 *               Runs until killed.
 *   floor-exec  OUT_DIR STEM NAME PKG RECIPE
 *               sets YOT_OUT, YOT_T_STEM, YOT_T_NAME and YOT_T_PKG, then
 *               replaces itself with RECIPE (a static exec in front of each
 *               recipe, where the engine would spawn it directly).
 *
 * Build: cc -static -O2 -pthread -o yot standin.c
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static void die(const char *what) {
  fprintf(stderr, "standin: %s: %s\n", what, strerror(errno));
  exit(1);
}

static void write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      die("write");
    }
    p += w;
    n -= (size_t)w;
  }
}

/* A growable byte buffer. */
typedef struct {
  char *p;
  size_t n, cap;
} Buf;

static void buf_add(Buf *b, const char *s, size_t n) {
  if (b->n + n + 1 > b->cap) {
    b->cap = (b->n + n + 1) * 2;
    b->p = realloc(b->p, b->cap);
    if (!b->p) die("realloc");
  }
  memcpy(b->p + b->n, s, n);
  b->n += n;
  b->p[b->n] = 0;
}

static void buf_str(Buf *b, const char *s) { buf_add(b, s, strlen(s)); }

/* ---- client ---- */

static int client(int argc, char **argv) {
  const char *sock = getenv("YOT_SOCK");
  if (!sock || !*sock) {
    fprintf(stderr, "standin: YOT_SOCK is not set\n");
    return 1;
  }
  if (argc < 2) {
    fprintf(stderr, "usage: yot <command> [args...]\n");
    return 1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strncpy(addr.sun_path, sock, sizeof addr.sun_path - 1);
  if (connect(fd, (struct sockaddr *)&addr, sizeof addr) < 0) die("connect");

  int nreq = argc > 2 ? argc - 2 : 1;
  Buf req = {0};
  char id[32];
  for (int i = 0; i < nreq; i++) {
    snprintf(id, sizeof id, "%d ", i + 1);
    buf_str(&req, id);
    buf_str(&req, argv[1]);
    buf_str(&req, " ");
    if (argc > 2) buf_str(&req, argv[2 + i]);
    buf_str(&req, "\n");
  }
  write_all(fd, req.p, req.n);

  char **replies = calloc((size_t)nreq, sizeof *replies);
  int got = 0;
  Buf in = {0};
  size_t scan = 0;
  char chunk[65536];
  while (got < nreq) {
    char *nl = in.n > scan ? memchr(in.p + scan, '\n', in.n - scan) : NULL;
    if (!nl) {
      ssize_t r = read(fd, chunk, sizeof chunk);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) die("read");
      if (r == 0) {
        fprintf(stderr, "standin: connection closed before the reply\n");
        return 1;
      }
      buf_add(&in, chunk, (size_t)r);
      continue;
    }
    *nl = 0;
    char *line = in.p + scan;
    scan = (size_t)(nl - in.p) + 1;
    char *sp1 = strchr(line, ' ');
    if (!sp1) continue;
    *sp1 = 0;
    int k = atoi(line) - 1;
    char *status = sp1 + 1;
    char *sp2 = strchr(status, ' ');
    char *payload = sp2 ? sp2 + 1 : status + strlen(status);
    if (sp2) *sp2 = 0;
    if (k < 0 || k >= nreq || replies[k]) continue;
    if (strcmp(status, "OK") != 0) {
      fprintf(stderr, "yot: %s\n", payload);
      return 1;
    }
    replies[k] = strdup(payload);
    got++;
  }
  Buf out = {0};
  for (int i = 0; i < nreq; i++) {
    if (argc <= 2 && !*replies[i]) continue; /* no arguments, empty reply */
    buf_str(&out, replies[i]);
    buf_str(&out, "\n");
  }
  if (out.n) write_all(1, out.p, out.n);
  close(fd);
  return 0;
}

/* ---- server ---- */

static const char *g_root, *g_out;

/* Appends the reply payload for one request to b. */
static void answer(Buf *b, const char *cmd, const char *payload) {
  if (strcmp(cmd, "src") == 0) {
    if (payload[0] == '/' && payload[1] == '/') {
      buf_str(b, g_root);
      buf_str(b, payload + 1);
    } else if (payload[0] == '/') {
      buf_str(b, payload);
    } else {
      buf_str(b, g_root);
      buf_str(b, "/");
      buf_str(b, payload);
    }
  } else if (strcmp(cmd, "need") == 0) {
    const char *t = payload;
    if (t[0] == '/' && t[1] == '/') t += 2;
    const char *colon = strchr(t, ':');
    buf_str(b, g_out);
    buf_str(b, "/");
    if (colon) {
      if (colon > t) {
        buf_add(b, t, (size_t)(colon - t));
        buf_str(b, "/");
      }
      t = colon + 1;
    }
    buf_add(b, t, strcspn(t, "\x1e\x1f"));
  }
}

static void *serve_conn(void *arg) {
  int fd = (int)(long)arg;
  Buf in = {0}, out = {0};
  size_t scan = 0;
  char chunk[65536];
  for (;;) {
    ssize_t r = read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    buf_add(&in, chunk, (size_t)r);
    out.n = 0;
    char *nl;
    while ((nl = memchr(in.p + scan, '\n', in.n - scan)) != NULL) {
      *nl = 0;
      char *line = in.p + scan;
      scan = (size_t)(nl - in.p) + 1;
      size_t len = strlen(line);
      if (len && line[len - 1] == '\r') line[len - 1] = 0;
      char *sp1 = strchr(line, ' ');
      char *cmd = sp1 ? sp1 + 1 : line + strlen(line);
      if (sp1) *sp1 = 0;
      char *sp2 = strchr(cmd, ' ');
      char *payload = sp2 ? sp2 + 1 : cmd + strlen(cmd);
      if (sp2) *sp2 = 0;
      buf_str(&out, line);
      buf_str(&out, " OK ");
      answer(&out, cmd, payload);
      buf_str(&out, "\n");
    }
    if (out.n) write_all(fd, out.p, out.n);
  }
  close(fd);
  free(in.p);
  free(out.p);
  return NULL;
}

static int server(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: standin-server SOCKET ROOT OUT\n");
    return 1;
  }
  g_root = argv[2];
  g_out = argv[3];
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) die("socket");
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  unlink(argv[1]);
  if (bind(lfd, (struct sockaddr *)&addr, sizeof addr) < 0) die("bind");
  if (listen(lfd, 512) < 0) die("listen");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  for (;;) {
    int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      die("accept");
    }
    pthread_t t;
    if (pthread_create(&t, &attr, serve_conn, (void *)(long)fd) != 0) die("pthread_create");
  }
}

/* ---- launcher ---- */

static int floor_exec(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: floor-exec OUT_DIR STEM NAME PKG RECIPE\n");
    return 1;
  }
  setenv("YOT_OUT", argv[1], 1);
  setenv("YOT_T_STEM", argv[2], 1);
  setenv("YOT_T_NAME", argv[3], 1);
  setenv("YOT_T_PKG", strcmp(argv[4], "-") == 0 ? "" : argv[4], 1);
  execl(argv[5], argv[5], (char *)NULL);
  die(argv[5]);
  return 1;
}

int main(int argc, char **argv) {
  const char *name = strrchr(argv[0], '/');
  name = name ? name + 1 : argv[0];
  if (strcmp(name, "standin-server") == 0) return server(argc, argv);
  if (strcmp(name, "floor-exec") == 0) return floor_exec(argc, argv);
  return client(argc, argv);
}
