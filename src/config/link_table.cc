// The routing table as a singly linked list in file order.

#include "config/link_table.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "config/ascii.h"
#include "diag/diagnostics.h"

namespace zedvarn {

LinkTable* newLinkTable() {
  LinkTable* table = new (std::nothrow) LinkTable{nullptr, nullptr};
  if (table == nullptr) {
    reportError(1);
  }
  return table;
}

void addLink(LinkTable* table, const char* path, std::int32_t protocol,
             const char* host, std::uint16_t port) {
  std::size_t pathSize = std::strlen(path) + 1;
  std::size_t hostSize = std::strlen(host) + 1;
  char* pathCopy = static_cast<char*>(std::malloc(pathSize));
  char* hostCopy = static_cast<char*>(std::malloc(hostSize));
  if (pathCopy == nullptr || hostCopy == nullptr) {
    reportError(1);
  }
  std::memcpy(pathCopy, path, pathSize);
  std::memcpy(hostCopy, host, hostSize);
  Link* link =
      new (std::nothrow) Link{pathCopy, protocol, hostCopy, port, nullptr};
  if (link == nullptr) {
    reportError(1);
  }
  if (table->last == nullptr) {
    table->first = link;
  } else {
    table->last->next = link;
  }
  table->last = link;
}

const Link* findLink(const LinkTable* table, const char* pathInfo) {
  for (const Link* link = table->first; link != nullptr; link = link->next) {
    if (equalsIgnoringAsciiCase(link->path, pathInfo)) {
      return link;
    }
  }
  for (const Link* link = table->first; link != nullptr; link = link->next) {
    if (std::strcmp(link->path, "*") == 0) {
      return link;
    }
  }
  return nullptr;
}

}  // namespace zedvarn
