// Fuzzes the text parsers that take outside input: the free-form date
// parser, the strict integer parse, splitting and hexadecimal fingerprints.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/string_util.h"
#include "base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int64 us = 0;
  base::ParseDateTime(text.c_str(), &us);
  int value = 0;
  StringToInt(text, &value);
  std::vector<std::string> pieces;
  SplitString(text, ',', &pieces);
  base::StringToFingerprint(text);
  base::Fingerprint(text);
  uint64 digest[2];
  base::ContentHash(text.data(), static_cast<int>(text.size()), digest);
  return 0;
}
