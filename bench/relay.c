/* Minimal CGI relay, the benchmarks' reference for what a gateway costs at
 * least: it reads the route from zedvarn.cnf, sends the request stream of its
 * environment and body to the application server, and copies the answer to
 * standard output. No tracing, no error page beyond one fixed text.
 *
 * Usage: relay [--read-size N]
 *              [--hold-body | --hold-populated | --hold-best | --stream-body]
 *   --read-size N  size of each read from the socket and from standard input,
 *                  and of each send of a held body (default RELAY_READ_SIZE,
 *                  256 KiB unless set at compile time)
 *   --hold-body    read the whole body into a zeroed buffer (calloc) before
 *                  connecting, as a gateway that keeps the body in memory does
 *   --hold-populated  the same into an anonymous mapping populated up front
 *                  (mmap with MAP_POPULATE): zero, and faulted in at once
 *                  rather than page by page as the reads fill it
 *   --hold-best    the same into the best block found for its size: the C
 *                  library's heap below 64 KiB, else whole huge pages where
 *                  the body has them (a tail of 1.25 MiB or more taking one
 *                  more) and the rest populated up front
 *   --stream-body  send the body on as it is read (the default unless
 *                  RELAY_HOLD_BODY=1 at compile time)
 * Built statically so that start-up costs as little as it can. */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef RELAY_READ_SIZE
#define RELAY_READ_SIZE (256 * 1024)
#endif
#ifndef RELAY_HOLD_BODY
#define RELAY_HOLD_BODY 0
#endif

extern char** environ;

static const char kContentKey[] = "XGANTREL_CONTENT_DATA";

static void fail(const char* status, const char* what) {
  fprintf(stderr, "relay: error: %s: %s\n", what, strerror(errno));
  printf("Status: %s\r\nContent-Type: text/plain\r\n\r\n%s\n", status, what);
  exit(1);
}

static void writeAll(int fd, const void* data, size_t length) {
  const char* from = data;
  while (length > 0) {
    ssize_t n = write(fd, from, length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      fail("500 Internal Server Error", "write failed");
    from += n;
    length -= (size_t)n;
  }
}

/* Reads up to "length" bytes from standard input; fewer only at its end. */
static size_t readFull(char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = read(0, data + done, length - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      fail("500 Internal Server Error", "reading the body failed");
    if (n == 0)
      break;
    done += (size_t)n;
  }
  return done;
}

/* A zeroed block of "size" bytes held the best way found for its size. */
static char* bestBlock(size_t size) {
  const size_t huge = (size_t)2 << 20, small = 4096;
  if (size < 64 * 1024)
    return calloc(size, 1);
  size_t hugePart = size / huge * huge, tail = size - hugePart;
  if (tail >= huge / 8 * 5) {
    hugePart += huge;
    tail = 0;
  }
  tail = (tail + small - 1) & ~(small - 1);
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  if (hugePart == 0) {
    char* block = mmap(NULL, tail, PROT_READ | PROT_WRITE,
                       flags | MAP_POPULATE, -1, 0);
    return block == MAP_FAILED ? NULL : block;
  }
  char* reserved = mmap(NULL, hugePart + tail + huge, PROT_READ | PROT_WRITE,
                        flags, -1, 0);
  if (reserved == MAP_FAILED)
    return NULL;
  char* aligned = (char*)(((uintptr_t)reserved + huge - 1) & ~(huge - 1));
  madvise(aligned, hugePart, MADV_HUGEPAGE);
  if (tail > 0 && mmap(aligned + hugePart, tail, PROT_READ | PROT_WRITE,
                       flags | MAP_FIXED | MAP_POPULATE, -1, 0) == MAP_FAILED)
    return NULL;
  return aligned;
}

static unsigned char* putU32(unsigned char* out, uint32_t value) {
  out[0] = (unsigned char)(value >> 24);
  out[1] = (unsigned char)(value >> 16);
  out[2] = (unsigned char)(value >> 8);
  out[3] = (unsigned char)value;
  return out + 4;
}

/* The route for PATH_INFO from lines "link PATH tcp HOST PORT"; an exact path
 * beats "*". */
static void findRoute(char* host, size_t hostSize, unsigned* port) {
  FILE* file = fopen("zedvarn.cnf", "r");
  if (!file)
    fail("500 Internal Server Error", "cannot open zedvarn.cnf");
  const char* pathInfo = getenv("PATH_INFO");
  char line[1024];
  int found = 0;
  while (fgets(line, sizeof line, file)) {
    char keyword[16], path[512], protocol[16], lineHost[256];
    unsigned linePort;
    if (sscanf(line, "%15s %511s %15s %255s %u", keyword, path, protocol,
               lineHost, &linePort) != 5 ||
        strcmp(keyword, "link") != 0 || strcmp(protocol, "tcp") != 0)
      continue;
    int exact = pathInfo && strcmp(path, pathInfo) == 0;
    if (exact || (!found && strcmp(path, "*") == 0)) {
      snprintf(host, hostSize, "%s", lineHost);
      *port = linePort;
      found = 1;
      if (exact)
        break;
    }
  }
  fclose(file);
  if (!found)
    fail("500 Internal Server Error", "no route in zedvarn.cnf");
}

int main(int argc, char** argv) {
  size_t readSize = RELAY_READ_SIZE;
  int holdBody = RELAY_HOLD_BODY;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--read-size") == 0 && i + 1 < argc) {
      readSize = strtoul(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--hold-body") == 0) {
      holdBody = 1;
    } else if (strcmp(argv[i], "--hold-populated") == 0) {
      holdBody = 2;
    } else if (strcmp(argv[i], "--hold-best") == 0) {
      holdBody = 3;
    } else if (strcmp(argv[i], "--stream-body") == 0) {
      holdBody = 0;
    } else {
      fprintf(stderr,
              "usage: %s [--read-size N] [--hold-body | --hold-populated | "
              "--hold-best | --stream-body]\n",
              argv[0]);
      return 2;
    }
  }
  if (readSize == 0)
    readSize = RELAY_READ_SIZE;

  char host[256];
  unsigned port = 0;
  findRoute(host, sizeof host, &port);
  const char* lengthText = getenv("CONTENT_LENGTH");
  uint64_t contentLength = lengthText ? strtoull(lengthText, NULL, 10) : 0;
  if (contentLength > UINT32_MAX)
    contentLength = UINT32_MAX;

  char* body = NULL;
  if (holdBody == 3 && contentLength > 0) {
    body = bestBlock(contentLength);
    if (!body)
      fail("500 Internal Server Error", "no memory for the body");
    contentLength = readFull(body, contentLength);
  } else if (holdBody == 2 && contentLength > 0) {
    body = mmap(NULL, contentLength, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (body == MAP_FAILED)
      fail("500 Internal Server Error", "no memory for the body");
    contentLength = readFull(body, contentLength);
  } else if (holdBody && contentLength > 0) {
    body = calloc(contentLength, 1);
    if (!body)
      fail("500 Internal Server Error", "no memory for the body");
    contentLength = readFull(body, contentLength);
  }

  /* Header, every environment entry and the content key's head, in one
   * buffer that goes out in one write. */
  size_t headSize = 16 + 8 + sizeof kContentKey - 1;
  uint32_t keyCount = 1;
  for (char** entry = environ; *entry; ++entry) {
    if (**entry == '\0')
      continue;
    headSize += 8 + strlen(*entry) - (strchr(*entry, '=') ? 1 : 0);
    ++keyCount;
  }
  unsigned char* head = malloc(headSize);
  if (!head)
    fail("500 Internal Server Error", "no memory");
  unsigned char* out = head;
  out = putU32(out, 0x09231963u);
  out = putU32(out, 1);
  out = putU32(out, 0);
  out = putU32(out, keyCount);
  for (char** entry = environ; *entry; ++entry) {
    if (**entry == '\0')
      continue;
    const char* equals = strchr(*entry, '=');
    size_t nameLength = equals ? (size_t)(equals - *entry) : strlen(*entry);
    const char* value = equals ? equals + 1 : "";
    size_t valueLength = strlen(value);
    out = putU32(out, (uint32_t)nameLength);
    memcpy(out, *entry, nameLength);
    out += nameLength;
    out = putU32(out, (uint32_t)valueLength);
    memcpy(out, value, valueLength);
    out += valueLength;
  }
  out = putU32(out, sizeof kContentKey - 1);
  memcpy(out, kContentKey, sizeof kContentKey - 1);
  out += sizeof kContentKey - 1;
  out = putU32(out, (uint32_t)contentLength);

  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0)
    fail("500 Internal Server Error", "socket failed");
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
    errno = EINVAL;
    fail("500 Internal Server Error", "host is not an IPv4 address");
  }
  if (connect(sock, (struct sockaddr*)&address, sizeof address) != 0)
    fail("503 Service Unavailable", "cannot connect to the server");
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  writeAll(sock, head, headSize);
  char* buffer = malloc(readSize);
  if (!buffer)
    fail("500 Internal Server Error", "no memory");
  if (body) {
    /* In sends of the read size, as the streaming relay makes them. */
    for (uint64_t sent = 0; sent < contentLength; sent += readSize) {
      uint64_t left = contentLength - sent;
      writeAll(sock, body + sent, left < readSize ? (size_t)left : readSize);
    }
  } else {
    uint64_t left = contentLength;
    while (left > 0) {
      size_t want = left < readSize ? (size_t)left : readSize;
      size_t got = readFull(buffer, want);
      if (got < want)
        memset(buffer + got, 0, want - got); /* short body */
      writeAll(sock, buffer, want);
      left -= want;
    }
  }

  for (;;) {
    ssize_t n = read(sock, buffer, readSize);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      fail("500 Internal Server Error", "receiving failed");
    if (n == 0)
      break;
    writeAll(1, buffer, (size_t)n);
  }
  close(sock);
  return 0;
}
