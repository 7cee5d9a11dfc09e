/*
 * Converts arbitrary bytes to and from two text forms, escaped and hex, and splits table lines
 * into a key and a value. AppendField and DecodeField pick the form from the `hex` flag, and
 * ParseEntryLine decodes both halves of a line through DecodeField. The encoders append to *out,
 * whereas the decoders clear it first and may leave a partial result there when they fail.
 */
#include "tools/text_format.h"

namespace sstable_tool {

namespace {

const char kHexDigits[] = "0123456789abcdef";

// Value of one hex digit, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Taking an unsigned char keeps both indexes within 0 to 15; 0xc3 gives digits 12 and 3, so "c3".
void AppendHexByte(unsigned char byte, std::string* out) {
  out->push_back(kHexDigits[byte >> 4]);
  out->push_back(kHexDigits[byte & 0xF]);
}

}  // namespace

void AppendEscaped(base::StringPiece bytes, std::string* out) {
  out->reserve(out->size() + bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    switch (c) {
      case '\t':
        out->append("\\t");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\\':
        out->append("\\\\");
        break;
      default:
        // The backslash lies in this printable range too, but its own case above catches it first.
        // 0x7F is a control character and is therefore escaped.
        if (c >= 0x20 && c < 0x7F) {
          out->push_back(static_cast<char>(c));
        } else {
          out->append("\\x");
          AppendHexByte(c, out);
        }
    }
  }
}

void AppendHex(base::StringPiece bytes, std::string* out) {
  out->reserve(out->size() + 2 * bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    AppendHexByte(static_cast<unsigned char>(bytes[i]), out);
  }
}

bool Unescape(base::StringPiece text, std::string* out, std::string* error) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Any byte other than a backslash is taken as it is, including raw control and non-ASCII
    // bytes.
    if (text[i] != '\\') {
      out->push_back(text[i]);
      continue;
    }
    // Steps onto the character after the backslash; the check must come before text[i] is read
    // below.
    if (++i == text.size()) {
      *error = "backslash at the end of a field";
      return false;
    }
    switch (text[i]) {
      case 't':
        out->push_back('\t');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case '\\':
        out->push_back('\\');
        break;
      case 'x': {
        // A digit beyond the end counts as -1, so a short escape such as \x4 is refused without
        // reading past the text.
        const int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          *error = "\\x must be followed by two hex digits";
          return false;
        }
        out->push_back(static_cast<char>(hi * 16 + lo));
        // Leaves i on the second digit; the loop's own increment then moves past it.
        i += 2;
        break;
      }
      default:
        *error = std::string("unknown escape \\") + text[i];
        return false;
    }
  }
  return true;
}

bool DecodeHex(base::StringPiece text, std::string* out, std::string* error) {
  out->clear();
  // Checked first so that text[i + 1] in the loop always exists.
  if (text.size() % 2 != 0) {
    *error = "odd number of hex digits";
    return false;
  }
  out->reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      *error = "not a hex digit";
      return false;
    }
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

void AppendField(base::StringPiece bytes, bool hex, std::string* out) {
  if (hex) {
    AppendHex(bytes, out);
  } else {
    AppendEscaped(bytes, out);
  }
}

bool DecodeField(base::StringPiece text, bool hex, std::string* out,
                 std::string* error) {
  return hex ? DecodeHex(text, out, error) : Unescape(text, out, error);
}

bool ParseEntryLine(base::StringPiece line, bool hex, std::string* key,
                    std::string* value, std::string* error) {
  // Splitting at the first TAB is enough because encoded keys hold no raw one. Later TABs fall to
  // the value, where Unescape accepts them and DecodeHex does not.
  const void* tab = memchr(line.data(), '\t', line.size());
  if (tab == nullptr) {
    *error = "no TAB between key and value";
    return false;
  }
  const size_t key_length = static_cast<const char*>(tab) - line.data();
  std::string reason;
  if (!DecodeField(base::StringPiece(line.data(), key_length), hex, key,
                   &reason)) {
    *error = "key: " + reason;
    return false;
  }
  // The + 1 skips the TAB. As the TAB lies inside the line, the remaining length cannot go below
  // zero; a TAB at the very end gives an empty value.
  if (!DecodeField(base::StringPiece(line.data() + key_length + 1,
                                     line.size() - key_length - 1),
                   hex, value, &reason)) {
    *error = "value: " + reason;
    return false;
  }
  return true;
}

}  // namespace sstable_tool
