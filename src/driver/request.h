// One request as a value: what the caller gives (the environment, the
// streams, optionally a configuration and a trace sink), everything the
// request owns while it runs, and the call that runs it and returns how it
// ended.
//
// Requests share nothing: each caller makes a Request for each request and
// keeps it until it has written the outcome, so that any number of requests
// can run in one process, one after another or on several threads at once.
// Only running out of memory ends the process (see diag/out_of_memory.h).

#ifndef ZEDVARN_DRIVER_REQUEST_H_
#define ZEDVARN_DRIVER_REQUEST_H_

#include "cgi/environment.h"
#include "cgi/request_body.h"
#include "cgi/request_streams.h"
#include "config/configuration_file.h"
#include "diag/outcome.h"
#include "diag/settings.h"
#include "link/transaction.h"
#include "util/byte_stream.h"

namespace zedvarn {

struct Request {
  Request() = default;
  ~Request() { deleteConfiguration(ownConfiguration); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Given by the caller before serveRequest; each must stay valid as long
  // as the Request.
  //
  // Argument zero of the program: it begins every error and warning line
  // and names the program on the error page.
  const char* programName = "zedvarn";
  // The CGI variables, in their own order; all of them are forwarded.
  EnvironmentList environment = {nullptr, 0};
  RequestStreams streams = {};
  // The configuration to route by, shared and unchanged; null: the request
  // reads "zedvarn.cnf" in the working directory itself, with the
  // warnings of its bad lines on the request's error stream.
  const Configuration* configuration = nullptr;
  // Where trace lines go when the configuration turns debug on; no sink:
  // "zedvarn.dbg" in the working directory.
  ByteSink traceSink = {nullptr, nullptr};
  // A socket to watch while the server is connected to and its response
  // awaited (see SocketWatch); none by default.
  SocketWatch watch;
  // The request's id, which begins each trace line's message when the
  // configuration turns traceRequestId on; null: the web server's
  // X-Request-ID (HTTP_X_REQUEST_ID) when it is a valid one, else the
  // process's id.
  const char* requestId = nullptr;
  // Where given, a request whose transaction succeeds leaves its server's
  // socket open here for the caller to close (closeSocket) once it has
  // passed the answer on, so that the close does not stand between the
  // server's end and the answer's; it is kNoSocket after any other end.
  SocketHandle* serverSocketLeftOpen = nullptr;

  // The request's own, made and released with it.
  Settings settings;                          // the configuration's switches
  Configuration* ownConfiguration = nullptr;  // the one it read itself
  RequestBody body;
  LinkSession link;
  char processIdText[24] = "";
};

// Runs `request` as the CGI program runs one: reads the configuration (when
// none is given), picks the link for PATH_INFO, reads the body that
// CONTENT_LENGTH announces (or, without it, the whole input when the web
// server names a Transfer-Encoding: see RequestBody) and runs the
// transaction, whose response goes to the output as it arrives. Returns
// success, or the first error in this order: the configuration file (2),
// the link (8), CONTENT_LENGTH (12), the body's memory (1), a body that ends
// early (18), then the transaction's (13, 6, 5, 4, 10, 15, 11, and 19 when
// the output fails). A link whose protocol has no transaction is warning 7
// and a success with nothing on the output. The socket layer must be
// started.
RequestOutcome serveRequest(Request* request);

// Reports a failed outcome as the CGI program does: its error line on the
// error stream, then the rest of the body read and dropped, then
// the error page on the output; after error 19, whose output failed, the
// line alone.
void writeRequestFailure(Request* request, const RequestOutcome& outcome);

// The same without reading the body first: for a caller whose web server
// reads the answer while it still writes the body, and who drops the rest
// of the body itself afterwards.
void writeRequestFailureBeforeBody(Request* request,
                                   const RequestOutcome& outcome);

}  // namespace zedvarn

#endif  // ZEDVARN_DRIVER_REQUEST_H_
