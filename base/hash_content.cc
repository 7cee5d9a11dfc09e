// ContentHash: a 128-bit FNV-1a hash of the visible content of an HTML text.
// One pass; the parser state decides which bytes enter the hash.

#include <cstring>
#include <string>

#include "base/hash.h"

namespace base {

namespace {

typedef unsigned __int128 uint128;

enum CHashParserSate {
  kInTag = 0,
  kInScript = 1,
  kInTitle = 2,
  kInText = 3,
  kInStyle = 4,
};

const uint128 kBasis =
    (static_cast<uint128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
const uint128 kPrime = (static_cast<uint128>(1) << 88) + 0x13b;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

class ContentHasher {
 public:
  ContentHasher(const char* data, int len) : data_(data), len_(len) {}

  uint128 Run() {
    while (pos_ < len_) {
      const char c = data_[pos_];
      if (IsBlank(c)) {
        ++pos_;
        continue;
      }
      switch (state_) {
        case kInText:
          OnText(c);
          break;
        case kInTag:
          OnTag(c);
          break;
        default:
          OnElement(c);
          break;
      }
    }
    return h_;
  }

 private:
  void Hash(char c) { h_ = (h_ ^ static_cast<unsigned char>(c)) * kPrime; }

  // Whether `word` (lower case) starts at `at`, ignoring case.
  bool MatchAt(int at, const char* word) const {
    const int n = static_cast<int>(strlen(word));
    if (at < 0 || at + n > len_) return false;
    for (int i = 0; i < n; ++i) {
      if (Lower(data_[at + i]) != word[i]) return false;
    }
    return true;
  }
  // Whether the tag name `name` starts at `at` and is not followed by
  // more name characters.
  bool MatchName(int at, const char* name) const {
    const int end = at + static_cast<int>(strlen(name));
    return MatchAt(at, name) && (end >= len_ || !IsAlnum(data_[end]));
  }
  // Moves past the next '>' (or to the end).
  void SkipPastTagEnd() {
    while (pos_ < len_ && data_[pos_] != '>') ++pos_;
    if (pos_ < len_) ++pos_;
  }

  void OnText(char c) {
    if (c != '<') {
      if (!IsDigit(c)) Hash(c);
      ++pos_;
      return;
    }
    const int name = pos_ + 1;
    static const struct {
      const char* name;
      CHashParserSate state;
    } kElements[] = {
        {"script", kInScript}, {"style", kInStyle}, {"title", kInTitle}};
    for (const auto& e : kElements) {
      if (MatchName(name, e.name)) {
        SkipPastTagEnd();
        state_ = e.state;
        return;
      }
    }
    if (MatchName(name, "meta")) {
      HashMeta(name + 4);
      return;
    }
    state_ = kInTag;
    ++pos_;
  }

  // Hashes the inside of a meta tag without blanks, quotes and slashes.
  void HashMeta(int from) {
    for (pos_ = from; pos_ < len_ && data_[pos_] != '>'; ++pos_) {
      const char c = data_[pos_];
      if (!IsBlank(c) && c != '"' && c != '/') Hash(c);
    }
    if (pos_ < len_) ++pos_;
  }

  void OnTag(char c) {
    if (c == '>') {
      state_ = kInText;
      ++pos_;
      return;
    }
    const bool after_break =
        pos_ > 0 && (data_[pos_ - 1] == ' ' || data_[pos_ - 1] == '\n');
    int value = -1;
    if (after_break && MatchAt(pos_, "href=")) value = pos_ + 5;
    if (after_break && MatchAt(pos_, "src=")) value = pos_ + 4;
    if (value < 0 || value >= len_ ||
        (data_[value] != '"' && data_[value] != '\'')) {
      ++pos_;
      return;
    }
    // Blanks are never hashed, also inside a quoted value.
    const char quote = data_[value];
    for (pos_ = value + 1; pos_ < len_ && data_[pos_] != quote; ++pos_) {
      if (!IsBlank(data_[pos_])) Hash(data_[pos_]);
    }
    if (pos_ < len_) ++pos_;
  }

  // Inside script, title or style: watch for the matching closing tag.
  void OnElement(char c) {
    const char* name = state_ == kInScript  ? "script"
                       : state_ == kInTitle ? "title"
                                            : "style";
    if (c == '<' && pos_ + 1 < len_ && data_[pos_ + 1] == '/' &&
        MatchName(pos_ + 2, name)) {
      state_ = kInTag;  // back to text at the closing tag's '>'
      pos_ += 2 + static_cast<int>(strlen(name));
      return;
    }
    if (state_ != kInStyle) Hash(c);
    ++pos_;
  }

  const char* data_;
  const int len_;
  int pos_ = 0;
  CHashParserSate state_ = kInText;
  uint128 h_ = kBasis;
};

}  // namespace

void ContentHash(const char* data, int len, void* digest) {
  const uint128 h = ContentHasher(data, len < 0 ? 0 : len).Run();
  const uint64 words[2] = {static_cast<uint64>(h),
                           static_cast<uint64>(h >> 64)};
  memcpy(digest, words, sizeof(words));
}

}  // namespace base
