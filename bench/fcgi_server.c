/* FastCGI responder for the benchmarks, the counterpart of stream_server.c:
 * the same answers for the same queries, behind cgi-fcgi (bench/run) or
 * nginx (bench/fcgi_run). Each thread serves one connection at a time, for
 * as long as the connection lasts.
 *
 * Usage: fcgi_server [--threads N] [--bytes N] [--timeout SECONDS]
 * Listens on 127.0.0.1 with a port chosen by the kernel, prints the port on
 * the first line of standard output, ends on SIGTERM or after the time-out. */

#define _GNU_SOURCE
#include <fcgiapp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bench_common.h"

enum { kReadBufferSize = 256 * 1024 };

static long long defaultBytes = -1;

static void answer(FCGX_Request* request, char* buffer) {
  const char* query = FCGX_GetParam("QUERY_STRING", request->envp);
  if (!query)
    query = "";
  int check = strstr(query, "check=1") != NULL;
  uint32_t crc = 0xffffffffu;
  unsigned long long bodyLength = 0;
  for (;;) {
    int n = FCGX_GetStr(buffer, kReadBufferSize, request->in);
    if (n <= 0)
      break;
    bodyLength += (unsigned)n;
    if (check)
      crc = crc32Update(crc, (unsigned char*)buffer, (size_t)n);
  }
  if (check) {
    unsigned keys = 0;
    /* libfcgi adds FCGI_ROLE to the parameters that the client sent. */
    for (char** p = request->envp; *p; ++p)
      if (strncmp(*p, "FCGI_ROLE=", 10) != 0)
        ++keys;
    FCGX_FPrintF(request->out,
                 "Content-Type: text/plain\r\n\r\n"
                 "keys=%u body=%llu crc=%08x query=%s\n",
                 keys, bodyLength, crc ^ 0xffffffffu, query);
    return;
  }
  long long bytes = queryBytes(query, defaultBytes);
  if (bytes < 0) {
    FCGX_PutStr(kSmallResponse, (int)strlen(kSmallResponse), request->out);
    return;
  }
  FCGX_FPrintF(request->out,
               "Content-Type: application/octet-stream\r\n"
               "Content-Length: %lld\r\n\r\n",
               bytes);
  while (bytes > 0) {
    int chunk = bytes < kPatternSize ? (int)bytes : kPatternSize;
    if (FCGX_PutStr((const char*)patternBuffer, chunk, request->out) < 0)
      return;
    bytes -= chunk;
  }
}

static void* serve(void* arg) {
  int listener = (int)(intptr_t)arg;
  char* buffer = malloc(kReadBufferSize);
  FCGX_Request request;
  if (!buffer || FCGX_InitRequest(&request, listener, 0) != 0)
    return NULL;
  while (FCGX_Accept_r(&request) >= 0) {
    answer(&request, buffer);
    FCGX_Finish_r(&request);
  }
  return NULL;
}

int main(int argc, char** argv) {
  int threads = 16;
  unsigned timeout = 600;
  if (!parseServerOptions(argc, argv, &threads, &defaultBytes, &timeout, NULL))
    return 2;
  signal(SIGPIPE, SIG_IGN);
  if (FCGX_Init() != 0)
    return 1;
  int listener = openLoopbackListener();
  if (listener < 0)
    return 1;
  fillPattern();
  crc32Init();
  serveOnThreads(listener, threads, timeout, serve);
}
