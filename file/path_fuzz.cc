// Fuzzes the path arithmetic of file::File: arbitrary bytes must never
// crash it, and the results must keep their structural promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "file/file.h"

namespace {

// Calls abort directly, so the checks also hold in builds where assert is disabled.
void Require(bool condition) {
  if (!condition) abort();
}

// The size comparison must come first, or the subtraction would wrap for a longer suffix.
bool IsSuffix(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The first NUL separates the two arguments: "a", NUL, "/b" joins "a" with "/b". Without one,
  // the whole input is the path.
  const size_t split = input.find('\0');
  const std::string path = input.substr(0, split);
  const std::string other =
      split == std::string::npos ? std::string() : input.substr(split + 1);

  const std::string dir = file::File::DirName(path);
  Require(path.compare(0, dir.size(), dir) == 0);
  // Strict shrinking guarantees that repeated DirName calls end at "".
  Require(dir.size() < path.size() || path.empty());

  const std::string base = file::File::BaseName(path);
  Require(path.empty() == base.empty());
  Require(path.find(base) != std::string::npos);

  const std::string ext = file::File::GetExtension(path);
  Require(ext.empty() || (ext[0] == '.' && IsSuffix(base, ext)));

  const std::string joined = file::File::JoinPath(path, other);
  Require(IsSuffix(joined, other));
  if (!other.empty() && other[0] == '/') {
    Require(joined == other);
  } else {
    Require(joined.compare(0, path.size(), path) == 0);
    // Only a path already ending in a slash may come back unchanged, as when "a/" is joined with
    // "".
    Require(joined.size() > path.size() || IsSuffix(path, "/"));
  }
  return 0;
}
