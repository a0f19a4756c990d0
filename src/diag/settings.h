// The two switches of the diagnostics: the debug trace and the error page's
// detail block. The configuration file sets them; each request has its own
// copy.

#ifndef ZEDVARN_DIAG_SETTINGS_H_
#define ZEDVARN_DIAG_SETTINGS_H_

namespace zedvarn {

struct Settings {
  int debugEnabled = 0;  // nonzero: the request is traced
  int terseErrors = 0;   // nonzero: the error page leaves out its details
  // nonzero: each trace line's message begins with the request's id
  int traceRequestId = 0;
};

}  // namespace zedvarn

#endif  // ZEDVARN_DIAG_SETTINGS_H_
