// The CGI program's entry: one run of the gateway for one web request,
// over the process's own environment and standard streams.

#ifndef ZEDVARN_DRIVER_REQUEST_DRIVER_H_
#define ZEDVARN_DRIVER_REQUEST_DRIVER_H_

namespace zedvarn {

// The entry, with the command line and the null-terminated environment as
// the start-up provides them. Starts the socket layer (errors 16, 17), runs
// the request through serveRequest and returns the exit status: 0, or 1
// after the failure's error line, drain and page. Running out of memory
// reports error 1 the same way and ends the process.
int runRequest(int argumentCount, char** arguments, char** environment);

}  // namespace zedvarn

#endif  // ZEDVARN_DRIVER_REQUEST_DRIVER_H_
