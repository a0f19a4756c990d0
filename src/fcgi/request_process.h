// One FastCGI request, run as the CGI program runs one: in a process of its
// own, forked from the worker, whose standard streams are pipes that the
// worker pumps to and from the request's FastCGI streams.

#ifndef ZEDVARN_FCGI_REQUEST_PROCESS_H_
#define ZEDVARN_FCGI_REQUEST_PROCESS_H_

#include <fcgiapp.h>
#include <sys/types.h>

namespace zedvarn {

// A request process, forked before its request arrives so that the fork is
// not part of the request's time. It waits for the request's environment on
// its standard input, then calls runRequest with `programPath` as argument
// zero, that environment, and the rest of its standard input as the body.
// It starts from the worker's memory, in which no request has ever run, so
// runRequest finds the same fresh process as in the CGI program, and
// reportError ends this one request alone.
class RequestProcess {
 public:
  RequestProcess() = default;
  ~RequestProcess() { stop(); }
  RequestProcess(const RequestProcess&) = delete;
  RequestProcess& operator=(const RequestProcess&) = delete;

  // Forks the process. Returns false, with errno set, when the system has
  // no process or pipe to give.
  bool start(char* programPath);
  bool started() const { return pid_ > 0; }

  // Runs `request` (accepted, not yet finished) in the started process and
  // returns the application status for FCGI_END_REQUEST: the process's
  // exit status, or 128 plus the signal that ended it. When the web server
  // goes away the process is ended with SIGTERM, as web servers end a CGI
  // program whose client has gone. The process is used up.
  int serve(FCGX_Request* request);

  // Ends a started process that has had no request, and reaps it.
  void stop();

 private:
  pid_t pid_ = -1;
  int input_ = -1;   // the write end of its standard input
  int output_ = -1;  // the read ends of its standard output and error
  int error_ = -1;
};

// The answer when no request process can be had: a 503 and a line for the
// web server's log.
int answerWithoutProcess(FCGX_Request* request, char* programPath);

}  // namespace zedvarn

#endif  // ZEDVARN_FCGI_REQUEST_PROCESS_H_
