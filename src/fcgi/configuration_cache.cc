// The stat-checked configuration.

#include "fcgi/configuration_cache.h"

#include <utility>

namespace zedvarn::fcgi {
namespace {

// A byte sink over a string, which is the context; 0 reports success.
int appendTo(void* context, const void* bytes, std::size_t count) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(bytes),
                                             count);
  return 0;
}

}  // namespace

ConfigurationCache::ConfigurationCache(const char* programName, ByteSink log)
    : programName_(programName), log_(log) {
  std::lock_guard<std::mutex> lock(mutex_);
  stamp_ = fileStamp(kConfigurationFileName);
  loaded_ = read(stamp_);
}

std::shared_ptr<const LoadedConfiguration> ConfigurationCache::current() {
  FileStamp stamp = fileStamp(kConfigurationFileName);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!(stamp == stamp_)) {
    // Stored before the read and whatever its result, so a file that failed to load is not tried
    // again until its stamp changes.
    stamp_ = stamp;
    loaded_ = read(stamp);
  }
  // The pointer is copied under the lock; a request holding an earlier configuration keeps it
  // alive after a reload.
  return loaded_;
}

// Both callers hold the mutex, so this must not lock it again.
std::shared_ptr<const LoadedConfiguration> ConfigurationCache::read(
    const FileStamp& stamp) {
  if (!stamp.exists) {
    return nullptr;
  }
  std::string warnings;
  WarningLines lines{ByteSink{appendTo, &warnings}, programName_};
  Configuration* configuration =
      readConfigurationFile(kConfigurationFileName, writeWarningLines, &lines);
  if (configuration == nullptr) {
    return nullptr;
  }
  if (!warnings.empty()) {
    writeTo(log_, warnings.data(), warnings.size());
  }
  // Takes over the configuration, which its destructor deletes; the warnings are moved only after
  // the log had them.
  return std::make_shared<const LoadedConfiguration>(configuration,
                                                     std::move(warnings));
}

}  // namespace zedvarn::fcgi
