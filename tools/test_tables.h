// Hand-made table files for the tool's tests.
#ifndef TOOLS_TEST_TABLES_H_
#define TOOLS_TEST_TABLES_H_

#include <string>

namespace sstable_tool {

// Writes the low `bytes` bytes of `v`, highest first: BigEndian(28, 4) gives 00 00 00 1c. Higher
// bytes are dropped silently, and `bytes` must not exceed 8, the width of the shift.
inline std::string BigEndian(unsigned long long v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i)
    out.push_back(char((v >> (8 * i)) & 0xFF));
  return out;
}

// Each length is written as a single byte, so keys and values must be short.
inline std::string InfoItem(const std::string& key, const std::string& value) {
  return std::string(1, char(key.size())) + key + "\x01" +
         std::string(1, char(value.size())) + value;
}

// The 242-byte table holding ("a","1") and ("b","2"), uncompressed.
inline std::string WorkedExample() {
  std::string f = "DATABLK*";
  f += BigEndian(1, 4) + BigEndian(1, 4) + "a1";
  f += BigEndian(1, 4) + BigEndian(1, 4) + "b2";
  f += BigEndian(4, 4);
  f += InfoItem("hfile.AVG_KEY_LEN", BigEndian(1, 4));
  f += InfoItem("hfile.AVG_VALUE_LEN", BigEndian(1, 4));
  f += InfoItem("hfile.COMPARATOR",
                "com.quorvel.util.Bytes$ByteArrayComparator");
  f += InfoItem("hfile.LASTKEY", "b");
  // "\x01" and "a" are separate literals because "\x01a" would be read as the single byte 0x1a.
  f += "IDXBLK)+" + BigEndian(0, 8) + BigEndian(28, 4) + "\x01" + "a";
  // The offsets are literals: 28 is 8 + 10 + 10, and the file info adds 132 to reach 160. Changing
  // the length of an earlier part means changing them too.
  f += "TRABLK\"$" + BigEndian(28, 8) + BigEndian(160, 8) + BigEndian(1, 4) +
       BigEndian(0, 8) + BigEndian(0, 4) + BigEndian(28, 8) + BigEndian(2, 4) +
       BigEndian(2, 4) + BigEndian(1, 4);
  return f;
}

}  // namespace sstable_tool

#endif  // TOOLS_TEST_TABLES_H_
