// The configuration file "zedvarn.cnf": links, switches and link defaults.
//
// Two layers: parseConfiguration turns the file's bytes into a Configuration
// value and hands every warning, with its line number, to a sink the caller
// chooses; readConfiguration is the gateway's use of it, over the file in
// the working directory, with warnings written as the gateway's lines.

#ifndef ZEDVARN_CONFIG_CONFIGURATION_FILE_H_
#define ZEDVARN_CONFIG_CONFIGURATION_FILE_H_

#include <stddef.h>

#include "config/link_options.h"
#include "config/link_table.h"
#include "diag/settings.h"
#include "util/text_view.h"

namespace zedvarn {

inline constexpr char kConfigurationFileName[] = "zedvarn.cnf";

// Lines are read in pieces of at most this many bytes, the line feed
// included; a longer line is handled as several lines.
inline constexpr size_t kConfigPieceLimit = 1023;

// What a file says. Made once and never freed.
struct Configuration {
  LinkTable* links;
  Settings settings;  // debug and terseErrors; 0 unless the file sets them
  int failover;       // 1: an unreachable route's server gives way to the next
                      // link of the same path
  // The options of every link that does not set its own; as the file's last
  // statement for each sets it, else the option's default.
  LinkOptions linkDefaults;
};

// One warning about a line: the warning's code (a WarningCode) and the texts
// for its placeholders, in order (unused ones null), valid only during the
// call.
struct ConfigurationWarning {
  int line;  // 1 for the file's first line; a piece of a long line counts
             // as the line it is part of
  long code;
  const char* arguments[2];
};

// Where warnings go; `context` is the caller's.
using WarningSink = void (*)(void* context,
                             const ConfigurationWarning& warning);

// Reads the file's bytes as they stand on disk, as Windows text mode reads
// them on every platform, so that one file means the same everywhere: CR LF
// is one LF and a byte 0x1A ends the file. Memory comes from operator new.
Configuration* parseConfiguration(TextView fileBytes, WarningSink sink,
                                  void* context);

// Reads "zedvarn.cnf" in the working directory and sets `settings`. A file
// that cannot be opened is error 2; bad lines are warnings on standard
// error, written exactly as the gateway always wrote them.
Configuration* readConfiguration();

// The sink of readConfiguration: reportWarning with the arguments.
void reportConfigurationWarning(void* context,
                                const ConfigurationWarning& warning);

// 1 for "true", "on", "1", "+"; 0 for "false", "off", "0", "-" (ASCII case
// ignored); -1 for anything else.
int parseBoolean(TextView word);

}  // namespace zedvarn

#endif  // ZEDVARN_CONFIG_CONFIGURATION_FILE_H_
