// The error and warning texts, letter for letter as users and their scripts
// know them.

#include "diag/messages.h"

namespace zedvarn {
namespace {

// clang-format off
constexpr const char* kErrorMessages[kLastErrorCode + 1] = {
    "",
    "Out of memory.",
    "Configuration file %s not found or unreadable.",
    "Error reading config file zedvarn.cnf.",  // reserved
    "Unable to connect to host '%s' at port %hu, errno %d.",
    "Error creating socket, errno %d.",
    "Error resolving host name '%s'.",
    "No '=' character found in environment variable setting of '%s'.",  // reserved
    "No link found for path info '%s'.",
    "Environment variable PATH_INFO not set.",  // reserved
    "Error sending data on socket: %d, errno %d.",
    "Error receivng data on socket: %d, errno %d.",
    "Bad data in CONTENT_LENGTH environment variable: '%s'.",
    "Unable to determine local host name.",
    "Unable to make stdout binary.",  // reserved
    "Server prematurely closed socket %d.",
    "Error initializing WinSock.",
    "Invalid WinSock version.",
    "Request body ended after %lu of %lu bytes.",
};

constexpr const char* kWarningMessages[kLastWarningCode + 1] = {
    "",
    "Invalid keyword '%s' in configuration file.",
    "Invalid data '%s' for keyword '%s' in configuration file.",
    "Not enough parameters for keyword '%s' in configuration file.",
    "No parameters for keyword '%s' in configuration file.",
    "Invalid link protocol '%s' specified in configuration file.",
    "Bad port number '%s' specified in configuration file.",
    "Invalid protocol %ld' requested.",
};
// clang-format on

}  // namespace

const char* errorMessageFormat(long code) {
  return code >= 1 && code <= kLastErrorCode ? kErrorMessages[code] : "";
}

const char* warningMessageFormat(long code) {
  return code >= 1 && code <= kLastWarningCode ? kWarningMessages[code] : "";
}

}  // namespace zedvarn
