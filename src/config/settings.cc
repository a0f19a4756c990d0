// The process-wide switches.

#include "config/settings.h"

namespace zedvarn {

Settings settings;

void resetSettings() { settings = Settings{}; }

}  // namespace zedvarn
