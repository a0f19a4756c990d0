/* The reference for bench/fcgi_run: a persistent HTTP/1.1 server that gives
 * the bytes the stream server's small response gives, as an HTTP response,
 * for every request (a web server proxies to it directly).
 *
 * Usage: http_server [--threads N] [--timeout SECONDS]
 * Listens on 127.0.0.1 with a port chosen by the kernel and prints that port
 * on the first line of standard output. Keeps connections open between
 * requests unless the request says "Connection: close". Ends on SIGTERM,
 * and by itself after the time-out (default 600 s). */

#define _GNU_SOURCE
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <strings.h>

#include "bench_common.h"

static const char kHttpResponse[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n"
    "ok\n";

enum { kBufferSize = 16384 };

/* Serves one connection until the peer closes it or asks to. */
static void serveConnection(int fd) {
  char buffer[kBufferSize + 1];
  size_t filled = 0;
  for (;;) {
    buffer[filled] = '\0';
    char* end = strstr(buffer, "\r\n\r\n");
    if (end == NULL) {
      if (filled == kBufferSize)
        return; /* a head this long is not from the benchmark */
      ssize_t n = read(fd, buffer + filled, kBufferSize - filled);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return;
      filled += (size_t)n;
      continue;
    }
    size_t headLength = (size_t)(end - buffer) + 4;
    end[2] = '\0';
    int closing = strcasestr(buffer, "\nConnection: close") != NULL ||
                  strstr(buffer, "HTTP/1.0") != NULL;
    if (!writeAll(fd, kHttpResponse, sizeof kHttpResponse - 1) || closing)
      return;
    memmove(buffer, buffer + headLength, filled - headLength);
    filled -= headLength;
  }
}

static void* serve(void* arg) {
  int listener = (int)(intptr_t)arg;
  for (;;) {
    int fd = acceptConnection(listener, "http_server");
    serveConnection(fd);
    close(fd);
  }
  return NULL;
}

int main(int argc, char** argv) {
  int threads = 16;
  long long unusedBytes = -1;
  unsigned timeout = 600;
  if (!parseServerOptions(argc, argv, &threads, &unusedBytes, &timeout))
    return 2;
  signal(SIGPIPE, SIG_IGN);
  int listener = openLoopbackListener();
  if (listener < 0)
    return 1;
  serveOnThreads(listener, threads, timeout, serve);
}
