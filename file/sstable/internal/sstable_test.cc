// Opening, validation, metadata, lookups and the edge cases of the table
// readers, including damaged and hostile files.

#include "file/sstable/public/sstable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "base/scoped_ptr.h"
#include "file/file_base.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/internal/on_hadoop_sstable.h"
#include "file/sstable/internal/sstable_impl.h"
#include "file/sstable/internal/sstable_test_util.h"
#include "file/sstable/internal/two_entry_table_test_util.h"
#include "gtest/gtest.h"

namespace file {
namespace {

using sstable::testing::BuildTable;
using sstable::testing::Entries;
using sstable::testing::PutInt32;
using sstable::testing::PutInt64;
using sstable::testing::TableLayout;
using sstable::testing::TableOptions;
using sstable::testing::TempFile;
using sstable::testing_util::TwoEntryTable;

// Overwrites 8 bytes at `at` with a big-endian 64-bit value.
void Patch64(std::string* file, size_t at, int64_t v) {
  std::string b;
  PutInt64(&b, static_cast<uint64_t>(v));
  // The value has exactly as many bytes as the field it replaces, so the file keeps its length and
  // every other offset stored in it still holds.
  file->replace(at, 8, b);
}
// Counterpart of Patch64 for the 4-byte fields, here the codec and the count at trailer byte 24.
void Patch32(std::string* file, size_t at, int32_t v) {
  std::string b;
  PutInt32(&b, static_cast<uint32_t>(v));
  file->replace(at, 4, b);
}

// Trailer field offsets from the end of the file.
const size_t kTrailer = 60;
// Each constant is the trailer size less the field's position in the trailer, so `size -
// kFileInfoOff` lands on the field. In the 242-byte table the trailer starts at 182, which puts
// the file info offset at 190, the index offset at 198, the meta-index offset at 210 and the codec
// at 234.
const size_t kFileInfoOff = kTrailer - 8;
const size_t kIndexOff = kTrailer - 16;
const size_t kMetaIndexOff = kTrailer - 28;
const size_t kCodecOff = kTrailer - 52;

// Pins the written format byte for byte before anything is read, then runs both table kinds
// through the same checks. The offsets in BadFiles rely on this exact layout.
TEST(TwoEntryTableTest, WriterProducesTheBytesAndReaderAnswers) {
  Entries e = {{"a", "1"}, {"b", "2"}};
  const std::string bytes = TwoEntryTable();
  // 28 bytes of data block (8 of magic and two items of 10), 132 of file info, 22 of index and 60
  // of trailer.
  ASSERT_EQ(242u, bytes.size());
  ASSERT_EQ(bytes, BuildTable(e, TableOptions()));
  TempFile f(bytes);
  for (SSTable::Type type : {SSTable::ON_DISK, SSTable::IN_MEMORY}) {
    scoped_ptr<SSTable> t(SSTable::Open(f.path(), type));
    ASSERT_TRUE(t.get() != nullptr);
    EXPECT_EQ(2, t->EntryCount());
    EXPECT_EQ(f.path(), t->GetPath());
    std::string v;
    EXPECT_TRUE(t->Lookup("a", &v));
    EXPECT_EQ("1", v);
    // A failed Lookup leaves the output string as it was, so the next line still sees the value
    // found for "a".
    EXPECT_FALSE(t->Lookup("c", &v));
    EXPECT_EQ("1", v);
    scoped_ptr<SSTable::Iterator> it(t->NewIterator());
    ASSERT_FALSE(it->done());
    EXPECT_EQ("a", it->key());
    it->Next();
    EXPECT_EQ("b", it->key());
    EXPECT_EQ("2", it->value());
    it->Next();
    EXPECT_TRUE(it->done());
    // Next on a finished iterator is allowed and leaves it finished.
    it->Next();
    EXPECT_TRUE(it->done());
  }
  int count = 0;
  EXPECT_TRUE(SSTable::GetEntryCount(f.path(), &count));
  EXPECT_EQ(2, count);
  std::string v;
  // The static query does not hand out this reserved key, and unlike Lookup it clears the output
  // when it fails.
  EXPECT_FALSE(SSTable::GetMetaData(f.path(), "hfile.LASTKEY", &v));
  EXPECT_EQ("", v);
}

// One damaged table: `name` labels test failures, `bytes` is the whole file, and `line` is text
// that must turn up in the log when opening it.
struct BadFile {
  const char* name;
  std::string bytes;
  const char* line;
};

// Each case but the empty one starts from the good table and changes as little as it can, so that
// loading gets as far as one particular check. The expected line shows which check stopped it. In
// the good table the file info starts at 28, the index at 160 and the trailer at 182.
std::vector<BadFile> BadFiles() {
  const std::string good = TwoEntryTable();
  const size_t n = good.size();
  std::vector<BadFile> cases;
  // Keeps the last 59 bytes, one fewer than a trailer needs.
  cases.push_back({"short", good.substr(n - 59), "Read file trailer failed."});
  std::string magic = good;
  // The trailer opens with its magic, so this spoils the magic's first byte and leaves the offsets
  // intact.
  magic[n - kTrailer] = 'X';
  cases.push_back(
      {"magic", magic, "parse file trailer failed, invalid format!"});
  // The file info length is the index offset less the info offset. With the two exchanged it is 28
  // - 160 = -132.
  std::string swapped = good;
  Patch64(&swapped, n - kFileInfoOff, 160);
  Patch64(&swapped, n - kIndexOff, 28);
  cases.push_back(
      {"index before info", swapped, "get invalid file info length: -132"});
  // The length is now positive, 2^40, but far larger than the file. It must end in a failed read,
  // not in an attempt to use that much memory.
  std::string huge = good;
  Patch64(&huge, n - kIndexOff, 28 + (int64_t{1} << 40));
  cases.push_back({"info of 2^40 bytes", huge, "read file info failed"});
  // The computed length, 160 + 100 = 260, looks plausible here; it is the position before the
  // start of the file that has to fail.
  std::string negative = good;
  Patch64(&negative, n - kFileInfoOff, -100);
  cases.push_back({"negative info offset", negative, "read file info failed"});
  // Offsets so far apart that their plain difference overflows.
  std::string apart = good;
  // The true length, 160 + 2^63, does not fit in a signed 64-bit integer, so plain subtraction
  // would be undefined behaviour.
  Patch64(&apart, n - kFileInfoOff, std::numeric_limits<int64_t>::min());
  cases.push_back({"info offset -2^63", apart, "read file info failed"});
  apart = good;
  // The true difference is -10 - (2^63 - 1) = -9223372036854775817, which is below the smallest
  // 64-bit value. The message shows the length held at that minimum, not wrapped round to a
  // positive number.
  Patch64(&apart, n - kFileInfoOff, std::numeric_limits<int64_t>::max());
  Patch64(&apart, n - kIndexOff, -10);
  cases.push_back({"index offset far below info", apart,
                   "get invalid file info length: -9223372036854775808"});
  // A positive meta-index offset ends the index, so the index length becomes 100 - 160 = -60.
  std::string early = good;
  Patch64(&early, n - kMetaIndexOff, 100);
  cases.push_back(
      {"meta index before index", early, "get invalid data index length: -60"});
  // The index would run from 160 to 2^40. Its length is positive, so the failure comes from the
  // read and not from the length check.
  std::string meta = good;
  Patch64(&meta, n - kMetaIndexOff, int64_t{1} << 40);
  cases.push_back({"meta index past end", meta, "fread failed."});
  std::string info = good;
  info[32] = '\x8e';  // first key length now runs past the block
  cases.push_back(
      {"bad file info", info, "parse file info failed, invalid format!"});
  std::string index = good;
  // Byte 160 is the first of the index magic, the same eight bytes that
  // EmptyOnlyBlockGivesNoEntries writes by hand.
  index[160] = 'J';
  cases.push_back(
      {"bad index magic", index, "parse data index failed, invalid format."});
  std::string codec = good;
  Patch32(&codec, n - kCodecOff, 9);
  cases.push_back({"codec 9", codec, "unsupported compression codec: 9"});
  cases.push_back({"empty", "", "Read file trailer failed."});
  return cases;
}

// Runs every damaged file through both table kinds, since they must refuse it alike. The capture
// covers just the Open call and is ended in each round, because captures cannot be nested.
TEST(OpenTest, DamagedFilesGiveNullAndOneLine) {
  for (const BadFile& bad : BadFiles()) {
    TempFile f(bad.bytes);
    for (SSTable::Type type : {SSTable::ON_DISK, SSTable::IN_MEMORY}) {
      ::testing::internal::CaptureStderr();
      scoped_ptr<SSTable> t(SSTable::Open(f.path(), type));
      const std::string log = ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(t.get() == nullptr) << bad.name;
      EXPECT_NE(std::string::npos, log.find(bad.line))
          << bad.name << ": " << log;
    }
  }
}

TEST(OpenTest, MissingFile) {
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(SSTable::Open("/nonexistent/t.sst", SSTable::ON_DISK) == nullptr);
  // The 7 is a marker: a failed GetEntryCount must not touch the caller's count.
  int count = 7;
  EXPECT_FALSE(SSTable::GetEntryCount("/nonexistent/t.sst", &count));
  EXPECT_EQ(7, count);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            log.find("open sstable failed: /nonexistent/t.sst"));
}

// EXPECT_DEATH runs its statement in a child process, so the aborts do not disturb the tables
// opened here. The second argument is a pattern matched against what the child writes to stderr.
TEST(OpenDeathTest, InvalidTypeAndUnsupportedCalls) {
  TempFile f(TwoEntryTable());
  EXPECT_DEATH(SSTable::Open(f.path(), SSTable::ON_HADOOP),
               "invalid sstable type: 2");
  EXPECT_DEATH(SSTable::Open(f.path(), static_cast<SSTable::Type>(9)),
               "invalid sstable type: 9");
  scoped_ptr<SSTable> mem(SSTable::Open(f.path(), SSTable::IN_MEMORY));
  EXPECT_DEATH(mem->NewReverseIterator(), "NewReverseIterator not supported!");
  scoped_ptr<SSTable> disk(SSTable::Open(f.path(), SSTable::ON_DISK));
  // Making a reverse iterator on an on-disk table works; moving it to a key is what aborts. The
  // in-memory table refuses already at creation.
  scoped_ptr<SSTable::Iterator> rit(disk->NewReverseIterator());
  EXPECT_DEATH(rit->SeekKey("a"), "Not supported!");
}

// Records metadata items as "key=value" and ends the walk after a given number of them, which
// shows that the table obeys the callback's return value.
class CollectFirst : public SSTable::MetaDataCallback {
 public:
  explicit CollectFirst(int stop_after) : stop_after_(stop_after) {}
  bool Call(const std::string& key, const std::string& value) override {
    seen.push_back(key + "=" + value);
    // True asks for the next item. With a limit of 1 the first call makes the size 1, and 1 < 1 is
    // false, so the walk ends there with one item recorded.
    return static_cast<int>(seen.size()) < stop_after_;
  }
  std::vector<std::string> seen;

 private:
  int stop_after_;
};

TEST(MetaDataTest, UserItemsInFileOrder) {
  TableOptions opt;
  // Covers an empty value, a repeated key and a user item under a reserved key.
  opt.meta = {{"k", ""}, {"m", "1"}, {"m", "2"}, {"hfile.LASTKEY", "x"}};
  TempFile f(BuildTable({{"a", "1"}}, opt));
  std::string v = "old";
  // An item with an empty value counts as not found, and the old content of the output is cleared.
  EXPECT_FALSE(SSTable::GetMetaData(f.path(), "k", &v));
  EXPECT_EQ("", v);
  // For a repeated key the first item in file order wins.
  EXPECT_TRUE(SSTable::GetMetaData(f.path(), "m", &v));
  EXPECT_EQ("1", v);
  EXPECT_FALSE(SSTable::GetMetaData(f.path(), "none", &v));
  scoped_ptr<SSTable> t(SSTable::Open(f.path(), SSTable::ON_DISK));
  ASSERT_TRUE(t.get() != nullptr);
  EXPECT_EQ("", t->GetMetaData("k"));
  EXPECT_EQ("1", t->GetMetaData("m"));
  // A user item with a reserved key overrides the reserved field.
  EXPECT_EQ("", t->GetMetaData("hfile.LASTKEY"));
  // The member function returns a plain string, so a key that is absent and one whose value is
  // empty look the same to the caller.
  EXPECT_EQ("", t->GetMetaData("hfile.COMPARATOR"));
  // One walk stops at the first item; the other has a limit above the number of items and so sees
  // everything the table offers.
  CollectFirst one(1), all(100);
  t->IterMetaData(&one);
  EXPECT_EQ(std::vector<std::string>({"k="}), one.seen);
  t->IterMetaData(&all);
  // Both "m" items are reported, in file order, while the item with the reserved key is left out.
  EXPECT_EQ(std::vector<std::string>({"k=", "m=1", "m=2"}), all.seen);
}

TEST(LayoutTest, PositiveMetaIndexOffsetEndsTheIndex) {
  Entries e = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  TableOptions opt;
  // A limit of one byte puts each entry in a block of its own, so the index has three entries to
  // read back.
  opt.block_size = 1;
  std::string good = BuildTable(e, opt);
  // Put junk between the index and the trailer; the meta-index offset marks
  // where the index ends.
  const size_t index_end = good.size() - kTrailer;
  // The junk goes in after the data, info and index, so their stored offsets stay right. The
  // trailer moves by 12 bytes, which does no harm because it is found from the end of the file.
  std::string file =
      good.substr(0, index_end) + "JUNKJUNKJUNK" + good.substr(index_end);
  Patch64(&file, file.size() - kMetaIndexOff, static_cast<int64_t>(index_end));
  TempFile f(file);
  scoped_ptr<SSTable> t(SSTable::Open(f.path(), SSTable::ON_DISK));
  ASSERT_TRUE(t.get() != nullptr);
  Entries got;
  scoped_ptr<SSTable::Iterator> it(t->NewIterator());
  for (; !it->done(); it->Next()) got.emplace_back(it->key(), it->value());
  EXPECT_EQ(e, got);
}

// Twelve keys k00..k11, three per block, with block 1 damaged.
class DamagedBlockTest : public ::testing::TestWithParam<int> {
 protected:
  // Builds blocks k00-k02, k03-k05, k06-k08 and k09-k11 with the codec under test. The tests below
  // depend on these boundaries.
  void SetUp() override {
    for (int i = 0; i < 12; ++i) {
      char k[8];
      snprintf(k, sizeof(k), "k%02d", i);
      entries_.emplace_back(k, std::string("v") + k);
    }
    TableOptions opt;
    opt.codec = GetParam();
    // An item is two 4-byte lengths, a 3-byte key and a 4-byte value: 4 + 4 + 3 + 4 = 15.
    opt.block_size = 8 + 3 * 15;  // the magic and 3 items of 15 bytes
    TableLayout layout;
    std::string file = BuildTable(entries_, opt, &layout);
    // The expectations name keys by block, so a change in how blocks are split has to fail here
    // first.
    ASSERT_EQ(4u, layout.block_offsets.size());
    // Damage the middle of block 1: its magic when stored as is, its coded
    // payload otherwise.
    const size_t at = layout.block_offsets[1] + (GetParam() == 2 ? 0 : 8);
    // Bytes are overwritten in place, so the block keeps its size and the index still points at
    // the right places.
    for (size_t i = at; i < at + 6; ++i) file[i] = static_cast<char>(0xA5);
    file_.reset(new TempFile(file));
  }
  Entries entries_;
  scoped_ptr<TempFile> file_;
};

// Contrasts the two kinds: the on-disk table reads blocks when needed and an iterator ends at the
// bad one, while the in-memory table skips it at load and keeps the rest.
TEST_P(DamagedBlockTest, IterationStopsAndLookupsAroundItBehave) {
  ::testing::internal::CaptureStderr();
  scoped_ptr<SSTable> t(SSTable::Open(file_->path(), SSTable::ON_DISK));
  ASSERT_TRUE(t.get() != nullptr);
  Entries got;
  scoped_ptr<SSTable::Iterator> it(t->NewIterator());
  for (; !it->done(); it->Next()) got.emplace_back(it->key(), it->value());
  // Iteration ends at the damaged block and does not jump over it, so the caller gets block 0 and
  // no later entries.
  EXPECT_EQ(Entries(entries_.begin(), entries_.begin() + 3), got);
  std::string v;
  EXPECT_TRUE(t->Lookup("k07", &v));  // inside block 2, not its first key
  EXPECT_EQ("vk07", v);
  // An earlier copy of a key that opens a block could end the block before it, so the search
  // begins one block back. Here that is the damaged block 1, and the lookup fails although block 2
  // is intact.
  EXPECT_FALSE(t->Lookup("k06", &v));  // first key of block 2 starts at 1
  EXPECT_FALSE(t->Lookup("k04", &v));
  EXPECT_TRUE(t->Lookup("k11", &v));
  EXPECT_TRUE(t->GetStatus().ok());  // read fine, did not parse
  // The in-memory kind keeps the entries of the other blocks.
  scoped_ptr<SSTable> m(SSTable::Open(file_->path(), SSTable::IN_MEMORY));
  ASSERT_TRUE(m.get() != nullptr);
  // Nine entries are kept, yet the count is 12: it is the number recorded in the file, not a count
  // of what was loaded.
  EXPECT_EQ(12, m->EntryCount());
  got.clear();
  scoped_ptr<SSTable::Iterator> mit(m->NewIterator());
  for (; !mit->done(); mit->Next()) got.emplace_back(mit->key(), mit->value());
  Entries expect(entries_.begin(), entries_.begin() + 3);
  expect.insert(expect.end(), entries_.begin() + 6, entries_.end());
  EXPECT_EQ(expect, got);
  // Backwards, iteration stops when it reaches block 1.
  got.clear();
  scoped_ptr<SSTable::Iterator> rit(t->NewReverseIterator());
  for (; !rit->done(); rit->Next()) got.emplace_back(rit->key(), rit->value());
  // Blocks 3 and 2 give k11 down to k06.
  EXPECT_EQ(6u, got.size());
  ::testing::internal::GetCapturedStderr();
}

// Runs the fixture once per codec. Codec 2 is the one SetUp treats as stored without coding, so it
// takes the damaged-magic path and the others the damaged-payload path.
INSTANTIATE_TEST_SUITE_P(Codecs, DamagedBlockTest,
                         ::testing::Values(0, 1, 2, 3, 4));

TEST(DamagedBlockTest, EmptyKeyLookupWhenFirstBlockFails) {
  TableLayout layout;
  std::string file =
      BuildTable({{"", "empty"}, {"a", "1"}}, TableOptions(), &layout);
  // Spoils the magic of block 0. Both entries share that block, so nothing in the table can be
  // read.
  file[0] = 'X';
  TempFile f(file);
  ::testing::internal::CaptureStderr();
  scoped_ptr<SSTable> t(SSTable::Open(f.path(), SSTable::ON_DISK));
  std::string v;
  // The empty key is the first key of block 0, and here there is no earlier block to start from.
  // The lookup must fail cleanly and not step back to block -1.
  EXPECT_FALSE(t->Lookup("", &v));
  scoped_ptr<SSTable::Iterator> rit(t->NewReverseIterator());
  // The last block is also the damaged one, so the reverse iterator is finished from the start.
  EXPECT_TRUE(rit->done());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("invalid data block header."));
}

TEST(DamagedBlockTest, BlockOffsetsOutsideTheFileFailWithoutReading) {
  TableLayout layout;
  TableOptions opt;
  opt.block_size = 1;
  std::string file = BuildTable({{"a", "1"}, {"b", "2"}}, opt, &layout);
  // Entry 1 of the index: offset at index start + 8 + (8+4+1+1).
  Patch64(&file, layout.data_index_offset + 8 + 14, int64_t{1} << 40);
  TempFile f(file);
  scoped_ptr<SSTable> t(SSTable::Open(f.path(), SSTable::ON_DISK));
  // Opening succeeds because block offsets are checked when a block is loaded, not when the index
  // is parsed.
  ASSERT_TRUE(t.get() != nullptr);
  std::string v;
  EXPECT_FALSE(t->Lookup("a", &v));  // block 0 now ends past the file
  EXPECT_FALSE(t->Lookup("b", &v));  // block 1 starts past the file
  // Unlike a block that is read but does not parse, a block with impossible bounds leaves an error
  // in the table's status.
  EXPECT_FALSE(t->GetStatus().ok());
}

TEST(DamagedBlockTest, BlockOffsetFarBelowZeroFailsWithoutReading) {
  TableLayout layout;
  TableOptions opt;
  opt.block_size = 1;
  std::string file = BuildTable({{"a", "1"}, {"b", "2"}}, opt, &layout);
  // Block 1 now starts at -2^63: its length overflows a plain difference.
  Patch64(&file, layout.data_index_offset + 8 + 14,
          std::numeric_limits<int64_t>::min());
  TempFile f(file);
  scoped_ptr<SSTable> t(SSTable::Open(f.path(), SSTable::ON_DISK));
  ASSERT_TRUE(t.get() != nullptr);
  std::string v;
  // "c" sorts after both keys, so the search goes straight to block 1. Looking up "b", the first
  // key of that block, would start in block 0 and meet that block's bad end first.
  EXPECT_FALSE(t->Lookup("c", &v));  // the search lands in block 1
  EXPECT_TRUE(t->GetStatus().IsCorruption()) << t->GetStatus().ToString();
}

// A file over a string whose reads that start at byte `fail_from` fail
// (an I/O error, not a short read).
class FailingReadFile : public FileBase {
 public:
  FailingReadFile(const std::string& bytes, int64 fail_from)
      : bytes_(bytes), fail_from_(fail_from), pos_(0) {}
  Status Write(const void*, size_type) override {
    return Status::Unsupported("");
  }
  // Copies up to `length` bytes from the current position. At or past the end it gives an empty or
  // short result with an OK status, which keeps a short read distinct from the injected error. The
  // position is clamped because substr throws when it starts beyond the end.
  Status Read(size_type length, std::string* result) override {
    // The error comes only when a read starts exactly at `fail_from`; one that starts earlier and
    // runs across it succeeds. Cases therefore use the offset of a section's first byte.
    if (pos_ == fail_from_) return Status::IOError("Input/output error");
    *result = bytes_.substr(std::min<size_t>(pos_, bytes_.size()), length);
    pos_ += static_cast<int64>(result->size());
    return Status::OK();
  }
  Status Seek(size_type offset, SeekPos whence) override {
    // From the end, the offset is expected to be negative: -60 would give the start of the
    // trailer. For other origins it is taken as an absolute position.
    pos_ = whence == kSeekEnd ? static_cast<int64>(bytes_.size()) + offset
                              : offset;
    return Status::OK();
  }
  Status Flush() override { return Status::OK(); }
  size_type Position() const override { return pos_; }
  bool Eof() const override { return false; }

 protected:
  // There is nothing to open, as the contents came in through the constructor.
  Status OpenInternal(const std::string&, Mode) override {
    return Status::OK();
  }
  bool IsSeekable() const override { return true; }

 private:
  std::string bytes_;
  int64 fail_from_;
  int64 pos_;
};

// Reaches the table's protected Impl for the static loader.
struct ImplAccess : public SSTable {
  // A derived class may name a protected nested type, and this typedef makes it public. No object
  // of this struct is needed, since the loader is called as a static function.
  typedef SSTable::Impl Impl;
};

// A real read error while loading the file info or the data index writes
// one ERROR line, the failure's own.
TEST(OpenTest, ReadErrorsGiveOneLine) {
  TableLayout layout;
  const std::string bytes =
      BuildTable({{"a", "1"}, {"b", "2"}}, TableOptions(), &layout);
  struct Case {
    int64 fail_from;
    const char* line;
  };
  // The same table fails at two stages: first where the file info starts, then, with the info read
  // successfully, where the index starts.
  const Case cases[] = {{layout.file_info_offset, "read file info failed"},
                        {layout.data_index_offset, "fread failed."}};
  for (const Case& c : cases) {
    FailingReadFile file(bytes, c.fail_from);
    sstable::DataIndex index;
    sstable::FileInfo info;
    sstable::FileTrailer trailer;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(
        ImplAccess::Impl::LoadFileInfo(&file, &index, &info, &trailer));
    const std::string log = ::testing::internal::GetCapturedStderr();
    size_t lines = 0;
    // Counts line ends, so a second message from a caller reporting the same failure again would
    // show up as 2.
    for (char ch : log) lines += ch == '\n';
    EXPECT_EQ(1u, lines) << log;
    EXPECT_NE(std::string::npos, log.find(c.line)) << log;
  }
}

TEST(EdgeTest, EmptyOnlyBlockGivesNoEntries) {
  // One index entry for a block of zero stored bytes.
  TableLayout layout;
  // Supplies valid file info and a valid trailer to wrap round an index written by hand.
  const std::string empty = BuildTable(Entries(), TableOptions(), &layout);
  std::string file = empty.substr(0, layout.data_index_offset) + "IDXBLK)+";
  // The index entry is an 8-byte offset, a 4-byte size and the key with its length, both zero here
  // except for the key.
  PutInt64(&file, 0);
  PutInt32(&file, 0);
  // A one-byte key length, then the key. The hex escape ends before "k" because that is not a hex
  // digit.
  file += "\x01k";
  file += empty.substr(empty.size() - kTrailer);
  // Trailer byte 24 holds the number of index entries. The number of table entries is stored
  // elsewhere and stays 0, as EntryCount shows below.
  Patch32(&file, file.size() - kTrailer + 24, 1);
  TempFile f(file);
  ::testing::internal::CaptureStderr();
  for (SSTable::Type type : {SSTable::ON_DISK, SSTable::IN_MEMORY}) {
    scoped_ptr<SSTable> t(SSTable::Open(f.path(), type));
    ASSERT_TRUE(t.get() != nullptr);
    scoped_ptr<SSTable::Iterator> it(t->NewIterator());
    EXPECT_TRUE(it->done());
    EXPECT_EQ(0, t->EntryCount());
  }
  ::testing::internal::GetCapturedStderr();
}

TEST(EdgeTest, DuplicateKeyStraddlingBlocks) {
  Entries e = {{"a", "0"}, {"k", "1"}, {"k", "2"}, {"k", "3"}, {"z", "4"}};
  TableOptions opt;
  opt.block_size = 2 * 18 + 8;  // two items per block: a,k | k,k | z
  TempFile f(BuildTable(e, opt));
  scoped_ptr<SSTable> t(SSTable::Open(f.path(), SSTable::ON_DISK));
  // Seek must land on the first of the equal keys; landing on a later one would lose values from
  // the front of the list.
  scoped_ptr<SSTable::Iterator> it(t->Seek("k"));
  std::vector<std::string> values;
  for (; !it->done() && it->key() == "k"; it->Next())
    values.push_back(it->value());
  EXPECT_EQ(std::vector<std::string>({"1", "2", "3"}), values);
  std::string v;
  EXPECT_TRUE(t->Lookup("k", &v));
  EXPECT_EQ("1", v);
  scoped_ptr<SSTable::Iterator> rit(t->NewReverseIterator());
  values.clear();
  for (; !rit->done(); rit->Next()) values.push_back(rit->value());
  // Equal keys are reversed too: the values of "k" come back as 3, 2, 1.
  EXPECT_EQ(std::vector<std::string>({"4", "3", "2", "1", "0"}), values);
}

TEST(EdgeTest, InMemoryGroupsAndSeekPastEnd) {
  Entries e = {{"a", "1"}, {"a", "2"}, {"b", "3"}};
  TableOptions opt;
  opt.block_size = 1;  // the two values of "a" straddle a block boundary
  TempFile f(BuildTable(e, opt));
  scoped_ptr<SSTable> t(SSTable::Open(f.path(), SSTable::IN_MEMORY));
  std::string v;
  EXPECT_TRUE(t->Lookup("a", &v));
  EXPECT_EQ("1", v);
  // "a0" sorts between "a" and "b", so the iterator lands on the next larger key.
  scoped_ptr<SSTable::Iterator> it(t->Seek("a0"));
  ASSERT_FALSE(it->done());
  EXPECT_EQ("b", it->key());
  EXPECT_EQ("3", it->value());
  it->SeekKey("c");  // past the last key: done, like the on-disk iterator
  EXPECT_TRUE(it->done());
  // A finished iterator can be used again: SeekKey moves it back to the start of the "a" group,
  // and Next then steps to that key's second value.
  it->SeekKey("a");
  ASSERT_FALSE(it->done());
  it->Next();
  EXPECT_EQ("2", it->value());
  scoped_ptr<SSTable::Iterator> none(t->Seek("c"));
  EXPECT_TRUE(none->done());
}

// Uses a coded table with a cache too small for the access pattern, so blocks are evicted and
// loaded again and again.
TEST(EdgeTest, CacheOfOneBlockStillAnswers) {
  const int saved = FLAGS_on_disk_sstable_block_cache;
  FLAGS_on_disk_sstable_block_cache = 1;
  Entries e;
  for (int i = 0; i < 40; ++i)
    e.emplace_back("key" + std::to_string(100 + i), std::to_string(i));
  TableOptions opt;
  opt.block_size = 100;
  opt.codec = 4;
  TempFile f(BuildTable(e, opt));
  scoped_ptr<SSTable> t(SSTable::Open(f.path(), SSTable::ON_DISK));
  // The flag can be restored at once because the table takes its cache size when it is opened.
  FLAGS_on_disk_sstable_block_cache = saved;
  for (int round = 0; round < 20; ++round) {
    // Swings between entries near the two ends of the table. With items of 15 or 16 bytes and a
    // block limit of 100 they cannot share a block, so each lookup displaces the block the
    // previous one used.
    const int i = round % 2 == 0 ? 1 : 38;
    std::string v;
    ASSERT_TRUE(t->Lookup(e[i].first, &v));
    EXPECT_EQ(e[i].second, v);
  }
  // An iterator keeps its block after the cache has dropped it.
  scoped_ptr<SSTable::Iterator> it(t->Seek("key101"));
  std::string v;
  // Loads the last block, which pushes the iterator's block out of the cache. The pieces read next
  // point into that block's memory, so the iterator must share ownership of it.
  ASSERT_TRUE(t->Lookup("key139", &v));
  EXPECT_EQ("key101", it->key_piece().as_string());
  EXPECT_EQ("1", it->value_piece().as_string());
}

TEST(EdgeTest, NegativeCacheSizeKeepsNothingAndStillAnswers) {
  const int saved = FLAGS_on_disk_sstable_block_cache;
  FLAGS_on_disk_sstable_block_cache = -1;
  TableOptions opt;
  opt.block_size = 1;
  TempFile f(BuildTable({{"a", "1"}, {"b", "2"}}, opt));
  scoped_ptr<SSTable> t(SSTable::Open(f.path(), SSTable::ON_DISK));
  FLAGS_on_disk_sstable_block_cache = saved;
  // The cast is valid because the table was opened as ON_DISK; it gives access to the block
  // loader.
  const sstable::OnDiskSSTable* disk =
      static_cast<const sstable::OnDiskSSTable*>(t.get());
  // Holding the first block for the rest of the test matters: if it were freed, the second block
  // could be given the same address and the comparison of pointers would prove nothing.
  base::shared_ptr<sstable::DataBlock> first = disk->LoadDiskDataBlock(0);
  ASSERT_TRUE(first.get() != nullptr);
  // Nothing is cached: a second load parses a new block.
  EXPECT_NE(first.get(), disk->LoadDiskDataBlock(0).get());
  std::string v;
  EXPECT_TRUE(t->Lookup("b", &v));
  EXPECT_EQ("2", v);
}

// OnHadoopSSTable is never made by Open; a test subclass loads it.
class LoadableHadoopTable : public sstable::OnHadoopSSTable {
 public:
  // What SSTable::Open does: open the file, then Init.
  bool Load(const std::string& path) {
    // Init builds on what LoadFile read, so it must come second and must not run after a failed
    // load.
    if (!impl_->LoadFile(path)) return false;
    Init();
    return true;
  }
};

TEST(EdgeTest, HadoopTableReadsLikeOnDisk) {
  Entries e = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  TableOptions opt;
  opt.block_size = 1;
  TempFile f(BuildTable(e, opt));
  LoadableHadoopTable t;
  ASSERT_TRUE(t.Load(f.path()));
  std::string v;
  EXPECT_TRUE(t.Lookup("b", &v));
  EXPECT_EQ("2", v);
  scoped_ptr<SSTable::Iterator> rit(t.NewReverseIterator());
  // With one entry per block, a reverse iterator has to start in the last block.
  EXPECT_EQ("c", rit->key());
}

}  // namespace
}  // namespace file

namespace file {
namespace {

// A "file://" path goes to the file layer unchanged; it names the relative
// directory "file:". Reading, damage included, works as for a plain path.
TEST(FileObjectPathTest, ReadsThroughTheFileObject) {
  // Work in the temporary directory, so that "file:" is made there.
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof(cwd)) != nullptr);
  const char* tmp = getenv("TEST_TMPDIR");
  ASSERT_EQ(0, chdir(tmp ? tmp : "/tmp"));
  // The result is ignored because the directory may be left over from an earlier run; the fopen
  // below fails if it is really missing.
  mkdir("file:", 0755);
  // The process id keeps runs that share the temporary directory from overwriting each other's
  // file.
  const std::string name = "reader_test_" + std::to_string(getpid()) + ".sst";
  Entries e;
  for (int i = 0; i < 50; ++i)
    e.emplace_back("k" + std::to_string(100 + i), "v");
  TableOptions opt;
  opt.block_size = 64;
  opt.codec = 1;
  TableLayout layout;
  std::string bytes = BuildTable(e, opt, &layout);
  // XOR with a nonzero value is certain to change the byte, whatever the codec wrote there.
  bytes[layout.block_offsets[2] + 3] ^= 0x55;  // damage block 2
  {
    FILE* f = fopen(("file:/" + name).c_str(), "wb");
    ASSERT_TRUE(f != nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  ::testing::internal::CaptureStderr();
  scoped_ptr<SSTable> t(SSTable::Open("file://" + name, SSTable::ON_DISK));
  ASSERT_TRUE(t.get() != nullptr);
  std::string v;
  // The second key lies in block 0 and the last key in the final block, so neither lookup needs
  // the damaged block.
  EXPECT_TRUE(t->Lookup(e[1].first, &v));
  EXPECT_TRUE(t->Lookup(e.back().first, &v));
  int n = 0;
  scoped_ptr<SSTable::Iterator> it(t->NewIterator());
  for (; !it->done(); it->Next()) ++n;
  // Blocks 0 and 1 are delivered before iteration ends at block 2, so the count lies strictly
  // between 0 and 50.
  EXPECT_GT(n, 0);
  EXPECT_LT(n, 50);
  EXPECT_TRUE(t->GetStatus().ok());
  ::testing::internal::GetCapturedStderr();
  // The path is relative, so the file has to be removed before the old working directory is
  // restored.
  unlink(("file:/" + name).c_str());
  ASSERT_EQ(0, chdir(cwd));
}

}  // namespace
}  // namespace file
