/* The floor for the client round-trip benchmark: the least a server on this
 * machine can do for the same exchange. One thread, epoll, non-blocking
 * sockets; it reads one ERPL v2 frame per connection (8-byte header: 0xEB,
 * 0x02, 0x00, 0x00, content length big-endian; see docs/protocol.md), answers
 * with a canned frame and closes, as tarvikd does after a one-shot query.
 *
 *   tvk_bench_floor PORT REPLY-FILE
 *
 * REPLY-FILE holds the reply's content; the server frames it. It listens on
 * 127.0.0.1:PORT, prints "ready" once listening and runs until killed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#define MAX_FDS 65536
#define MAX_CONTENT 409600u

struct conn {
  unsigned char header[8];
  uint32_t fill;    /* bytes of the frame received so far */
  uint32_t length;  /* content length, once the header is complete */
};

static struct conn *conns[MAX_FDS];
static char *reply;
static size_t replySize;

static void drop(int ep, int fd) {
  epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
  close(fd);
  free(conns[fd]);
  conns[fd] = NULL;
}

/* Returns 1 once the whole frame has arrived, -1 on a bad frame or end. */
static int readFrame(int fd, struct conn *c) {
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return -1;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    for (ssize_t i = 0; i < n; ++i) {
      if (c->fill < 8) {
        c->header[c->fill++] = (unsigned char)buf[i];
        if (c->fill == 8) {
          if (c->header[0] != 0xEB || c->header[1] != 0x02 || c->header[2] || c->header[3]) return -1;
          c->length = ((uint32_t)c->header[4] << 24) | ((uint32_t)c->header[5] << 16) |
                      ((uint32_t)c->header[6] << 8) | c->header[7];
          if (c->length > MAX_CONTENT) return -1;
        }
      } else {
        /* The content is not looked at: count it. */
        uint32_t want = c->length - (c->fill - 8);
        uint32_t have = (uint32_t)(n - i);
        uint32_t take = have < want ? have : want;
        c->fill += take;
        i += take - 1;
      }
      if (c->fill >= 8 && c->fill - 8 == c->length) return 1;
    }
  }
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PORT REPLY-FILE\n", argv[0]);
    return 2;
  }
  FILE *f = fopen(argv[2], "rb");
  if (!f) {
    perror(argv[2]);
    return 1;
  }
  char content[MAX_CONTENT];
  size_t n = fread(content, 1, sizeof content, f);
  fclose(f);
  replySize = 8 + n;
  reply = malloc(replySize);
  reply[0] = (char)0xEB;
  reply[1] = 0x02;
  reply[2] = reply[3] = 0;
  reply[4] = (char)(n >> 24);
  reply[5] = (char)(n >> 16);
  reply[6] = (char)(n >> 8);
  reply[7] = (char)n;
  memcpy(reply + 8, content, n);

  int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)atoi(argv[1]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(ls, 4096) != 0) {
    perror("bind/listen");
    return 1;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = ls};
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  printf("ready\n");
  fflush(stdout);

  struct epoll_event events[256];
  for (;;) {
    int k = epoll_wait(ep, events, 256, -1);
    for (int e = 0; e < k; ++e) {
      int fd = events[e].data.fd;
      if (fd == ls) {
        int c;
        while ((c = accept4(ls, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          if (c >= MAX_FDS) {
            close(c);
            continue;
          }
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conns[c] = calloc(1, sizeof(struct conn));
          struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      int r = readFrame(fd, conns[fd]);
      if (r == 1) {
        /* A reply this small fits the socket's buffer whole. */
        ssize_t w = write(fd, reply, replySize);
        (void)w;
      }
      if (r != 0) drop(ep, fd);
    }
  }
}
