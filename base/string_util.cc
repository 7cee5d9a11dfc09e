/*
 * Formats, converts, trims, splits and replaces text held in byte strings. The printf-style
 * functions meet in StringAppendV, which tries a stack buffer, then heap buffers up to a fixed
 * cap, and appends nothing but a complete result. The integer codecs work by shifts on unsigned
 * values, so their byte layout does not depend on the host. SplitString trims its pieces in place,
 * so TrimWhitespaceASCII must accept one string as both input and output.
 */
#include "base/string_util.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/logging.h"

namespace {

// Largest buffer StringAppendV will try (32 MiB).
const size_t kMaxPrintfBuffer = 32 * 1024 * 1024;

// vsnprintf on a copy of `ap`, with errno cleared first so that a failure
// can be told apart from an earlier error.
int FormatInto(char* buf, size_t size, const char* format, va_list ap) {
  // vsnprintf consumes the list it is given, and StringAppendV may format several times from the
  // same ap.
  va_list copy;
  va_copy(copy, ap);
  errno = 0;
  int result = vsnprintf(buf, size, format, copy);
  va_end(copy);
  return result;
}

// '\t' to '\r' are the five codes 9 to 13; no locale is consulted.
bool IsAsciiWhitespace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The two cases lie 32 apart: 'A' is 65, 'a' is 97. Bytes from 0x80 up fall outside the range
// whether char is signed or not.
char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Whether the `n` bytes at a and b are equal, ignoring ASCII case.
bool EqualIgnoringCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

void StringAppendV(std::string* dst, const char* format, va_list ap) {
  // FormatInto clears errno, so the caller's value is kept here and put back on both ways out.
  const int saved_errno = errno;
  char stack_buf[1024];
  int result = FormatInto(stack_buf, sizeof(stack_buf), format, ap);
  // The result excludes the terminating zero, so a result equal to the buffer size means
  // truncation: 1023 fits, 1024 does not.
  if (result >= 0 && static_cast<size_t>(result) < sizeof(stack_buf)) {
    dst->append(stack_buf, result);
    errno = saved_errno;
    return;
  }
  size_t size = sizeof(stack_buf);
  while (true) {
    if (result < 0) {
      // A negative result with errno 0 or EOVERFLOW is treated as a buffer that was too small and
      // doubles it; another errno gives up at once. Doubling from 1024 reaches 32 MiB after 15
      // steps, and that size is still tried.
      if (errno != 0 && errno != EOVERFLOW) {
        LOG(WARNING) << "Unable to printf the requested string due to error.";
        break;
      }
      size *= 2;
    } else {
      // The exact need plus the terminating zero: a result of 5000 asks for 5001 bytes.
      size = static_cast<size_t>(result) + 1;
    }
    if (size > kMaxPrintfBuffer) {
      LOG(WARNING) << "Unable to printf the requested string due to size.";
      break;
    }
    std::unique_ptr<char[]> heap_buf(new char[size]);
    result = FormatInto(heap_buf.get(), size, format, ap);
    if (result >= 0 && static_cast<size_t>(result) < size) {
      dst->append(heap_buf.get(), result);
      break;
    }
  }
  errno = saved_errno;
}

std::string StringPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string result;
  StringAppendV(&result, format, ap);
  va_end(ap);
  return result;
}

// The arguments must not point into *dst, because it is cleared before they are formatted.
const std::string& SStringPrintf(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  dst->clear();
  StringAppendV(dst, format, ap);
  va_end(ap);
  return *dst;
}

void StringAppendF(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StringAppendV(dst, format, ap);
  va_end(ap);
}

std::string IntToBytes(int value) {
  const uint32 v = static_cast<uint32>(value);
  char bytes[4];
  // i = 0 shifts by 24, so the top byte comes first: 0x12345678 gives 12 34 56 78.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(v >> (24 - 8 * i));
  return std::string(bytes, sizeof(bytes));
}

std::string Int64ToBytes(int64 value) {
  const uint64 v = static_cast<uint64>(value);
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (56 - 8 * i));
  return std::string(bytes, sizeof(bytes));
}

int BytesToInt(const char** buffer) {
  // Read as unsigned: a plain char holding 0xff can widen to -1, and the OR would then set all the
  // higher bits. Four readable bytes are required; no length is checked.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(*buffer);
  uint32 v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  *buffer += 4;
  return static_cast<int>(v);
}

// Needs eight readable bytes at *buffer.
int64 BytesToInt64(const char** buffer) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(*buffer);
  uint64 v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  *buffer += 8;
  return static_cast<int64>(v);
}

std::string IntToString(int value) { return std::to_string(value); }

std::string Int64ToString(int64 value) { return std::to_string(value); }

bool StringToInt(const std::string& input, int* output) {
  const int saved_errno = errno;
  errno = 0;
  const char* begin = input.c_str();
  char* end = nullptr;
  long value = strtol(begin, &end, 10);
  // Where long is wider than int, strtol accepts 2147483648 without complaint, so the range error
  // has to be set here. Values beyond long arrive saturated, with ERANGE already set.
  if (value > INT_MAX) {
    errno = ERANGE;
    value = INT_MAX;
  } else if (value < INT_MIN) {
    errno = ERANGE;
    value = INT_MIN;
  }
  *output = static_cast<int>(value);
  // strtol skips leading white space and stops at the first byte it cannot use. The first-byte
  // test rejects " 1"; the end test rejects "12a", "-" and anything after an embedded zero. An
  // empty input would pass the end test, so it has its own.
  const bool ok = errno == 0 && !input.empty() &&
                  !IsAsciiWhitespace(input[0]) && end == begin + input.size();
  errno = saved_errno;
  return ok;
}

TrimPositions TrimWhitespaceASCII(const std::string& input,
                                  TrimPositions positions,
                                  std::string* output) {
  static const char kWhitespace[] = "\t\n\v\f\r ";
  // Wraps to npos for an empty input; the empty case returns below before it serves as an index.
  const size_t last_char = input.size() - 1;
  const size_t first_good =
      (positions & TRIM_LEADING) ? input.find_first_not_of(kWhitespace) : 0;
  const size_t last_good = (positions & TRIM_TRAILING)
                               ? input.find_last_not_of(kWhitespace)
                               : last_char;
  if (input.empty() || first_good == std::string::npos ||
      last_good == std::string::npos) {
    // Read before clear(): with output == &input, any input would look empty afterwards.
    const bool was_empty = input.empty();
    output->clear();
    return was_empty ? TRIM_NONE : positions;
  }
  const int trimmed = (first_good == 0 ? TRIM_NONE : TRIM_LEADING) |
                      (last_good == last_char ? TRIM_NONE : TRIM_TRAILING);
  if (output == &input) {
    // The tail goes first, as erasing the front would shift last_good. For " a b " the ends are 1
    // and 3: erase(4) leaves " a b", then erase(0, 1) leaves "a b".
    output->erase(last_good + 1);
    output->erase(0, first_good);
  } else {
    output->assign(input, first_good, last_good - first_good + 1);
  }
  return static_cast<TrimPositions>(trimmed);
}

void SplitString(const std::string& str, char c, std::vector<std::string>* r) {
  size_t last = 0;
  const size_t size = str.size();
  // i runs up to size itself, so the end acts as a separator and the last piece is stored: "a,b"
  // is cut at 1 and 3.
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || str[i] == c) {
      std::string piece(str, last, i - last);
      TrimWhitespaceASCII(piece, TRIM_ALL, &piece);
      r->push_back(std::move(piece));
      last = i + 1;
    }
  }
}

bool StartsWithASCII(const std::string& str, const std::string& search,
                     bool case_sensitive) {
  if (str.size() < search.size()) return false;
  if (case_sensitive) return str.compare(0, search.size(), search) == 0;
  return EqualIgnoringCase(str.data(), search.data(), search.size());
}

bool EndsWith(const std::string& str, const std::string& search,
              bool case_sensitive) {
  // Keeps the unsigned subtraction from wrapping; "hello" and "lo" give offset 3.
  if (str.size() < search.size()) return false;
  const size_t offset = str.size() - search.size();
  if (case_sensitive) return str.compare(offset, search.size(), search) == 0;
  return EqualIgnoringCase(str.data() + offset, search.data(), search.size());
}

bool LowerCaseEqualsASCII(const std::string& a, const char* b) {
  for (char c : a) {
    // Testing for the terminator first keeps b from running past it, even when a holds a zero byte
    // at that place.
    if (*b == '\0' || ToLowerAscii(c) != *b) return false;
    ++b;
  }
  return *b == '\0';
}

void ReplaceSubstringsAfterOffset(std::string* str, size_t start_offset,
                                  const std::string& find_this,
                                  const std::string& replace_with) {
  if (start_offset == std::string::npos || start_offset >= str->size()) return;
  // An empty pattern would match at pos without moving it, and the loop would not end. The offset
  // test comes first, so such a pattern with an offset outside *str just returns.
  CHECK(!find_this.empty());
  size_t found = str->find(find_this, start_offset);
  if (found == std::string::npos) return;
  // One pass into a new string: linear however many matches there are.
  std::string result(*str, 0, found);
  size_t pos = found;
  // pos is the end of the last match, so matches do not overlap: "aa" to "b" in "aaa" matches at
  // 0, searches on from 2, finds nothing, and the remaining "a" makes "ba".
  for (; found != std::string::npos; found = str->find(find_this, pos)) {
    result.append(*str, pos, found - pos);
    result.append(replace_with);
    pos = found + find_this.size();
  }
  result.append(*str, pos, std::string::npos);
  str->swap(result);
}
