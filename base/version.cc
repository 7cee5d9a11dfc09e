/*
 * Builds the version text in two passes over the building environment, one to find the column
 * width and one to write the padded lines, and prints it.
 */
#include "base/version.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "base/env.h"

namespace base {

std::string GetVersionInfo() {
  std::vector<std::pair<std::string, std::string> > envs;
  ListBuildingEnvs(&envs);
  size_t width = 0;
  for (const auto& env : envs) {
    // With "target" and "builder" the width is 8, so the longest key still gets one blank.
    if (env.first.size() + 1 > width) width = env.first.size() + 1;
  }
  std::string text;
  for (const auto& env : envs) {
    text += env.first;
    text.append(width - env.first.size(), ' ');
    text += ": ";
    text += env.second;
    text += '\n';
  }
  text += "Debug build (NDEBUG not #defined)\n";
  return text;
}

void ShowVersion() {
  const std::string text = GetVersionInfo();
  fwrite(text.data(), 1, text.size(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

}  // namespace base
