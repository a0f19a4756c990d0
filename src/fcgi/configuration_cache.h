// zedvarn.cnf for a long-lived responder: read once at start, with its
// warnings written then, and read again only when one stat of the file
// shows that it changed, so that an edit takes effect for the next request
// without a restart.

#ifndef ZEDVARN_FCGI_CONFIGURATION_CACHE_H_
#define ZEDVARN_FCGI_CONFIGURATION_CACHE_H_

#include <memory>
#include <mutex>
#include <string>

#include "config/configuration_file.h"
#include "platform/file_stamp.h"
#include "util/byte_stream.h"

namespace zedvarn::fcgi {

// One reading of the file: the configuration and its warning lines, as the
// gateway writes them. Requests share it; it lives until the last of them
// is done with it.
class LoadedConfiguration {
 public:
  LoadedConfiguration(Configuration* configuration, std::string warningLines)
      : configuration_(configuration), warningLines_(std::move(warningLines)) {}
  ~LoadedConfiguration() { deleteConfiguration(configuration_); }
  LoadedConfiguration(const LoadedConfiguration&) = delete;
  LoadedConfiguration& operator=(const LoadedConfiguration&) = delete;

  const Configuration* configuration() const { return configuration_; }
  const std::string& warningLines() const { return warningLines_; }

 private:
  Configuration* configuration_;
  std::string warningLines_;
};

class ConfigurationCache {
 public:
  // `programName` begins the warning lines; `log` gets them whenever the
  // file is read, at start and after each change.
  ConfigurationCache(const char* programName, ByteSink log);

  // The configuration as the file is now: one stat, and a read when it
  // changed. Null when the file cannot be read; the request then reads it
  // itself and ends with error 2, as the CGI program does.
  std::shared_ptr<const LoadedConfiguration> current();

 private:
  std::shared_ptr<const LoadedConfiguration> read(const FileStamp& stamp);

  const char* programName_;
  ByteSink log_;
  std::mutex mutex_;  // guards the two below, and one read at a time
  FileStamp stamp_{};
  std::shared_ptr<const LoadedConfiguration> loaded_;
};

}  // namespace zedvarn::fcgi

#endif  // ZEDVARN_FCGI_CONFIGURATION_CACHE_H_
