#include "file/file.h"

#include "base/logging.h"
#include "file/file_base.h"

namespace file {

std::string File::JoinPath(const std::string& dirname,
                           const std::string& basename) {
  if (!basename.empty() && basename[0] == '/') return basename;
  std::string result = dirname;
  if (result.empty() || result.back() != '/') result.push_back('/');
  result.append(basename);
  return result;
}

}  // namespace file
