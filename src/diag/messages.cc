// The error and warning texts, letter for letter as users and their scripts
// know them.

#include "diag/messages.h"

namespace zedvarn {
namespace {

// clang-format off
constexpr ErrorRow kErrorRows[kLastErrorCode + 1] = {
    {500, "Error", ""},
    {500, "Error", "Out of memory."},
    {500, "Error", "Configuration file %s not found or unreadable."},
    {500, "Error", "Error reading config file zedvarn.cnf."},
    {503, "Unavailable", "Unable to connect to host '%s' at port %hu, errno %d."},
    {500, "Error", "Error creating socket, errno %d."},
    {500, "Error", "Error resolving host name '%s'."},
    {500, "Error", "No '=' character found in environment variable setting of '%s'."},
    {500, "Error", "No link found for path info '%s'."},
    {500, "Error", "Environment variable PATH_INFO not set."},
    {500, "Error", "Error sending data on socket: %d, errno %d."},
    {500, "Error", "Error receivng data on socket: %d, errno %d."},
    {500, "Error", "Bad data in CONTENT_LENGTH environment variable: '%s'."},
    {500, "Error", "Unable to determine local host name."},
    {500, "Error", "Unable to make stdout binary."},
    {500, "Error", "Server prematurely closed socket %d."},
    {500, "Error", "Error initializing WinSock."},
    {500, "Error", "Invalid WinSock version."},
    {500, "Error", "Request body ended after %lu of %lu bytes."},
    {500, "Error", "Error writing data to standard output, errno %ld."},
    {503, "Unavailable", "Too busy: %lu requests in flight already."},
    {500, "Error", "Error reading the request body after %lu bytes."},
};

// A warning's number is its index, so entry 0 is a blank that puts number 1 in its place. The size
// comes from kLastWarningCode: raising that without adding a text here would leave a null pointer,
// not an empty string. Arguments must be passed in the order of the placeholders, so number 2
// takes the value first and then the keyword, while number 3 takes the keyword alone.
constexpr const char* kWarningMessages[kLastWarningCode + 1] = {
    "",
    "Invalid keyword '%s' in configuration file.",
    "Invalid data '%s' for keyword '%s' in configuration file.",
    "Not enough parameters for keyword '%s' in configuration file.",
    "No parameters for keyword '%s' in configuration file.",
    "Invalid link protocol '%s' specified in configuration file.",
    "Bad port number '%s' specified in configuration file.",
    "Invalid protocol %ld' requested.",
    "Invalid link option '%s' specified in configuration file.",
    "Invalid data '%s' for link option '%s' in configuration file.",
};
// clang-format on

}  // namespace

// The reference points into a static table and stays valid while the process runs. Row 0 answers
// numbers below 1 or above 21.
const ErrorRow& errorRow(long code) {
  return code >= 1 && code <= kLastErrorCode ? kErrorRows[code] : kErrorRows[0];
}

// Relies on the range check in errorRow: 8 gives the text about a missing link, while 22 reaches
// row 0 and gives "".
const char* errorMessageFormat(long code) { return errorRow(code).format; }

// Without the lower bound, a negative number would read before the start of the array.
const char* warningMessageFormat(long code) {
  return code >= 1 && code <= kLastWarningCode ? kWarningMessages[code] : "";
}

}  // namespace zedvarn
