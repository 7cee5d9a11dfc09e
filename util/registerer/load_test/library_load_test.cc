// Loads the shared library into a process that has not linked any of it
// and checks what its static initialisation writes to standard error: the
// load-time registrations come first, in their fixed order.
//
// Usage: registerer_library_load_test <path to libsstable.so>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

std::string g_library_path;

// Runs dlopen(path) with file descriptor 2 sent to a temporary file and
// returns what was written there, split into lines.
std::vector<std::string> LoadCapturingStderr(const std::string& path,
                                             void** handle) {
  char tmpl[] = "/tmp/library_load_test.XXXXXX";
  const int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  fflush(stderr);
  const int saved = dup(2);
  dup2(fd, 2);
  *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(tmpl);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  unlink(tmpl);
  return lines;
}

TEST(LibraryLoadTest, RegistrationsComeFirstInTableOrder) {
  ASSERT_FALSE(g_library_path.empty());
  void* handle = nullptr;
  const std::vector<std::string> lines =
      LoadCapturingStderr(g_library_path, &handle);
  ASSERT_NE(nullptr, handle) << dlerror();

  const char* expected[] = {"DocIDSharding",       "DocIDRangeSharding",
                            "FingerprintSharding", "TavrinWordIDSharding",
                            "FilePosix",           "KeyRangeSharding"};
  std::ostringstream all;
  for (const std::string& line : lines) all << line << "\n";
  ASSERT_GE(lines.size(), 6U) << all.str();
  for (size_t i = 0; i < 6; ++i) {
    const std::string& line = lines[i];
    const std::string text =
        std::string("] register instance ") + expected[i] + " suc.";
    EXPECT_EQ(0U, line.find('[')) << line;
    EXPECT_NE(std::string::npos, line.find(":INFO:")) << line;
    ASSERT_GE(line.size(), text.size()) << all.str();
    EXPECT_EQ(text, line.substr(line.size() - text.size()))
        << "line " << i << " of:\n"
        << all.str();
  }
  // No registration fails or is repeated.
  size_t registrations = 0;
  for (const std::string& line : lines) {
    if (line.find("register instance ") != std::string::npos) ++registrations;
  }
  EXPECT_EQ(6U, registrations) << all.str();
  // The library stays loaded: its registry lives until the process ends.
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1) g_library_path = argv[1];
  return RUN_ALL_TESTS();
}
