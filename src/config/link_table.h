// The routing table: which application server serves which path info.

#ifndef ZEDVARN_CONFIG_LINK_TABLE_H_
#define ZEDVARN_CONFIG_LINK_TABLE_H_

#include <stdint.h>

#include "config/link_options.h"

namespace zedvarn {

inline constexpr int32_t kProtocolTcp = 1;
// A Unix-domain stream socket, where the platform has them.
inline constexpr int32_t kProtocolUnix = 2;

// One configured route. Records and their texts are made once and never
// changed; they live as long as their table.
struct Link {
  char* path;  // the path-info key; "*" makes the record a default route
  int32_t protocol;
  // tcp: a host name, a dotted IPv4 address, an IPv6 address (brackets
  // optional) or "-" for this machine; unix: the socket's path
  char* host;
  uint16_t port;  // 0 for unix
  Link* next;
  LinkOptions options;
  // Which options the link line set itself, bit i for row i of the option
  // table; the others came from the file's defaults.
  uint32_t optionsSetMask;
  // The line of the configuration file that made the record, 1 for the
  // first; 0 when it came from elsewhere. For the checker's reports.
  int line = 0;
};

// Records in the order they were added; both ends null while empty.
struct LinkTable {
  Link* first;
  Link* last;
};

// An empty table.
LinkTable* newLinkTable();

// Frees the table, its records and their texts; null is ignored.
void deleteLinkTable(LinkTable* table);

// Appends a record holding copies of `path` and `host`. The values are not
// checked here.
void addLink(LinkTable* table, const char* path, int32_t protocol,
             const char* host, uint16_t port,
             const LinkOptions& options = LinkOptions{},
             uint32_t optionsSetMask = 0);

// The earliest record whose path equals `pathInfo` ignoring ASCII case;
// failing that the earliest default route; failing that null.
const Link* findLink(const LinkTable* table, const char* pathInfo);

// The next record after `link` that serves the same requests: one with the
// same path ignoring ASCII case, or for a default route the next default
// route. Null when there is none. Used only when failover is on.
const Link* findNextLink(const Link* link);

}  // namespace zedvarn

#endif  // ZEDVARN_CONFIG_LINK_TABLE_H_
