// The environment list: the CGI variables as the process was given them.

#ifndef ZEDVARN_CGI_ENVIRONMENT_H_
#define ZEDVARN_CGI_ENVIRONMENT_H_

#include <stddef.h>

#include "util/text_view.h"

namespace zedvarn {

// `count` entries in the environment's own order, each normally name=value.
// Every entry views a NUL-terminated text of the process environment, so a
// value taken from its end can be handed on as a C string.
struct EnvironmentList {
  const TextView* entries;
  size_t count;
};

// The list from the null-terminated array the start-up provides; entries
// that begin with "=" are not part of it. The list's array comes from
// operator new[]; freeEnvironmentList gives it back.
EnvironmentList makeEnvironmentList(char** environment);

void freeEnvironmentList(EnvironmentList* list);

// The value of the first entry whose name (the text before its first "=")
// equals `name` ignoring ASCII case, as the NUL-terminated rest of that
// entry; null when no entry has that name.
const char* lookupEnvironment(const EnvironmentList& list, TextView name);

}  // namespace zedvarn

#endif  // ZEDVARN_CGI_ENVIRONMENT_H_
