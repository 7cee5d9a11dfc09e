/*
 * Checks how local files are opened, read, written, locked, listed, moved and deleted by running
 * the real calls in scratch directories and on /proc/self/status, /dev/zero and /dev/full. A
 * typical test sets up files by path, acts through a FileBase object or a FilePosix static, and
 * then looks at the path again with GetFile, LExists or stat, so it sees what has reached the file
 * and not what a stream still buffers. Since objects have no explicit close, inner blocks end a
 * writer's life where its data must be written out or its lock released. Status texts are compared
 * letter by letter, spelling included, so a changed message breaks tests here.
 */
#include "file/file_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file/file_test_helper.h"

namespace file {
namespace {

using testing_util::GetFile;
using testing_util::LExists;
using testing_util::PutFile;
using testing_util::ScratchDir;

// Reaches the protected members for the tests.
class OpenableFilePosix : public FilePosix {
 public:
  using FilePosix::IsSeekable;
  using FilePosix::JoinPath;
  using FilePosix::OpenInternal;
};

// Opens through the public entry point and hands the new object to the caller. The check is an
// EXPECT because gtest's ASSERT macros return without a value and so cannot be used here; after a
// failed open the caller holds null.
std::unique_ptr<FileBase> OpenOk(const std::string& path, FileBase::Mode mode) {
  FileBase* file = FileBase::Open(path, mode);
  EXPECT_NE(file, nullptr) << path;
  return std::unique_ptr<FileBase>(file);
}

TEST(FilePosixReadTest, ShortReadsAtEndOfFileSucceed) {
  ScratchDir dir;
  const std::string path = dir.Sub("four");
  PutFile(path, "abcd");
  std::unique_ptr<FileBase> file = OpenOk(path, FileBase::kRead);
  // Starts out non-empty so that the reads below prove they replace the string and do not append
  // to it.
  std::string got = "stale";
  ASSERT_TRUE(file->Read(0, &got).ok());
  EXPECT_EQ(got, "");
  // A read of zero bytes does not touch the end of the file, so the end mark is still unset.
  EXPECT_FALSE(file->Eof());
  // Asking for 10 bytes where 4 remain is a success with a short result; callers must look at the
  // size of the result, not at the status, to notice the end.
  ASSERT_TRUE(file->Read(10, &got).ok());
  EXPECT_EQ(got, "abcd");
  ASSERT_TRUE(file->Read(10, &got).ok());
  EXPECT_EQ(got, "");
  EXPECT_TRUE(file->Eof());
  EXPECT_EQ(file->Position(), 4);
}

TEST(FilePosixReadTest, ExactAndPartialLengths) {
  ScratchDir dir;
  const std::string path = dir.Sub("data");
  std::string content;
  // Since 7 and 256 have no common factor, the byte values repeat only after 256 bytes, so a read
  // from a slightly wrong offset gives different content. The length is also more than
  // kWriteBufferBytes (262144).
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>(i * 7));
  PutFile(path, content);
  struct Case {
    // An expected size of 0 goes with an expected begin of 0, because substr() throws for a begin
    // past the end, such as 400000. In the second case -20 from the end of 300000 bytes is offset
    // 299980; in the fourth only 300000 - 299990 = 10 of the 65536 bytes asked for exist.
    int64 offset;
    FileBase::SeekPos whence;
    int64 length;
    int64 expect_begin;
    int64 expect_size;
  } cases[] = {
      {0, FileBase::kSeekSet, 300000, 0, 300000},
      {-20, FileBase::kSeekEnd, 20, 299980, 20},
      {100, FileBase::kSeekSet, 65536, 100, 65536},
      {299990, FileBase::kSeekSet, 65536, 299990, 10},
      {400000, FileBase::kSeekSet, 5, 0, 0},
      {0, FileBase::kSeekEnd, 1, 0, 0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<FileBase> file = OpenOk(path, FileBase::kRead);
    // Seeking to 400000 in a file of 300000 bytes succeeds too; it is the read after it that comes
    // back empty.
    ASSERT_TRUE(file->Seek(c.offset, c.whence).ok());
    std::string got;
    ASSERT_TRUE(file->Read(c.length, &got).ok()) << c.offset;
    EXPECT_EQ(got, content.substr(c.expect_begin, c.expect_size)) << c.offset;
    // After an empty read the position is where the seek left it, 400000 or 300000 here, which the
    // table does not record.
    if (c.expect_size > 0) {
      EXPECT_EQ(file->Position(), c.expect_begin + c.expect_size);
    }
  }
}

TEST(FilePosixReadTest, HugeLengthOnSmallFileReturnsShortResult) {
  ScratchDir dir;
  const std::string path = dir.Sub("small");
  PutFile(path, "tiny");
  std::unique_ptr<FileBase> file = OpenOk(path, FileBase::kRead);
  std::string got;
  // Allocating the requested size would fail outright.
  ASSERT_TRUE(file->Read(int64{1} << 46, &got).ok());
  EXPECT_EQ(got, "tiny");
  // The content alone would not show an oversized allocation that happened to succeed, so the
  // capacity is bounded too, at 1 MiB for a 4-byte file.
  EXPECT_LT(got.capacity(), size_t{1} << 20);
  // From offset 2 the limit has to be the 2 bytes still ahead, not the file's size of 4.
  ASSERT_TRUE(file->Seek(2, FileBase::kSeekSet).ok());
  ASSERT_TRUE(file->Read(int64{1} << 62, &got).ok());
  EXPECT_EQ(got, "ny");
}

TEST(FilePosixReadTest, StreamsWithoutUsefulSizeAreReadCompletely) {
  // /proc files report size 0; /dev/zero is not a regular file.
  std::unique_ptr<FileBase> proc = OpenOk("/proc/self/status", FileBase::kRead);
  // Trusting the reported size of 0 would give an empty string here. Finding a known field and the
  // final newline shows that reading went on to the real end.
  std::string status;
  ASSERT_TRUE(proc->Read(int64{1} << 40, &status).ok());
  EXPECT_NE(status.find("Pid:"), std::string::npos);
  EXPECT_EQ(status.back(), '\n');
  std::unique_ptr<FileBase> zero = OpenOk("/dev/zero", FileBase::kRead);
  std::string zeros;
  // This device has no end, so the requested length alone stops the read, and the result must have
  // exactly that many bytes.
  ASSERT_TRUE(zero->Read(200000, &zeros).ok());
  EXPECT_EQ(zeros, std::string(200000, '\0'));
}

TEST(FilePosixReadTest, ReadAtLeavesThePositionAlone) {
  ScratchDir dir;
  const std::string path = dir.Sub("data");
  std::string content;
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>(i * 7));
  PutFile(path, content);
  std::unique_ptr<FileBase> file = OpenOk(path, FileBase::kRead);
  // Puts the stream at a position that differs from the offsets read first, so that a ReadAt that
  // moved it would show in the next Read.
  ASSERT_TRUE(file->Seek(100, FileBase::kSeekSet).ok());
  struct Case {
    int64 offset;
    int64 length;
    int64 expect_size;
  } cases[] = {{0, 300000, 300000}, {299990, 65536, 10}, {100, 0, 0},
               {300000, 5, 0},      {400000, 5, 0},      {7, 65536, 65536}};
  // Where the stream should be: the Read of 10 bytes after each case moves it on, from 100 to 160
  // over the six cases, whatever ReadAt did in between.
  int64 position = 100;
  for (const Case& c : cases) {
    // One byte more than asked for, filled with a marker: if ReadAt stores past the bytes it
    // reports, the marker at index `got` is lost. It also keeps &buffer[0] pointing at a real
    // character when the length is 0.
    std::string buffer(c.length + 1, '#');
    // An impossible count, so that a ReadAt that forgot to set it would fail the size check, also
    // in the cases that expect 0.
    FileBase::size_type got = -1;
    ASSERT_TRUE(file->ReadAt(c.offset, c.length, &buffer[0], &got).ok());
    ASSERT_EQ(c.expect_size, got) << c.offset;
    // Offsets at or past the end are replaced by 0, since substr(400000, 0) would throw even for
    // an empty piece.
    EXPECT_EQ(content.substr(c.offset < 300000 ? c.offset : 0, got),
              buffer.substr(0, got));
    EXPECT_EQ('#', buffer[got]);  // Nothing beyond the bytes read.
    std::string next;             // The stream reads on where it was.
    ASSERT_TRUE(file->Read(10, &next).ok());
    EXPECT_EQ(content.substr(position, 10), next);
    position += 10;
  }
  // A negative offset makes pread() fail. The count must then be 0 and not the -1 put in before,
  // so that callers may use it without looking at the status first.
  char byte;
  FileBase::size_type got = -1;
  EXPECT_EQ("IO error : read faile",
            file->ReadAt(-1, 1, &byte, &got).ToString());
  EXPECT_EQ(0, got);
  // A directory opens for reading without complaint and fails only when its bytes are read, which
  // makes it a simple source of read errors.
  std::unique_ptr<FileBase> dir_file = OpenOk(dir.path(), FileBase::kRead);
  EXPECT_EQ("IO error : read faile",
            dir_file->ReadAt(0, 1, &byte, &got).ToString());
}

TEST(FilePosixReadTest, ReadErrorIsReported) {
  ScratchDir dir;  // Reading a directory stream fails with EISDIR.
  std::unique_ptr<FileBase> file = OpenOk(dir.path(), FileBase::kRead);
  // A failed read must also clear the string, so that old content is not taken for data. Eof()
  // staying false is what tells a failure from the end of the file.
  std::string got = "x";
  EXPECT_EQ(file->Read(10, &got).ToString(), "IO error : read faile");
  EXPECT_EQ(got, "");
  EXPECT_FALSE(file->Eof());
}

TEST(FilePosixWriteTest, ModesTruncateAppendAndRead) {
  ScratchDir dir;
  const std::string path = dir.Sub("w");
  PutFile(path, "old content");
  {
    // Opening with kWrite drops the 11 old bytes; with 5 new ones written, leftovers would show up
    // behind "12345".
    std::unique_ptr<FileBase> file = OpenOk(path, FileBase::kWrite);
    ASSERT_TRUE(file->Write("12345", 5).ok());
    // An empty write is a success and leaves the position at 5.
    ASSERT_TRUE(file->Write("", 0).ok());
    EXPECT_EQ(file->Position(), 5);
    ASSERT_TRUE(file->Flush().ok());
    // GetFile goes by the path and not through this stream, so without the Flush before it the 5
    // bytes could still be in the stream's buffer.
    EXPECT_EQ(GetFile(path), "12345");
    // kWrite streams can read back what they wrote.
    ASSERT_TRUE(file->Seek(1, FileBase::kSeekSet).ok());
    // The Seek just before is needed: C stdio allows input after output on the same stream only
    // with a flush or a positioning call in between.
    std::string got;
    ASSERT_TRUE(file->Read(3, &got).ok());
    EXPECT_EQ(got, "234");
  }
  {
    std::unique_ptr<FileBase> file = OpenOk(path, FileBase::kAppend);
    ASSERT_TRUE(file->Write("67", 2).ok());
  }  // Destruction closes and flushes.
  EXPECT_EQ(GetFile(path), "1234567");
  // Append mode creates a missing file, even if nothing is written to it.
  std::unique_ptr<FileBase> created = OpenOk(dir.Sub("new"), FileBase::kAppend);
  EXPECT_TRUE(LExists(dir.Sub("new")));
  std::unique_ptr<FileBase> reader = OpenOk(path, FileBase::kRead);
  // The stream was opened for reading, so the write fails at once and not at a later flush; asking
  // again gives the same error.
  EXPECT_FALSE(reader->Write("x", 1).ok());
  EXPECT_EQ(reader->Write("x", 1).ToString(), "IO error : write fail");
}

TEST(FilePosixWriteTest, FullDeviceFailsWriteOrFlush) {
  std::unique_ptr<FileBase> small = OpenOk("/dev/full", FileBase::kWrite);
  // Three bytes fit in the stream's buffer, so the device is not asked yet and the error comes out
  // at the Flush. Callers that need to know their data was accepted have to check Flush as well as
  // Write.
  ASSERT_TRUE(small->Write("abc", 3).ok());  // Buffered.
  EXPECT_EQ(small->Flush().ToString(), "IO error : flush fail");
  std::unique_ptr<FileBase> big = OpenOk("/dev/full", FileBase::kWrite);
  // At 1 MiB the block is four times kWriteBufferBytes, so Write itself has to reach the device
  // and reports the failure.
  const std::string block(1 << 20, 'x');
  const Status failed = big->Write(block.data(), block.size());
  EXPECT_EQ(failed.ToString(), "IO error : write fail");
  // The cause travels in the status.
  EXPECT_EQ(ENOSPC, failed.error_number());
  EXPECT_EQ("No space left on device", failed.Cause());
}

// Streams opened for writing hold kWriteBufferBytes before the first
// write() reaches the file, so tables arrive in large pieces.
TEST(FilePosixWriteTest, WritesReachTheFileInLargePieces) {
  ScratchDir dir;
  // The three ways to get a writable stream have to set up the large buffer alike, so they run
  // through the same checks.
  const std::function<FileBase*(const std::string&)> openers[] = {
      [](const std::string& p) { return FileBase::Open(p, FileBase::kWrite); },
      [](const std::string& p) { return FileBase::Open(p, FileBase::kAppend); },
      [](const std::string& p) { return FileBase::OpenTemporary(p); },
  };
  const std::string piece(1000, 'x');
  int n = 0;
  for (const auto& open : openers) {
    const std::string path = dir.Sub("f" + std::to_string(n++));
    std::unique_ptr<FileBase> file(open(path));
    ASSERT_NE(file, nullptr) << path;
    size_t written = 0;
    // Stops while the bytes still fit: 262 pieces make 262000, and one more would make 263000,
    // above the 262144 of the buffer.
    for (; written + piece.size() < FilePosix::kWriteBufferBytes;
         written += piece.size()) {
      ASSERT_TRUE(file->Write(piece.data(), piece.size()).ok());
    }
    // stat() gives the size the kernel knows of, which stays 0 as long as the bytes are held in
    // the stream's buffer.
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << path << " after " << written << " bytes";
    // The piece that overflows the buffer (262000 + 1000 > 262144) must send data to the file
    // without a Flush. How much arrives is left open; the total is checked after the Flush.
    ASSERT_TRUE(file->Write(piece.data(), piece.size()).ok());
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0) << path;
    ASSERT_TRUE(file->Flush().ok());
    EXPECT_EQ(GetFile(path).size(), written + piece.size()) << path;
  }
}

// Gathered pieces of a buffer's worth or more skip the stream's buffer:
// the bytes buffered before them and the pieces are in the file at once
// (more pieces than one writev() takes), the position follows, and later
// writes are buffered again behind them; fewer bytes are buffered.
TEST(FilePosixWriteTest, LargeGatheredWritesSkipTheBuffer) {
  ScratchDir dir;
  const std::function<FileBase*(const std::string&)> openers[] = {
      [](const std::string& p) { return FileBase::Open(p, FileBase::kWrite); },
      [](const std::string& p) { return FileBase::Open(p, FileBase::kAppend); },
      [](const std::string& p) { return FileBase::OpenTemporary(p); },
  };
  std::vector<std::string> owned;
  // Every seventh piece is empty, to test entries without bytes among the others. The remaining
  // 1285 have 300 to 302 bytes, so they are more than Linux's IOV_MAX of 1024 even without the
  // empty ones, and the changing lengths and letters expose a piece that is lost or out of order.
  for (int i = 0; i < 1500; ++i) {
    owned.push_back(std::string(i % 7 == 0 ? 0 : 300 + i % 3, 'a' + i % 26));
  }
  // The pieces only point into `owned`, so they are made after it is complete: growing the vector
  // could move its strings. It must stay unchanged as long as they are used.
  std::vector<base::StringPiece> pieces(owned.begin(), owned.end());
  std::string expected = "head";
  for (const std::string& piece : owned) expected += piece;
  // Guards the premise of the test: a smaller total would be buffered and not written directly.
  // The size_t{} makes a copy for the macro to bind its reference to, so the constant needs no
  // definition outside its class.
  ASSERT_LT(size_t{FilePosix::kWriteBufferBytes}, expected.size());
  const base::StringPiece small[] = {"ta", "il"};
  int n = 0;
  for (const auto& open : openers) {
    const std::string path = dir.Sub("g" + std::to_string(n++));
    std::unique_ptr<FileBase> file(open(path));
    ASSERT_NE(file, nullptr) << path;
    // These four bytes are still buffered when the gathered write starts. If they were not flushed
    // first, they would land behind the pieces or on top of them.
    ASSERT_TRUE(file->Write("head", 4).ok());
    ASSERT_TRUE(file->WriteGathered(pieces.data(), pieces.size()).ok());
    // Checked before any Flush, so the buffered head and the pieces must already have reached the
    // file.
    EXPECT_EQ(GetFile(path).size(), expected.size()) << path;
    EXPECT_TRUE(GetFile(path) == expected) << path;
    // The pieces went to the descriptor behind the stream's back, so the position is right only if
    // the stream was moved to the new end; otherwise "tail" would go to the wrong place.
    EXPECT_EQ(file->Position(), static_cast<int64>(expected.size())) << path;
    // Four bytes in two pieces are far below the threshold, so they are buffered and the file's
    // size must not change until the Flush.
    ASSERT_TRUE(file->WriteGathered(small, 2).ok());
    EXPECT_EQ(GetFile(path).size(), expected.size()) << path;
    ASSERT_TRUE(file->Flush().ok());
    EXPECT_TRUE(GetFile(path) == expected + "tail") << path;
  }
  std::unique_ptr<FileBase> full = OpenOk("/dev/full", FileBase::kWrite);
  // Unlike a small buffered write, the large one meets the full device directly, so the error and
  // its errno come back from this call.
  const Status failed = full->WriteGathered(pieces.data(), pieces.size());
  EXPECT_EQ(failed.ToString(), "IO error : write fail");
  EXPECT_EQ(ENOSPC, failed.error_number());
}

// Whether any extent of the file at `path` waits for delayed allocation;
// -1 when the extents cannot be listed.
int HasDelayedExtents(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  const int kExtents = 64;
  // The kernel writes the extent records right behind the header, so both share one block of
  // memory. With room for 64 records, an extent after the 64th would not be seen.
  std::vector<char> buffer(sizeof(struct fiemap) +
                           kExtents * sizeof(struct fiemap_extent));
  struct fiemap* map = reinterpret_cast<struct fiemap*>(buffer.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = 0;  // No sync: dirty pages stay as they are.
  map->fm_extent_count = kExtents;
  const int result = ioctl(fd, FS_IOC_FIEMAP, map);
  close(fd);
  if (result != 0) return -1;
  // The kernel sets fm_mapped_extents to the number of records it filled in; the ones after that
  // hold nothing of use.
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
    if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_DELALLOC) return 1;
  }
  return 0;
}

// On ext4 a large gathered write allocates its range before it writes, so
// none of it waits for delayed allocation (a plain write's blocks do).
TEST(FilePosixWriteTest, LargeGatheredWritesAllocateTheirRangeOnExt4) {
  ScratchDir dir;
  struct statfs fs;
  ASSERT_EQ(0, statfs(dir.path().c_str(), &fs));
  // Delayed allocation, and with it the early allocation tested here, depends on the file system
  // that holds the scratch directory, so elsewhere there is nothing to check.
  if (fs.f_type != EXT4_SUPER_MAGIC) GTEST_SKIP() << "not ext4";
  const std::string piece(100000, 'p');
  // Five views of one string: 500000 bytes in all, enough for the direct path that starts at
  // 262144, though each piece alone is smaller.
  const std::vector<base::StringPiece> pieces(5, base::StringPiece(piece));
  {
    // The counter-check: the same bytes through Write must leave delayed extents after the Flush,
    // which hands data to the kernel but does not force it to disk. Without this, the 0 expected
    // below could just mean that the probe detects nothing.
    std::unique_ptr<FileBase> plain(OpenOk(dir.Sub("plain"), FileBase::kWrite));
    for (const base::StringPiece& p : pieces) {
      ASSERT_TRUE(plain->Write(p.data(), p.size()).ok());
    }
    ASSERT_TRUE(plain->Flush().ok());
    EXPECT_EQ(1, HasDelayedExtents(dir.Sub("plain")));
  }
  // Append streams are left out, because the early allocation is made for kWrite and temporary
  // files alone.
  const std::function<FileBase*(const std::string&)> openers[] = {
      [](const std::string& p) { return FileBase::Open(p, FileBase::kWrite); },
      [](const std::string& p) { return FileBase::OpenTemporary(p); },
  };
  int n = 0;
  for (const auto& open : openers) {
    const std::string path = dir.Sub("a" + std::to_string(n++));
    std::unique_ptr<FileBase> file(open(path));
    ASSERT_NE(file, nullptr) << path;
    ASSERT_TRUE(file->WriteGathered(pieces.data(), pieces.size()).ok());
    EXPECT_EQ(0, HasDelayedExtents(path)) << path;
    struct stat st;
    // Allocating the range first must not leave the file longer than its data: 5 * 100000 bytes.
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(5 * piece.size()), st.st_size) << path;
  }
}

// A closed writer's buffer goes to the next file opened for writing. With
// glibc's mmap threshold fixed (as a trim threshold set by a host fixes it),
// a buffer of its own per file would be mapped and faulted in anew each time.
TEST(FilePosixWriteTest, NextWriterReusesAClosedWritersBuffer) {
  // A fixed threshold of 128 KiB puts a 256 KiB buffer above it, so a fresh one would come from
  // mmap() with its pages untouched. The setting is process-wide and is not undone, so tests that
  // run later in this process have it too.
  if (mallopt(M_MMAP_THRESHOLD, 128 << 10) != 1) {
    GTEST_SKIP() << "the allocator takes no glibc options (a sanitizer's)";
  }
  ScratchDir dir;
  // Exactly one buffer's worth, written below in 64 pieces of 4096 bytes, so that every page of
  // the buffer gets touched.
  const std::string data(FilePosix::kWriteBufferBytes, 'x');
  auto write_file = [&](const std::string& name) {
    std::unique_ptr<FileBase> file(OpenOk(dir.Sub(name), FileBase::kWrite));
    // In pieces, so that they pass through the stream's buffer.
    for (size_t done = 0; done < data.size(); done += 4096) {
      ASSERT_TRUE(file->Write(data.data() + done, 4096).ok());
    }
  };
  // The first file pays for the buffer's page faults; when it is destroyed the buffer is kept, and
  // the second file, the one measured, should find its pages already present.
  write_file("first");
  // The counters cover the whole process, so the limit of 16 leaves room for a few unrelated
  // faults and is still well below the 64 of a fresh buffer.
  struct rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  write_file("second");
  getrusage(RUSAGE_SELF, &after);
  // A fresh buffer would fault in kWriteBufferBytes / 4096 = 64 pages.
  EXPECT_LT(after.ru_minflt - before.ru_minflt, 16);
}

// A temporary file is created, or an unlocked leftover is reused and
// truncated; the object holds the file's lock until it is destroyed.
TEST(FilePosixTemporaryTest, CreatesOrReusesAndTruncatesUnderTheLock) {
  ScratchDir dir;
  const std::string path = dir.Sub("t.sstmp");
  PutFile(path, "left by a killed build");
  {
    std::unique_ptr<FileBase> file(FileBase::OpenTemporary(path));
    ASSERT_NE(file, nullptr);
    // The old content has to be gone as soon as the file is open, before anything is written;
    // otherwise a shorter new file would keep the tail of the old one.
    EXPECT_EQ(GetFile(path), "");
    ASSERT_TRUE(file->Write("abc", 3).ok());
    ASSERT_TRUE(file->Seek(0, FileBase::kSeekSet).ok());
    std::string got;
    ASSERT_TRUE(file->Read(3, &got).ok());
    EXPECT_EQ(got, "abc");
    // A second writer fails at once and leaves the first one's bytes.
    FileBase* second = nullptr;
    // Both writers live in this process, so the lock has to work between two objects and not just
    // between processes.
    const Status status = FileBase::OpenTemporary(path, &second);
    delete second;
    EXPECT_EQ(status.ToString(),
              "IO error : " + path + ": is being written by another writer");
    EXPECT_EQ(0, status.error_number());  // a refusal, no failed call
    // A move is refused as well while the lock is held, since it would publish a file that is
    // still being written.
    EXPECT_FALSE(FileBase::MoveTemporary(path, dir.Sub("t")).ok());
    EXPECT_FALSE(LExists(dir.Sub("t")));
    EXPECT_EQ(GetFile(path), "abc");
  }
  std::unique_ptr<FileBase> again(FileBase::OpenTemporary(dir.Sub("new")));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetFile(dir.Sub("new")), "");
  // By now the block has ended and the first writer's lock is gone with it, so the same move
  // succeeds. That `again` is still open on another path does not matter.
  ASSERT_TRUE(FileBase::MoveTemporary(path, dir.Sub("t")).ok());
  EXPECT_EQ(GetFile(dir.Sub("t")), "abc");
  EXPECT_FALSE(LExists(path));
}

// An empty file is not truncated (its times stay): ext4 would take a
// truncated file for a replaced one and write all its data back when the
// builder closes it.
TEST(FilePosixTemporaryTest, LeavesAnEmptyFileUntruncated) {
  ScratchDir dir;
  const std::string path = dir.Sub("e.sstmp");
  PutFile(path, "");
  // A time in the past, set for both access and modification. Truncating would set the
  // modification time to now, so finding the old one afterwards shows the file was left alone,
  // which its size of 0 cannot show.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), old_times, 0));
  std::unique_ptr<FileBase> file(FileBase::OpenTemporary(path));
  ASSERT_NE(file, nullptr);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(1000000000, st.st_mtim.tv_sec);
}

// Nothing but a regular file with one link is ever opened, so nothing is
// written through whatever sits at the temporary path.
TEST(FilePosixTemporaryTest, RefusesLinksAndSpecialFiles) {
  ScratchDir dir;
  const std::string victim = dir.Sub("victim");
  PutFile(victim, "precious");
  // Each case puts something else at the temporary path and names the text expected after the path
  // in the status. The "dangling" target is relative, so following that link would create
  // "nowhere" in the scratch directory, which the last check looks for.
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* reason;
  } cases[] = {
      {"symlink",
       [&](const std::string& p) { symlink(victim.c_str(), p.c_str()); },
       ": is a symbolic link"},
      {"dangling", [&](const std::string& p) { symlink("nowhere", p.c_str()); },
       ": is a symbolic link"},
      {"hardlink",
       [&](const std::string& p) { link(victim.c_str(), p.c_str()); },
       ": has other hard links"},
      {"fifo", [](const std::string& p) { mkfifo(p.c_str(), 0600); },
       ": is not a regular file"},
      {"dir", [](const std::string& p) { mkdir(p.c_str(), 0700); },
       ": Is a directory"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Sub(c.name);
    c.make(path);
    ASSERT_TRUE(LExists(path)) << c.name;
    FileBase* file = nullptr;
    const Status status = FileBase::OpenTemporary(path, &file);
    delete file;
    EXPECT_EQ(status.ToString(), "IO error : " + path + c.reason) << c.name;
    // Moving has to refuse the same things as opening, and must leave both names as they were: the
    // odd entry still there, the target not created.
    EXPECT_FALSE(FileBase::MoveTemporary(path, dir.Sub("out")).ok()) << c.name;
    EXPECT_TRUE(LExists(path)) << c.name;
    EXPECT_FALSE(LExists(dir.Sub("out"))) << c.name;
  }
  // Truncating or writing through the symbolic or the hard link would have destroyed this content.
  EXPECT_EQ(GetFile(victim), "precious");
  EXPECT_FALSE(LExists(dir.Sub("nowhere")));
}

// A leftover is reused only when the writer owns it and nobody else may
// write it; otherwise it is refused, untouched, with a reason naming it.
TEST(FilePosixTemporaryTest, RefusesLeftoversOthersMayWrite) {
  ScratchDir dir;
  const uid_t nobody = 65534;
  // A leftover is refused if the group's write bit (020) or the others' (002) is set, so 0620 and
  // 0602 test one bit each and 0666 both. Read bits do no harm: 0644 is reused.
  const struct {
    const char* name;
    mode_t mode;
    bool foreign;
    const char* reason;  // Empty: reused.
  } cases[] = {
      {"private", 0600, false, ""},
      {"readable", 0644, false, ""},
      {"world", 0666, false, ": may be written by other users (mode 0666)"},
      {"group", 0620, false, ": may be written by other users (mode 0620)"},
      {"other", 0602, false, ": may be written by other users (mode 0602)"},
      {"foreign", 0600, true, ": belongs to another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Sub(c.name);
    PutFile(path, "left");
    // Sets the mode explicitly, because the mode a new file gets also depends on the umask.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    // The chown is tried only for the foreign case and as root; a group of -1 leaves the group as
    // it is. If it cannot be done, the case is skipped, since the file would still be the caller's
    // own.
    if (c.foreign && (geteuid() != 0 || chown(path.c_str(), nobody, -1) != 0)) {
      continue;  // Only root can give a file away.
    }
    FileBase* file = nullptr;
    const Status status = FileBase::OpenTemporary(path, &file);
    delete file;
    if (*c.reason == 0) {
      EXPECT_TRUE(status.ok()) << status.ToString();
      EXPECT_EQ(GetFile(path), "");
      continue;
    }
    EXPECT_EQ(status.ToString(), "IO error : " + path + c.reason);
    // The refusal comes from a check and not from a failed system call, so Cause() has to carry
    // the full reason, path included.
    EXPECT_EQ(path + c.reason, status.Cause());
    EXPECT_EQ(GetFile(path), "left");
    if (c.foreign) {
      EXPECT_FALSE(FileBase::MoveTemporary(path, dir.Sub("out")).ok());
      EXPECT_FALSE(LExists(dir.Sub("out")));
    }
  }
  // A file the writer creates keeps the mode the umask gives it.
  const mode_t saved = umask(0);
  // With the umask at 0, a new file may get write bits for other users that would rule out a
  // leftover; creating it must succeed all the same.
  std::unique_ptr<FileBase> fresh(FileBase::OpenTemporary(dir.Sub("fresh")));
  // The umask belongs to the whole process, so it is put back before the check, whether or not the
  // open worked.
  umask(saved);
  EXPECT_NE(fresh, nullptr);
}

TEST(FilePosixSeekTest, FailureIsLoggedButReportedOk) {
  ScratchDir dir;
  PutFile(dir.Sub("f"), "abc");
  std::unique_ptr<FileBase> file = OpenOk(dir.Sub("f"), FileBase::kRead);
  testing::internal::CaptureStderr();
  // Offset -100 from the start is invalid. Seek logs this but still returns ok, so its status
  // tells a caller nothing about such a failure; the position, unchanged at 0, does.
  const Status status = file->Seek(-100, FileBase::kSeekSet);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(status.ok());
  EXPECT_NE(log.find("file seek error!"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  EXPECT_EQ(file->Position(), 0);
}

TEST(FilePosixOpenTest, OpenStatusesAndSeekability) {
  ScratchDir dir;
  OpenableFilePosix file;
  // The object has not been opened yet; the answer does not depend on a stream.
  EXPECT_TRUE(file.IsSeekable());
  // The parent directory does not exist either, so the two modes that would create a file fail as
  // well.
  const std::string missing = dir.Sub("no/such");
  // Indexed by the enum's value, so the order must match the numbering that starts at kAppend. The
  // same strings appear in the status.
  const char* modes[] = {"a+", "w+", "r"};
  for (int mode = FileBase::kAppend; mode <= FileBase::kRead; ++mode) {
    // A new object for each mode, because opening one object twice is a fatal check.
    OpenableFilePosix f;
    EXPECT_EQ(
        f.OpenInternal(missing, static_cast<FileBase::Mode>(mode)).ToString(),
        "IO error : path " + missing + " with mode " + modes[mode]);
  }
}

TEST(FilePosixOpenDeathTest, SecondOpenAndInvalidModeAreFatal) {
  ScratchDir dir;
  PutFile(dir.Sub("f"), "abc");
  // The block runs in a child process that is expected to die, so the parent goes on. The first
  // open has to succeed, since the check is on a stream that is already there.
  EXPECT_DEATH(
      {
        OpenableFilePosix f;
        f.OpenInternal(dir.Sub("f"), FileBase::kRead);
        f.OpenInternal(dir.Sub("f"), FileBase::kRead);
      },
      "Check failed: file_ == NULL. the file is already opened.");
  EXPECT_DEATH(
      {
        OpenableFilePosix f;
        f.OpenInternal(dir.Sub("f"), static_cast<FileBase::Mode>(7));
      },
      "Check failed: false. invalid mode type: 7");
}

TEST(FilePosixStaticTest, JoinPath) {
  // An absolute base wins over the directory, and a slash is added unless the directory ends in
  // one. An empty directory has no such slash, so "" and "b" give "/b", a path from the root and
  // not a relative one.
  struct Case {
    const char* dir;
    const char* base;
    const char* joined;
  } cases[] = {
      {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "/b"},
      {"", "b", "/b"},   {"a", "", "a/"},    {"/", "x", "/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OpenableFilePosix::JoinPath(c.dir, c.base), c.joined);
  }
}

TEST(FilePosixStaticTest, MoveAndMoveFile) {
  ScratchDir dir;
  const std::string src = dir.Sub("x.sst");
  const std::string target_dir = dir.Sub("dir");
  ASSERT_EQ(mkdir(target_dir.c_str(), 0755), 0);
  PutFile(src, "src");
  PutFile(dir.Sub("plain"), "plain");
  // Onto an existing regular file: refused, nothing changes.
  EXPECT_EQ(FilePosix::Move(src, dir.Sub("plain")).ToString(),
            "IO error : new path exists as a file");
  EXPECT_EQ(GetFile(src), "src");
  EXPECT_EQ(GetFile(dir.Sub("plain")), "plain");
  // Into an existing directory.
  ASSERT_TRUE(FilePosix::Move(src, target_dir).ok());
  // When the target is a directory, the file keeps its last path component: x.sst ends up inside
  // it.
  EXPECT_EQ(GetFile(target_dir + "/x.sst"), "src");
  EXPECT_FALSE(LExists(src));
  // To a fresh name.
  ASSERT_TRUE(FilePosix::Move(target_dir + "/x.sst", dir.Sub("y")).ok());
  EXPECT_EQ(GetFile(dir.Sub("y")), "src");
  // MoveFile replaces an existing file.
  ASSERT_TRUE(FilePosix::MoveFile(dir.Sub("y"), dir.Sub("plain")).ok());
  // Here is the difference between the two: Move refused this same target above, while MoveFile
  // puts the source in its place.
  EXPECT_EQ(GetFile(dir.Sub("plain")), "src");
  EXPECT_EQ(FilePosix::MoveFile(dir.Sub("gone"), dir.Sub("z")).ToString(),
            "IO error : No such file or directory");
  EXPECT_EQ(FilePosix::Move(dir.Sub("gone"), dir.Sub("z")).ToString(),
            "IO error : No such file or directory");
}

TEST(FilePosixStaticTest, CreateDir) {
  ScratchDir dir;
  EXPECT_TRUE(FilePosix::CreateDir(dir.Sub("a")).ok());
  struct stat st;
  ASSERT_EQ(stat(dir.Sub("a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // An existing directory counts as a failure, so callers that accept one have to check for it
  // themselves.
  EXPECT_EQ(FilePosix::CreateDir(dir.Sub("a")).ToString(),
            "IO error : " + dir.Sub("a"));
  // Missing parents are not created: "b" does not exist, so "b/c" fails.
  EXPECT_EQ(FilePosix::CreateDir(dir.Sub("b/c")).ToString(),
            "IO error : " + dir.Sub("b/c"));
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(FilePosixStaticTest, ListingSplitsFilesAndDirectories) {
  ScratchDir dir;
  const std::string d = dir.path();
  PutFile(d + "/a", "");
  PutFile(d + "/b", "");
  ASSERT_EQ(mkdir((d + "/s").c_str(), 0755), 0);
  // One link to a directory and one to nothing: both are listed as files, because the test for
  // directories does not follow links.
  ASSERT_EQ(symlink((d + "/s").c_str(), (d + "/link_dir").c_str()), 0);
  ASSERT_EQ(symlink((d + "/none").c_str(), (d + "/dangling").c_str()), 0);
  // An entry from before, to show that a successful listing replaces the vector's content.
  std::vector<std::string> files = {"old"};
  ASSERT_TRUE(FilePosix::GetFilesInDir(d, &files).ok());
  EXPECT_EQ(Sorted(files),
            (std::vector<std::string>{d + "/a", d + "/b", d + "/dangling",
                                      d + "/link_dir"}));
  std::vector<std::string> dirs = {"old"};
  ASSERT_TRUE(FilePosix::GetDirsInDir(d, &dirs).ok());
  EXPECT_EQ(dirs, std::vector<std::string>{d + "/s"});
  // Directory order is the order readdir yields, not sorted.
  std::vector<std::string> raw;
  // Reads the directory directly for comparison, leaving out "s", its one real directory. Nothing
  // changes in between, so both scans should give the same order.
  DIR* d_stream = opendir(d.c_str());
  ASSERT_NE(d_stream, nullptr);
  while (const struct dirent* e = readdir(d_stream)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != "s")
      raw.push_back(d + "/" + name);
  }
  closedir(d_stream);
  EXPECT_EQ(files, raw);
  // A listing that fails must leave the vector as it was, in contrast to the success above. A
  // missing path and a regular file are the two ways to fail here.
  std::vector<std::string> kept = {"kept"};
  EXPECT_EQ(FilePosix::GetFilesInDir(d + "/none", &kept).ToString(),
            "IO error : cannot open directory: " + d + "/none");
  EXPECT_EQ(FilePosix::GetDirsInDir(d + "/a", &kept).ToString(),
            "IO error : cannot open directory: " + d + "/a");
  EXPECT_EQ(kept, std::vector<std::string>{"kept"});
}

TEST(FilePosixStaticTest, DeleteRecursivelyLeavesLinks) {
  ScratchDir dir;
  const std::string root = dir.Sub("tree");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/plain").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/withlink").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/withlink/deep").c_str(), 0755), 0);
  PutFile(root + "/f", "1");
  PutFile(root + "/plain/g", "2");
  PutFile(dir.Sub("outside"), "keep");
  // The link sits two levels down, so keeping it also means keeping "deep", "withlink" and the
  // root, which cannot be removed while they have entries.
  ASSERT_EQ(
      symlink(dir.Sub("outside").c_str(), (root + "/withlink/deep/l").c_str()),
      0);
  // The status is ok although part of the tree remains, so success does not mean that the path is
  // gone.
  EXPECT_TRUE(FilePosix::DeleteRecursively(root).ok());
  EXPECT_FALSE(LExists(root + "/f"));
  EXPECT_FALSE(LExists(root + "/plain"));
  EXPECT_TRUE(LExists(root + "/withlink/deep/l"));
  EXPECT_EQ(GetFile(dir.Sub("outside")), "keep");
  // A lone regular file, a lone link and a missing path.
  EXPECT_TRUE(FilePosix::DeleteRecursively(dir.Sub("outside")).ok());
  EXPECT_FALSE(LExists(dir.Sub("outside")));
  EXPECT_TRUE(FilePosix::DeleteRecursively(root + "/withlink/deep/l").ok());
  // Naming the link directly does not remove it either, and the call still reports success.
  EXPECT_TRUE(LExists(root + "/withlink/deep/l"));
  EXPECT_EQ(FilePosix::DeleteRecursively(dir.Sub("missing")).ToString(),
            "IO error : " + dir.Sub("missing"));
}

TEST(FilePosixStaticTest, DeleteRecursivelyReportsFailingChild) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  ScratchDir dir;
  const std::string root = dir.Sub("tree");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/locked").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/listonly").c_str(), 0755), 0);
  PutFile(root + "/locked/f", "x");
  PutFile(root + "/listonly/g", "y");
  PutFile(root + "/h", "z");
  // Unreadable: not descended into, no failure. Listable but not
  // searchable: its entries cannot be examined, which is reported.
  ASSERT_EQ(chmod((root + "/locked").c_str(), 0), 0);
  ASSERT_EQ(chmod((root + "/listonly").c_str(), 0444), 0);
  // The status names the entry that could not be examined, not the directory it is in.
  EXPECT_EQ(FilePosix::DeleteRecursively(root).ToString(),
            "IO error : " + root + "/listonly/g");
  EXPECT_TRUE(LExists(root + "/locked"));
  // A failure in one child does not end the work: h is deleted in whatever order the directory
  // lists its entries.
  EXPECT_FALSE(LExists(root + "/h"));
}

TEST(FilePosixStaticTest, DeleteRecursivelyReportsUnreachableChild) {
  ScratchDir dir;
  // Nest directories until the full path exceeds what lstat accepts; the
  // deepest entries then cannot be examined.
  const std::string long_name(250, 'd');
  // Goes down by descriptor, because calls with the full path would themselves fail once it is too
  // long. A name of 250 characters is within the usual limit of 255, and each level adds 251 with
  // its slash.
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  std::string path = dir.path();
  while (path.size() < 4200) {
    ASSERT_EQ(mkdirat(fd, long_name.c_str(), 0755), 0);
    const int next = openat(fd, long_name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    path += "/" + long_name;
  }
  const int file_fd = openat(fd, "f", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(file_fd, 0);
  close(file_fd);
  close(fd);
  std::string failing = path;  // The first path lstat refuses.
  // Linux limits a path to 4096 bytes including the final null, so 4096 characters are already too
  // many. Levels are cut off while the shorter path would still be refused. With a scratch path of
  // 90 characters, 17 levels give 4357; cutting one leaves 4106, and the next cut would give 3855,
  // so the failing path has 4106.
  while (failing.size() - long_name.size() - 1 >= 4096) {
    failing.resize(failing.size() - long_name.size() - 1);
  }
  // Starts at the top directory, whose path is short enough, so the failure comes from deep inside
  // and has to be passed up through the levels.
  const Status status = FilePosix::DeleteRecursively(dir.Sub(long_name));
  EXPECT_EQ(status.ToString(), "IO error : " + failing);
  // What cannot be examined is not removed, so the directories above it stay as well.
  EXPECT_TRUE(LExists(dir.Sub(long_name)));
}

}  // namespace
}  // namespace file
