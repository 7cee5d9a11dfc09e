// base::StringPiece: a pointer and a length viewing bytes owned elsewhere.
// The viewed bytes must outlive the piece. Bytes may include zero.
// Thread-safety: a value type; concurrent reads are safe.
#ifndef BASE_STRING_PIECE_H_
#define BASE_STRING_PIECE_H_

#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

namespace base {

class StringPiece {
 public:
  StringPiece() : ptr_(nullptr), length_(0) {}
  // Stops at the first zero byte: the literal "a\0b" gives length 1. Null gives an empty piece.
  StringPiece(const char* str)  // NOLINT(runtime/explicit)
      : ptr_(str), length_(str == nullptr ? 0 : strlen(str)) {}
  // Keeps interior zeros. The pointer goes stale when the string is modified or destroyed, which
  // for a temporary is the end of the full expression.
  StringPiece(const std::string& str)  // NOLINT(runtime/explicit)
      : ptr_(str.data()), length_(str.size()) {}
  StringPiece(const char* data, size_t length) : ptr_(data), length_(length) {}

  // Not necessarily zero-terminated; use it together with size().
  const char* data() const { return ptr_; }
  size_t size() const { return length_; }
  size_t length() const { return length_; }
  bool empty() const { return length_ == 0; }
  // No bounds check: i must be below size().
  char operator[](size_t i) const { return ptr_[i]; }

  void set(const char* data, size_t length) {
    ptr_ = data;
    length_ = length;
  }
  void clear() { set(nullptr, 0); }
  // n must not exceed size(): length_ is unsigned and would wrap to a huge value.
  void remove_prefix(size_t n) {
    ptr_ += n;
    length_ -= n;
  }

  std::string as_string() const { return std::string(ptr_, length_); }
  std::string ToString() const { return as_string(); }
  std::string_view view() const { return std::string_view(ptr_, length_); }

  // Unsigned byte-wise three-way comparison; a proper prefix sorts first.
  int compare(const StringPiece& x) const {
    const size_t n = length_ < x.length_ ? length_ : x.length_;
    // memcmp is skipped for zero bytes because the pointers may then be null, which memcmp does
    // not permit even for a zero length.
    int r = n == 0 ? 0 : memcmp(ptr_, x.ptr_, n);
    // Equal over the common part, so the length decides: "a" against "ab" compares one byte and
    // gives -1.
    if (r == 0) r = length_ < x.length_ ? -1 : (length_ > x.length_ ? 1 : 0);
    return r;
  }
  // An empty x is a prefix of any piece, a null one included.
  bool starts_with(const StringPiece& x) const {
    return length_ >= x.length_ &&
           (x.length_ == 0 || memcmp(ptr_, x.ptr_, x.length_) == 0);
  }

 private:
  const char* ptr_;
  size_t length_;
};

inline bool operator==(const StringPiece& x, const StringPiece& y) {
  return x.size() == y.size() &&
         (x.size() == 0 || memcmp(x.data(), y.data(), x.size()) == 0);
}
inline bool operator!=(const StringPiece& x, const StringPiece& y) {
  return !(x == y);
}
inline bool operator<(const StringPiece& x, const StringPiece& y) {
  return x.compare(y) < 0;
}
// The byte count is explicit, so zero bytes are written too; a field width set on the stream is
// not applied.
inline std::ostream& operator<<(std::ostream& o, const StringPiece& piece) {
  return o.write(piece.data(), static_cast<std::streamsize>(piece.size()));
}

}  // namespace base

#endif  // BASE_STRING_PIECE_H_
