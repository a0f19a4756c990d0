// The link transaction: one connection to the route's application server,
// the request stream out, the response relayed until the server closes.

#ifndef ZEDVARN_LINK_TRANSACTION_H_
#define ZEDVARN_LINK_TRANSACTION_H_

#include <stdint.h>

#include "cgi/environment.h"
#include "config/link_table.h"

namespace zedvarn {

// For links of protocol tcp and unix. Returns once the server has closed and
// its bytes are on standard output; every failure ends the run through
// reportError. With `failover` the links after `link` with the same path
// stand in for a server that cannot be reached (see connectToServer);
// nothing is tried again once the request stream has started. `content`
// holds `contentLength` bytes and may be null when that is 0.
void runTransaction(const EnvironmentList& environment,
                    const unsigned char* content, uint32_t contentLength,
                    const Link& link, bool failover);

}  // namespace zedvarn

#endif  // ZEDVARN_LINK_TRANSACTION_H_
