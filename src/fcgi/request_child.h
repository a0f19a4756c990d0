// One FastCGI request, run as the CGI program runs one: in a process of its
// own, forked from the worker, whose standard streams are pipes that the
// worker pumps to and from the request's FastCGI streams.

#ifndef ZEDVARN_FCGI_REQUEST_CHILD_H_
#define ZEDVARN_FCGI_REQUEST_CHILD_H_

#include <fcgiapp.h>

namespace zedvarn {

// Runs `request` (accepted, not yet finished) in a child process that calls
// runRequest with `programPath` as argument zero and the request's
// parameters as its environment. Returns the application status for
// FCGI_END_REQUEST: the child's exit status, or 128 plus the signal that
// ended it. When the web server goes away the child is ended with SIGTERM,
// as web servers end a CGI program whose client has gone.
int serveRequest(FCGX_Request* request, char* programPath);

}  // namespace zedvarn

#endif  // ZEDVARN_FCGI_REQUEST_CHILD_H_
