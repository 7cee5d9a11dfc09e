// Small string functions shared by the table, codec and file code:
// printf-style formatting into strings, fixed-width big-endian integer
// bytes, strict decimal conversions, ASCII white-space trimming, splitting,
// prefix/suffix tests and substring replacement.
//
// Strings are byte strings; "ASCII" functions treat bytes >= 0x80 as
// ordinary characters that have no case.
// Thread-safety: pure functions (StringAppendF may log a WARNING line).
#ifndef BASE_STRING_UTIL_H_
#define BASE_STRING_UTIL_H_

#include <cstdarg>
#include <string>
#include <vector>

#include "base/basictypes.h"

// printf into a new string.
std::string StringPrintf(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
// Clears *dst, printfs into it and returns dst.
const std::string& SStringPrintf(std::string* dst, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Appends printf output to *dst. On a formatting error or an output over
// 32 MiB logs one WARNING line and appends nothing.
void StringAppendF(std::string* dst, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// va_list form of StringAppendF; `ap` is left untouched.
void StringAppendV(std::string* dst, const char* format, va_list ap);

// The value as 4 (8) bytes, most significant first.
std::string IntToBytes(int value);
std::string Int64ToBytes(int64 value);
// Reads 4 (8) bytes at *buffer, most significant first, and advances
// *buffer past them.
int BytesToInt(const char** buffer);
int64 BytesToInt64(const char** buffer);

// Decimal text of the value.
std::string IntToString(int value);
std::string Int64ToString(int64 value);

// Strict decimal parse: true only when the whole of `input` (no leading or
// trailing white space, optional sign) is a number that fits in an int.
// *output receives the parsed value, clamped to the int range, even on
// failure.
bool StringToInt(const std::string& input, int* output);

enum TrimPositions {
  TRIM_NONE = 0,
  TRIM_LEADING = 1 << 0,
  TRIM_TRAILING = 1 << 1,
  TRIM_ALL = TRIM_LEADING | TRIM_TRAILING,
};

// Writes `input` without the ASCII white space (tab, LF, VT, FF, CR,
// space) at the ends selected by `positions` to *output, which may be
// &input. Returns the ends that actually lost characters; for an input of
// only white space, *output is empty and the result is `positions`.
TrimPositions TrimWhitespaceASCII(const std::string& input,
                                  TrimPositions positions, std::string* output);

// Appends to *r the pieces of `str` between occurrences of `c`, each
// trimmed of white space at both ends: count(c) + 1 pieces ("" gives one
// empty piece).
void SplitString(const std::string& str, char c, std::vector<std::string>* r);

// Whether `str` begins with `search`, optionally ignoring ASCII case.
bool StartsWithASCII(const std::string& str, const std::string& search,
                     bool case_sensitive);
// Whether `str` ends with `search`, optionally ignoring ASCII case.
bool EndsWith(const std::string& str, const std::string& search,
              bool case_sensitive);
// Whether `a`, lower-cased in ASCII, equals the C string `b` (expected in
// lower case).
bool LowerCaseEqualsASCII(const std::string& a, const char* b);

// Replaces every occurrence of `find_this` in *str at or after
// `start_offset` by `replace_with`; replacements are not searched again.
// Does nothing when start_offset is npos or not inside *str. An empty
// `find_this` ends the process.
void ReplaceSubstringsAfterOffset(std::string* str, size_t start_offset,
                                  const std::string& find_this,
                                  const std::string& replace_with);

// The same functions under base:: for code that qualifies them.
namespace base {
using ::BytesToInt;
using ::BytesToInt64;
using ::EndsWith;
using ::Int64ToBytes;
using ::Int64ToString;
using ::IntToBytes;
using ::IntToString;
using ::LowerCaseEqualsASCII;
using ::ReplaceSubstringsAfterOffset;
using ::SplitString;
using ::SStringPrintf;
using ::StartsWithASCII;
using ::StringAppendF;
using ::StringAppendV;
using ::StringPrintf;
using ::StringToInt;
using ::TrimWhitespaceASCII;
}  // namespace base

#endif  // BASE_STRING_UTIL_H_
