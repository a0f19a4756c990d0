// The process-wide switches.

#include "diag/settings.h"

namespace zedvarn {

Settings settings;

void resetSettings() { settings = Settings{}; }

}  // namespace zedvarn
