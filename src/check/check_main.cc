// zedvarn-check: the configuration checker, for administrators and scripts.
// Never started by a web server; the gateway itself takes no arguments.

#include "check/checker.h"

int main(int argumentCount, char** arguments) {
  return zedvarn::runCheck(argumentCount, arguments);
}
