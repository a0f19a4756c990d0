// The request driver: one run of the gateway for one web request.

#ifndef ZEDVARN_DRIVER_REQUEST_DRIVER_H_
#define ZEDVARN_DRIVER_REQUEST_DRIVER_H_

#include "cgi/environment.h"
#include "config/link_table.h"

namespace zedvarn {

// The entry, with the command line and the null-terminated environment as
// the start-up provides them. Returns the exit status 0; every failure ends
// the process through reportError with status 1.
int runRequest(int argumentCount, char** arguments, char** environment);

// Reads the body that CONTENT_LENGTH announces and runs the transaction of
// the link's protocol, with failover to the links after it when `failover`
// is set. A body that ends early is error 18: nothing is sent.
void forwardRequest(const EnvironmentList& environment, const Link& link,
                    bool failover);

}  // namespace zedvarn

#endif  // ZEDVARN_DRIVER_REQUEST_DRIVER_H_
