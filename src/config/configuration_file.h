// The configuration file "zedvarn.cnf": links and the two switches.

#ifndef ZEDVARN_CONFIG_CONFIGURATION_FILE_H_
#define ZEDVARN_CONFIG_CONFIGURATION_FILE_H_

#include <string>
#include <string_view>

#include "config/link_table.h"

namespace zedvarn {

inline constexpr char kConfigurationFileName[] = "zedvarn.cnf";

// Lines are read in pieces of at most this many bytes, the line feed
// included; a longer line is handled as several lines.
inline constexpr std::size_t kConfigPieceLimit = 1023;

// Reads "zedvarn.cnf" in the working directory, sets `settings` and returns
// the table. A file that cannot be opened is error 2; bad lines are warnings.
LinkTable* readConfiguration();

// The same over the file's bytes as they stand on disk.
LinkTable* parseConfiguration(std::string_view fileBytes);

// The bytes as a reader in Windows text mode sees them, on every platform,
// so that one file means the same everywhere: CR LF becomes LF and a byte
// 0x1A ends the file.
std::string textModeView(std::string_view fileBytes);

// Handles one piece whose content ends before its first NUL and "#".
void parseConfigLine(LinkTable* table, std::string_view line);

// 1 for "true", "on", "1", "+"; 0 for "false", "off", "0", "-" (ASCII case
// ignored); -1 for anything else.
int parseBoolean(std::string_view word);

}  // namespace zedvarn

#endif  // ZEDVARN_CONFIG_CONFIGURATION_FILE_H_
