// A stand-in for the process's end, linked into tests and fuzz targets in
// place of the real one: ending the process throws instead, so that fatal
// paths can be run and checked without losing the test process.

#ifndef ZEDVARN_PLATFORM_TESTING_TRAPPED_EXIT_H_
#define ZEDVARN_PLATFORM_TESTING_TRAPPED_EXIT_H_

namespace zedvarn::testing {

struct ProcessEnded {
  int status;
};

}  // namespace zedvarn::testing

#endif  // ZEDVARN_PLATFORM_TESTING_TRAPPED_EXIT_H_
