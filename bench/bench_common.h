/* Pieces shared by the benchmark servers: the responses they give, the
 * loopback listener, the accept loop and its threads, and a CRC-32 for
 * checking received bodies. */

#ifndef ZEDVARN_BENCH_BENCH_COMMON_H_
#define ZEDVARN_BENCH_BENCH_COMMON_H_

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char kSmallResponse[] =
    "Status: 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n"
    "ok\n";

/* The pattern body: byte i is i % 251. The buffer holds a whole number of
 * periods, so sending it again and again continues the pattern. */
enum { kPatternSize = 251 * 4096 };
static unsigned char patternBuffer[kPatternSize];

static inline void fillPattern(void) {
  for (size_t i = 0; i < kPatternSize; ++i)
    patternBuffer[i] = (unsigned char)(i % 251);
}

/* Returns 0 once the peer has gone away. */
static inline int writeAll(int fd, const void* data, size_t length) {
  const char* from = data;
  while (length > 0) {
    ssize_t n = write(fd, from, length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return 0;
    from += n;
    length -= (size_t)n;
  }
  return 1;
}

static inline void writePattern(int fd, unsigned long long bytes) {
  while (bytes > 0) {
    size_t chunk = bytes < kPatternSize ? (size_t)bytes : kPatternSize;
    if (!writeAll(fd, patternBuffer, chunk))
      return;
    bytes -= chunk;
  }
}

/* The N of "bytes=N" in the query, or "fallback" when there is none. */
static inline long long queryBytes(const char* query, long long fallback) {
  for (const char* p = query; p && *p;) {
    if (strncmp(p, "bytes=", 6) == 0)
      return atoll(p + 6);
    p = strchr(p, '&');
    if (p)
      ++p;
  }
  return fallback;
}

/* CRC-32 (the zlib polynomial); crc32Init runs once before any thread. */
static uint32_t crcTable[256];

static inline void crc32Init(void) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    crcTable[i] = c;
  }
}

static inline uint32_t crc32Update(uint32_t crc, const unsigned char* data,
                                   size_t length) {
  for (size_t i = 0; i < length; ++i)
    crc = crcTable[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

/* A listening TCP socket on 127.0.0.1 with a port chosen by the kernel. */
static inline int openLoopbackListener(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    perror("socket");
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(fd, 1024) != 0) {
    perror("bind/listen");
    close(fd);
    return -1;
  }
  return fd;
}

/* A listener on a Unix socket at `path`, which must not exist. */
static inline int openUnixListener(const char* path) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof address.sun_path) {
    fprintf(stderr, "socket path too long: %s\n", path);
    return -1;
  }
  strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    perror("socket");
    return -1;
  }
  if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(fd, 1024) != 0) {
    perror("bind/listen");
    close(fd);
    return -1;
  }
  return fd;
}

/* The listener's TCP port; 0 for a Unix socket. */
static inline int localPort(int fd) {
  struct sockaddr_storage address;
  socklen_t length = sizeof address;
  if (getsockname(fd, (struct sockaddr*)&address, &length) != 0)
    return -1;
  if (address.ss_family != AF_INET)
    return 0;
  return ntohs(((struct sockaddr_in*)&address)->sin_port);
}

/* The next connection on `listener`, with small-segment delay off; a
 * failure other than an interruption ends the server. */
static inline int acceptConnection(int listener, const char* server) {
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd >= 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    if (errno != EINTR && errno != ECONNABORTED) {
      fprintf(stderr, "%s: accept: %s\n", server, strerror(errno));
      exit(1);
    }
  }
}

/* Announces the listener's port on standard output, arms the time-out
 * (SIGALRM's default action ends the whole process), then runs `serve` on
 * `threads` threads, this one included; never returns. */
static inline void serveOnThreads(int listener, int threads, unsigned timeout,
                                  void* (*serve)(void*)) {
  printf("%d\n", localPort(listener));
  fflush(stdout);
  alarm(timeout);
  for (int i = 1; i < threads; ++i) {
    pthread_t thread;
    pthread_create(&thread, NULL, serve, (void*)(intptr_t)listener);
  }
  serve((void*)(intptr_t)listener);
  exit(1);
}

/* The options both servers take: --threads N, --bytes N (the default size
 * of an answer of pattern bytes), --timeout SECONDS. Returns 0 on a bad one,
 * after printing the usage. */
static inline int parseServerOptions(int argc, char** argv, int* threads,
                                     long long* defaultBytes,
                                     unsigned* timeout,
                                     const char** unixPath) {
  for (int i = 1; i < argc; ++i) {
    if (unixPath != NULL && strcmp(argv[i], "--unix") == 0 && i + 1 < argc) {
      *unixPath = argv[++i];
      continue;
    }
    if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      *threads = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--bytes") == 0 && i + 1 < argc) {
      *defaultBytes = atoll(argv[++i]);
    } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      *timeout = (unsigned)atoi(argv[++i]);
    } else {
      fprintf(stderr,
              "usage: %s [--threads N] [--bytes N] [--timeout SECONDS]%s\n",
              argv[0], unixPath != NULL ? " [--unix PATH]" : "");
      return 0;
    }
  }
  if (*threads < 1)
    *threads = 1;
  return 1;
}

#endif /* ZEDVARN_BENCH_BENCH_COMMON_H_ */
