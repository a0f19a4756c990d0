// The request stream: how a CGI request travels to the application server.
//
//   magic cookie   09 23 19 63
//   major, minor   1, 0
//   key count      N + 1
//   N key records  one per non-empty environment entry, in list order,
//                  then one for the added entry, if any
//   content key    "XGANTREL_CONTENT_DATA" with the request body as value
//
// A key record is a name length, the name, a value length and the value.
// Every integer is unsigned 32-bit, most significant byte first; there are
// no terminators or filler bytes.

#ifndef ZEDVARN_LINK_REQUEST_STREAM_H_
#define ZEDVARN_LINK_REQUEST_STREAM_H_

#include <stdint.h>

#include "cgi/environment.h"
#include "diag/outcome.h"
#include "diag/trace.h"
#include "link/send_buffer.h"
#include "platform/net.h"

namespace zedvarn {

inline constexpr unsigned char kMagicCookie[4] = {0x09, 0x23, 0x19, 0x63};
inline constexpr char kContentKeyName[] = "XGANTREL_CONTENT_DATA";

// `value` in network byte order into `out[0..3]`.
void encodeUint32(uint32_t value, unsigned char* out);

// Writes the whole stream into `buffer`, which sends as it fills; the
// caller sends what is left. An entry is split at its first "="; one
// without any gives an empty value. `addedEntry`, unless empty, is one more
// entry after the environment's (the CONTENT_LENGTH of a body the web server
// did not announce). Each step is traced.
RequestOutcome writeRequestStream(SendBuffer* buffer, SocketHandle socket,
                                  const EnvironmentList& environment,
                                  TextView addedEntry,
                                  const unsigned char* content,
                                  uint32_t contentLength, const Trace& trace);

}  // namespace zedvarn

#endif  // ZEDVARN_LINK_REQUEST_STREAM_H_
