// Block: the common base of the block classes and the primitive encodings
// (big-endian integers, Hadoop vints) that every block class reads and
// writes with; and the position text of the incomplete-block log lines.

#include <cstdio>
#include <string>

#include "base/logging.h"
#include "file/file_base.h"
#include "file/sstable/internal/sstable_internal.h"

namespace file {
namespace sstable {

std::string PositionText(uintptr_t position, const char* end) {
  char text[96];
  snprintf(text, sizeof(text), "begin: %p, end: %p",
           reinterpret_cast<void*>(position), static_cast<const void*>(end));
  return text;
}

// ---------------------------------------------------------------- Block

Block::~Block() {}

// The base defaults produce no bytes and refuse every input. With an empty ToString, the Serialize
// below yields an empty piece, which WriteToFile counts as success.
std::string Block::ToString() const { return std::string(); }

bool Block::FromString(const std::string& /*bytes*/) { return false; }

// The piece points into *scratch, so the caller must keep scratch alive and unchanged while it
// uses bytes.
bool Block::Serialize(std::string* scratch, base::StringPiece* bytes) {
  *scratch = ToString();
  *bytes = base::StringPiece(*scratch);
  return true;
}

bool Block::WriteToFile(FileBase* fb) {
  Status failure;
  return WriteToFile(fb, &failure);
}

bool Block::WriteToFile(FileBase* fb, Status* failure) {
  std::string scratch;
  base::StringPiece bytes;
  if (!Serialize(&scratch, &bytes)) {
    *failure = Status::IOError("cannot encode a block");
    return false;
  }
  // An empty block succeeds without touching the file.
  if (bytes.empty()) return true;
  Status status = fb->Write(bytes.data(), bytes.size());
  if (!status.ok()) {
    LOG(WARNING) << status.ToString();
    *failure = status;
    return false;
  }
  return true;
}

void Block::AppendInt32(int32 value, std::string* out) {
  char buf[4];
  EncodeFixed32(static_cast<uint32>(value), buf);
  out->append(buf, 4);
}

void Block::AppendInt64(int64 value, std::string* out) {
  char buf[8];
  const uint64 u = static_cast<uint64>(value);
  EncodeFixed32(static_cast<uint32>(u >> 32), buf);
  EncodeFixed32(static_cast<uint32>(u), buf + 4);
  out->append(buf, 8);
}

// Values from -112 to 127 take one byte; others get a first byte giving sign and length, then the
// magnitude, high byte first. 300 is 0x012C, so n is 2 and the first byte is -112 - 2 = -114: 8E
// 01 2C. -300 is stored as its complement 299 with first byte -122: 86 01 2B.
void Block::AppendVint(int32 value, std::string* out) {
  if (value >= -112 && value <= 127) {
    out->push_back(static_cast<char>(value));
    return;
  }
  // Magnitude u (complemented for negatives) and its significant bytes n.
  const bool negative = value < 0;
  // Complementing, unlike negating, cannot overflow for the smallest int32, whose complement is
  // 0x7fffffff.
  const uint32 u = static_cast<uint32>(negative ? ~value : value);
  // The n < 4 test also keeps the shift below 32 bits, beyond which it would be undefined.
  int n = 1;
  while (n < 4 && (u >> (8 * n)) != 0) ++n;
  const int first = (negative ? -120 : -112) - n;
  char buf[5];
  buf[0] = static_cast<char>(first);
  for (int i = 0; i < n; ++i) {
    buf[1 + i] = static_cast<char>(u >> (8 * (n - 1 - i)));
  }
  out->append(buf, 1 + n);
}

std::string Block::WriteInt32(int32 value) {
  std::string out;
  AppendInt32(value, &out);
  return out;
}

std::string Block::WriteInt64(int64 value) {
  std::string out;
  AppendInt64(value, &out);
  return out;
}

std::string Block::WriteVint(int32 value) {
  std::string out;
  AppendVint(value, &out);
  return out;
}

// Checks no bounds: four readable bytes must remain, which GetInt32 verifies first.
int32 Block::ReadInt32(const char** cursor) {
  const uint32 v = DecodeFixed32(*cursor);
  *cursor += 4;
  return static_cast<int32>(v);
}

int64 Block::ReadInt64(const char** cursor) {
  const uint64 hi = DecodeFixed32(*cursor);
  const uint64 lo = DecodeFixed32(*cursor + 4);
  *cursor += 8;
  return static_cast<int64>((hi << 32) | lo);
}

namespace {

// Number of bytes following a vint's first byte `b` (0 for one-byte vints).
inline int VintExtraBytes(int8 b) {
  // First bytes -113 to -120 announce 1 to 8 bytes of a non-negative number, -121 to -128 the same
  // for a negative one. So -114 and -122 both give 2.
  if (b >= -112) return 0;
  return b < -120 ? -b - 120 : -b - 112;
}

}  // namespace

int32 Block::ReadVint(const char** cursor) {
  const int8 b = static_cast<int8>(**cursor);
  ++*cursor;
  const int n = VintExtraBytes(b);
  if (n == 0) return b;
  uint32 acc = 0;  // Only the low 32 bits of a longer number survive.
  for (int i = 0; i < n; ++i) {
    acc = (acc << 8) | static_cast<unsigned char>((*cursor)[i]);
  }
  *cursor += n;
  // Undoes the writer's complement: 86 01 2B accumulates 299, whose complement is -300.
  return static_cast<int32>(b < -120 ? ~acc : acc);
}

bool Block::GetInt32(const char** cursor, const char* limit, int32* value) {
  // Comparing the remaining distance avoids forming a pointer past the limit. On failure neither
  // the cursor nor *value changes.
  if (limit - *cursor < 4) return false;
  *value = ReadInt32(cursor);
  return true;
}

bool Block::GetInt64(const char** cursor, const char* limit, int64* value) {
  if (limit - *cursor < 8) return false;
  *value = ReadInt64(cursor);
  return true;
}

bool Block::GetVint(const char** cursor, const char* limit, int32* value) {
  if (limit - *cursor < 1) return false;
  const int n = VintExtraBytes(static_cast<int8>(**cursor));
  // The first byte is only peeked at, so a vint cut short by the limit leaves the cursor where it
  // was.
  if (limit - *cursor < 1 + n) return false;
  *value = ReadVint(cursor);
  return true;
}

}  // namespace sstable
}  // namespace file
