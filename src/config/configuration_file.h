// The configuration file "zedvarn.cnf": links, switches and link defaults.
//
// parseConfiguration turns the file's bytes into a Configuration value and
// hands every warning, with its line number, to a sink the caller chooses;
// readConfigurationFile does the same for a file.

#ifndef ZEDVARN_CONFIG_CONFIGURATION_FILE_H_
#define ZEDVARN_CONFIG_CONFIGURATION_FILE_H_

#include <stddef.h>

#include "config/link_options.h"
#include "config/link_table.h"
#include "diag/settings.h"
#include "util/byte_stream.h"
#include "util/text_view.h"

namespace zedvarn {

inline constexpr char kConfigurationFileName[] = "zedvarn.cnf";

// Lines are read in pieces of at most this many bytes, the line feed
// included; a longer line is handled as several lines.
inline constexpr size_t kConfigPieceLimit = 1023;

// What a file says. Nothing in it changes once it is made, so requests on
// several threads may share one.
struct Configuration {
  LinkTable* links;
  // debug, terseErrors and traceRequestId; 0 unless the file sets them
  Settings settings;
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

// A WarningSink's context for writeWarningLines.
struct WarningLines {
  ByteSink errors;
  const char* programName;
};

// The sink that writes each warning as the gateway's warning line, with
// the program name and to the stream of the WarningLines at `context`.
void writeWarningLines(void* context, const ConfigurationWarning& warning);

// Reads the file at `path` and parses it; null when it cannot be opened or
// is no file that can be read (a directory).
Configuration* readConfigurationFile(const char* path, WarningSink sink,
                                     void* context);

// Frees a configuration of parseConfiguration or readConfigurationFile, its
// table and its links; null is ignored.
void deleteConfiguration(Configuration* configuration);

// 1 for "true", "on", "1", "+"; 0 for "false", "off", "0", "-" (ASCII case
// ignored); -1 for anything else.
int parseBoolean(TextView word);

}  // namespace zedvarn

#endif  // ZEDVARN_CONFIG_CONFIGURATION_FILE_H_
