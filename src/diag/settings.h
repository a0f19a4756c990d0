// The two switches of the diagnostics: the debug trace and the error page's
// detail block. The configuration file sets them.

#ifndef ZEDVARN_DIAG_SETTINGS_H_
#define ZEDVARN_DIAG_SETTINGS_H_

namespace zedvarn {

struct Settings {
  int debugEnabled = 0;  // nonzero: trace lines go to "zedvarn.dbg"
  int terseErrors = 0;   // nonzero: the error page leaves out its details
};

// Set only while the configuration file is read; both 0 until then.
extern Settings settings;

// Both switches back to 0, for tests.
void resetSettings();

}  // namespace zedvarn

#endif  // ZEDVARN_DIAG_SETTINGS_H_
