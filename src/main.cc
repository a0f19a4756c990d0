// zedvarn: a CGI gateway that forwards each request to an application server.

#include "driver/request_driver.h"

int main(int argumentCount, char** arguments, char** environment) {
  return zedvarn::runRequest(argumentCount, arguments, environment);
}
