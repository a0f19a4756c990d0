// The three streams of one CGI request: where its body comes from, where
// its answer (or error page) goes, and where its error and warning lines go.

#ifndef ZEDVARN_CGI_REQUEST_STREAMS_H_
#define ZEDVARN_CGI_REQUEST_STREAMS_H_

#include "util/byte_stream.h"

namespace zedvarn {

struct RequestStreams {
  ByteSource input;  // the request body, read as raw bytes
  ByteSink output;   // the relayed response or the error page, raw bytes
  ByteSink errors;   // one line per error or warning
};

// The CGI program's: standard input, output and error.
RequestStreams standardStreams();

}  // namespace zedvarn

#endif  // ZEDVARN_CGI_REQUEST_STREAMS_H_
