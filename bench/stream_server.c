/* Fast application server for the benchmarks: reads one request stream per
 * connection and answers with a complete CGI response.
 *
 * Usage: stream_server [--threads N] [--bytes N] [--timeout SECONDS]
 *                      [--unix PATH]
 * Listens on 127.0.0.1 with a port chosen by the kernel and prints that port
 * on the first line of standard output; with --unix, on a Unix socket at
 * PATH, and prints 0. Ends on SIGTERM, and by itself after
 * the time-out (default 600 s).
 *
 * The answer depends on QUERY_STRING: "bytes=N" gives a body of N pattern
 * bytes (byte i is i % 251), "check=1" gives a line that describes the
 * received request (record count, body length, CRC-32 of the body and the
 * query); anything else gives the small response, or N bytes if the server
 * was started with --bytes N. */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_common.h"

enum { kReadBufferSize = 256 * 1024, kMaxName = 256, kMaxQuery = 4096 };

static long long defaultBytes = -1;

typedef struct {
  int fd;
  unsigned char* data;
  size_t start;
  size_t end;
} Reader;

/* Returns 0 at the end of the connection or on an error. */
static int fill(Reader* reader) {
  for (;;) {
    ssize_t n = read(reader->fd, reader->data, kReadBufferSize);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return 0;
    reader->start = 0;
    reader->end = (size_t)n;
    return 1;
  }
}

/* Copies "length" bytes into "dest" (or drops them when dest is NULL),
 * feeding them to the CRC when "crc" is not NULL. Returns 0 if the peer
 * closed first. */
static int take(Reader* reader, void* dest, uint64_t length, uint32_t* crc) {
  unsigned char* out = dest;
  while (length > 0) {
    if (reader->start == reader->end && !fill(reader))
      return 0;
    size_t chunk = reader->end - reader->start;
    if (chunk > length)
      chunk = (size_t)length;
    const unsigned char* from = reader->data + reader->start;
    if (out) {
      memcpy(out, from, chunk);
      out += chunk;
    }
    if (crc)
      *crc = crc32Update(*crc, from, chunk);
    reader->start += chunk;
    length -= chunk;
  }
  return 1;
}

static int takeU32(Reader* reader, uint32_t* value) {
  unsigned char b[4];
  if (!take(reader, b, 4, NULL))
    return 0;
  *value = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) |
           ((uint32_t)b[2] << 8) | (uint32_t)b[3];
  return 1;
}

typedef struct {
  uint32_t keyCount;
  uint64_t bodyLength;
  uint32_t bodyCrc;
  char query[kMaxQuery + 1];
  const char* fault;
} Request;

/* Reads one whole request stream; the last record is the body. */
static int readRequest(Reader* reader, Request* request, int* wantCrc) {
  uint32_t magic, major, minor;
  memset(request, 0, sizeof(*request));
  if (!takeU32(reader, &magic) || !takeU32(reader, &major) ||
      !takeU32(reader, &minor) || !takeU32(reader, &request->keyCount)) {
    request->fault = "stream ends inside the header";
    return 0;
  }
  if (magic != 0x09231963u || major != 1 || minor != 0) {
    request->fault = "bad cookie or version";
    return 0;
  }
  if (request->keyCount == 0) {
    request->fault = "no content key";
    return 0;
  }
  for (uint32_t i = 0; i < request->keyCount; ++i) {
    uint32_t nameLength, valueLength;
    char name[kMaxName + 1];
    int last = i + 1 == request->keyCount;
    if (!takeU32(reader, &nameLength))
      goto truncated;
    if (nameLength <= kMaxName) {
      if (!take(reader, name, nameLength, NULL))
        goto truncated;
      name[nameLength] = '\0';
    } else {
      if (!take(reader, NULL, nameLength, NULL))
        goto truncated;
      name[0] = '\0';
    }
    if (!takeU32(reader, &valueLength))
      goto truncated;
    if (last) {
      if (strcmp(name, "XGANTREL_CONTENT_DATA") != 0) {
        request->fault = "last record is not the content key";
        return 0;
      }
      request->bodyLength = valueLength;
      uint32_t crc = 0xffffffffu;
      if (!take(reader, NULL, valueLength, *wantCrc ? &crc : NULL))
        goto truncated;
      request->bodyCrc = crc ^ 0xffffffffu;
    } else if (strcmp(name, "QUERY_STRING") == 0 && valueLength <= kMaxQuery) {
      if (!take(reader, request->query, valueLength, NULL))
        goto truncated;
      request->query[valueLength] = '\0';
      /* The CRC is only worth its time when the answer reports it. */
      *wantCrc = strstr(request->query, "check=1") != NULL;
    } else {
      if (!take(reader, NULL, valueLength, NULL))
        goto truncated;
    }
  }
  return 1;
truncated:
  request->fault = "stream ends inside a record";
  return 0;
}

static void answer(int fd, const Request* request, int ok) {
  char head[8192];
  if (!ok) {
    int n = snprintf(head, sizeof head,
                     "Status: 400 Bad Request\r\nContent-Type: text/plain\r\n"
                     "\r\nbad request stream: %s\n",
                     request->fault);
    writeAll(fd, head, (size_t)n);
    return;
  }
  if (strstr(request->query, "check=1")) {
    int n =
        snprintf(head, sizeof head,
                 "Content-Type: text/plain\r\n\r\n"
                 "keys=%u body=%llu crc=%08x query=%s\n",
                 request->keyCount - 1, (unsigned long long)request->bodyLength,
                 request->bodyCrc, request->query);
    writeAll(fd, head, (size_t)n);
    return;
  }
  long long bytes = queryBytes(request->query, defaultBytes);
  if (bytes < 0) {
    writeAll(fd, kSmallResponse, strlen(kSmallResponse));
    return;
  }
  int n = snprintf(head, sizeof head,
                   "Content-Type: application/octet-stream\r\n"
                   "Content-Length: %lld\r\n\r\n",
                   bytes);
  writeAll(fd, head, (size_t)n);
  writePattern(fd, (unsigned long long)bytes);
}

static void* serve(void* arg) {
  int listener = (int)(intptr_t)arg;
  Reader reader = {.data = malloc(kReadBufferSize)};
  if (!reader.data)
    return NULL;
  for (;;) {
    int fd = acceptConnection(listener, "stream_server");
    reader.fd = fd;
    reader.start = reader.end = 0;
    Request request;
    int wantCrc = 0;
    int ok = readRequest(&reader, &request, &wantCrc);
    answer(fd, &request, ok);
    close(fd);
  }
  return NULL;
}

int main(int argc, char** argv) {
  int threads = 16;
  unsigned timeout = 600;
  const char* unixPath = NULL;
  if (!parseServerOptions(argc, argv, &threads, &defaultBytes, &timeout,
                          &unixPath))
    return 2;
  signal(SIGPIPE, SIG_IGN);
  int listener =
      unixPath != NULL ? openUnixListener(unixPath) : openLoopbackListener();
  if (listener < 0)
    return 1;
  fillPattern();
  crc32Init();
  serveOnThreads(listener, threads, timeout, serve);
}
