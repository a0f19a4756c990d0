// The routing table as a singly linked list in file order. Memory comes from
// operator new, which reports error 1 itself when there is none.

#include "config/link_table.h"

#include <string.h>

#include "util/ascii.h"

namespace zedvarn {
namespace {

// The size includes the terminating null. The copy comes from new[], so its owner must release it
// with delete[], as deleteLinkTable does.
char* copyText(const char* text) {
  size_t size = strlen(text) + 1;
  char* copy = new char[size];
  memcpy(copy, text, size);
  return copy;
}

bool isDefaultRoute(const Link* link) { return strcmp(link->path, "*") == 0; }

}  // namespace

LinkTable* newLinkTable() { return new LinkTable{nullptr, nullptr}; }

void deleteLinkTable(LinkTable* table) {
  if (table == nullptr) {
    return;
  }
  Link* link = table->first;
  while (link != nullptr) {
    // Read before the record is deleted, since `link->next` is gone afterwards.
    Link* next = link->next;
    delete[] link->path;
    delete[] link->host;
    delete link;
    link = next;
  }
  delete table;
}

void addLink(LinkTable* table, const char* path, int32_t protocol,
             const char* host, uint16_t port, const LinkOptions& options,
             uint32_t optionsSetMask) {
  // The values follow the order of the fields in Link, so a field added in the middle shifts them.
  // The last 0 is `line`: no configuration line is known here.
  Link* link = new Link{copyText(path), protocol, copyText(host), port,
                        nullptr,        options,  optionsSetMask, 0};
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
  // Runs only after the whole list had no equal path, so a "*" placed before "/a" does not take
  // requests for "/a".
  for (const Link* link = table->first; link != nullptr; link = link->next) {
    if (isDefaultRoute(link)) {
      return link;
    }
  }
  return nullptr;
}

const Link* findNextLink(const Link* link) {
  // Starting behind `link` means repeated calls move towards the end of the list and must finish.
  // A record with an ordinary path does not go on to a default route.
  for (const Link* next = link->next; next != nullptr; next = next->next) {
    if (isDefaultRoute(link)
            ? isDefaultRoute(next)
            : equalsIgnoringAsciiCase(next->path, link->path)) {
      return next;
    }
  }
  return nullptr;
}

}  // namespace zedvarn
