// Test support: the smallest complete table file, written out by hand from
// the byte layout (independently of the library's block classes), and the
// two encoders it is built from. Shared by the block, builder and tool tests.
// Header-only; used by tests only.
#ifndef FILE_SSTABLE_INTERNAL_TWO_ENTRY_TABLE_TEST_UTIL_H_
#define FILE_SSTABLE_INTERNAL_TWO_ENTRY_TABLE_TEST_UTIL_H_

#include <string>

namespace file {
namespace sstable {
namespace testing_util {

// `v` in `bytes` bytes, most significant first.
inline std::string BigEndian(unsigned long long v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// One file-info item: key length, key, the type byte 1, value length, value
// (both lengths one-byte vints, so below 128).
inline std::string InfoItem(const std::string& key, const std::string& value) {
  return std::string(1, static_cast<char>(key.size())) + key + "\x01" +
         std::string(1, static_cast<char>(value.size())) + value;
}

// The 242-byte table holding ("a","1") and ("b","2"), uncompressed.
inline std::string TwoEntryTable() {
  std::string f = "DATABLK*";
  f += BigEndian(1, 4) + BigEndian(1, 4) + "a1";
  f += BigEndian(1, 4) + BigEndian(1, 4) + "b2";
  f += BigEndian(4, 4);
  f += InfoItem("hfile.AVG_KEY_LEN", BigEndian(1, 4));
  f += InfoItem("hfile.AVG_VALUE_LEN", BigEndian(1, 4));
  f += InfoItem("hfile.COMPARATOR",
                "com.quorvel.util.Bytes$ByteArrayComparator");
  f += InfoItem("hfile.LASTKEY", "b");
  f += "IDXBLK)+" + BigEndian(0, 8) + BigEndian(28, 4) + "\x01" + "a";
  f += "TRABLK\"$" + BigEndian(28, 8) + BigEndian(160, 8) + BigEndian(1, 4) +
       BigEndian(0, 8) + BigEndian(0, 4) + BigEndian(28, 8) + BigEndian(2, 4) +
       BigEndian(2, 4) + BigEndian(1, 4);
  return f;
}

// The 264-byte table holding ("a","1") and ("b","2") in one block each,
// uncompressed: block 1 starts at offset 18, its index entry's offset is
// the 8 bytes at 190.
inline std::string TwoBlockTable() {
  const std::string a = "DATABLK*" + BigEndian(1, 4) + BigEndian(1, 4) + "a1";
  const std::string b = "DATABLK*" + BigEndian(1, 4) + BigEndian(1, 4) + "b2";
  std::string f = a + b;
  f += BigEndian(4, 4);
  f += InfoItem("hfile.AVG_KEY_LEN", BigEndian(1, 4));
  f += InfoItem("hfile.AVG_VALUE_LEN", BigEndian(1, 4));
  f += InfoItem("hfile.COMPARATOR",
                "com.quorvel.util.Bytes$ByteArrayComparator");
  f += InfoItem("hfile.LASTKEY", "b");
  f += "IDXBLK)+" + BigEndian(0, 8) + BigEndian(18, 4) + "\x01" + "a";
  f += BigEndian(18, 8) + BigEndian(18, 4) + "\x01" + "b";
  f += "TRABLK\"$" + BigEndian(36, 8) + BigEndian(168, 8) + BigEndian(2, 4) +
       BigEndian(0, 8) + BigEndian(0, 4) + BigEndian(36, 8) + BigEndian(2, 4) +
       BigEndian(2, 4) + BigEndian(1, 4);
  return f;
}

}  // namespace testing_util
}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_TWO_ENTRY_TABLE_TEST_UTIL_H_
