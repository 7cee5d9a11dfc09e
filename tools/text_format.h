// Text forms of arbitrary bytes used by the sstable tool.
//
// Escaped form: printable ASCII stays as it is except the backslash;
// "\t", "\n", "\r" and "\\" stand for TAB, newline, carriage return and
// backslash; every other byte is written "\xHH" (two lower-case hex digits).
// Unescaping accepts exactly these escapes (hex digits in either case).
// Hex form: two lower-case hex digits per byte.
//
// A table line is "KEY<TAB>VALUE": both parts in escaped or hex form, so
// neither holds a raw TAB or newline and `scan` output fed back to `build`
// reproduces every byte.
// Thread-safety: pure functions.
#ifndef TOOLS_TEXT_FORMAT_H_
#define TOOLS_TEXT_FORMAT_H_

#include <string>

#include "base/string_piece.h"

namespace sstable_tool {

// Appends the escaped form of `bytes` to `*out`.
void AppendEscaped(base::StringPiece bytes, std::string* out);
// Appends the hex form of `bytes` to `*out`.
void AppendHex(base::StringPiece bytes, std::string* out);

// Decodes the escaped form `text` into `*out`. False with a one-line reason
// in `*error` when `text` holds a malformed escape.
bool Unescape(base::StringPiece text, std::string* out, std::string* error);
// Decodes the hex form `text` into `*out`. False with a reason in `*error`.
bool DecodeHex(base::StringPiece text, std::string* out, std::string* error);

// Encodes or decodes one field in the chosen form.
void AppendField(base::StringPiece bytes, bool hex, std::string* out);
bool DecodeField(base::StringPiece text, bool hex, std::string* out,
                 std::string* error);

// Splits the table line `line` (without its newline) at its first TAB and
// decodes both halves. False with a reason when there is no TAB or a half
// does not decode.
bool ParseEntryLine(base::StringPiece line, bool hex, std::string* key,
                    std::string* value, std::string* error);

}  // namespace sstable_tool

#endif  // TOOLS_TEXT_FORMAT_H_
