// The version text: one line per building-environment entry (key padded to
// a common width, ": ", value), then the build kind line.
// Thread-safety: reads the building environment without a lock.
#ifndef BASE_VERSION_H_
#define BASE_VERSION_H_

#include <string>

namespace base {

// Returns the version text.
std::string GetVersionInfo();

// Writes the version text and a line end to standard output.
void ShowVersion();

}  // namespace base

#endif  // BASE_VERSION_H_
