/*
 * Checks Status text and predicates, the sorting of paths by scheme, and FileBase's ways of
 * opening and managing files. Most tests run a table of inputs through one static call and compare
 * its status or value. The classification from GetFileType recurs throughout: a posix path reaches
 * FilePosix and the real file system, while another scheme ends in an unsupported status. Tests
 * that touch disk work inside a ScratchDir, and each pointer returned by a successful open or
 * registry lookup is held in a unique_ptr, because the caller owns it.
 */
#include "file/file_base.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "file/file_posix.h"
#include "file/file_test_helper.h"

namespace file {
namespace {

using testing_util::ScratchDir;

// Text is the code's name, then " : " and the message when there is one, so an empty message
// leaves no trailing separator. An OK status drops its message, and a code outside the enum is
// printed by number instead of failing.
TEST(StatusTest, ToStringCoversEveryCode) {
  struct Case {
    Status status;
    const char* text;
  } cases[] = {
      {Status(), "OK"},
      {Status::OK(), "OK"},
      {Status(Status::kOk, "ignored"), "OK"},
      {Status::IOError("write fail"), "IO error : write fail"},
      {Status::IOError(""), "IO error"},
      {Status::NotFound("k"), "Not Found : k"},
      {Status::Corruption("bad block"), "Corruption : bad block"},
      {Status::Unsupported(""), "Not supported"},
      {Status::Unsupported("x"), "Not supported : x"},
      {Status::InvalidArgument("y"), "Invalid argument : y"},
      {Status(static_cast<Status::Code>(9), ""), "Unknown code(9)"},
      {Status(static_cast<Status::Code>(-1), "m"), "Unknown code(-1) : m"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status.ToString(), c.text);
}

// The array is ordered by the numeric value of the codes, so the index serves as the expected
// code: statuses[3] is Corruption and kCorruption must be 3. A new code needs its entry at the
// matching position and a larger loop bound.
TEST(StatusTest, PredicatesMatchOnlyTheirCode) {
  const Status statuses[] = {Status::OK(), Status::IOError("a"),
                             Status::NotFound("b"), Status::Corruption("c"),
                             Status::Unsupported("d"),
                             Status::InvalidArgument("e")};
  for (int i = 0; i < 6; ++i) {
    const Status& s = statuses[i];
    EXPECT_EQ(s.code(), i);
    EXPECT_EQ(s.ok(), i == Status::kOk);
    EXPECT_EQ(s.IsIOError(), i == Status::kIOError);
    EXPECT_EQ(s.IsNotFound(), i == Status::kNotFound);
    EXPECT_EQ(s.IsCorruption(), i == Status::kCorruption);
    EXPECT_EQ(s.IsUnsupported(), i == Status::kUnsupported);
    EXPECT_EQ(s.IsInvalidArgument(), i == Status::kInvalidArgument);
  }
  // Assigning over a status that already holds a message must replace both parts: after "c" from
  // the copy, message() has to read "a".
  Status copy = statuses[3];
  EXPECT_EQ(copy.ToString(), "Corruption : c");
  copy = statuses[1];
  EXPECT_EQ(copy.message(), "a");
}

// A file kind without positional reads: every other operation is a no-op.
class SequentialOnlyFile : public FileBase {
 public:
  Status Write(const void*, size_type) override { return Status::OK(); }
  Status Read(size_type, std::string* result) override {
    result->clear();
    return Status::OK();
  }
  Status Seek(size_type, SeekPos) override { return Status::OK(); }
  Status Flush() override { return Status::OK(); }
  size_type Position() const override { return 0; }
  bool Eof() const override { return true; }

 protected:
  Status OpenInternal(const std::string&, Mode) override {
    return Status::OK();
  }
  bool IsSeekable() const override { return false; }
};

// SequentialOnlyFile doesn't override ReadAt, so this call runs the base class's default. That
// default must still set the count to 0 while leaving the caller's buffer alone, hence the nonzero
// 5 and the 'x' as starting values.
TEST(FileBaseTest, ReadAtIsUnsupportedUnlessImplemented) {
  SequentialOnlyFile file;
  char byte = 'x';
  FileBase::size_type got = 5;
  const Status s = file.ReadAt(0, 1, &byte, &got);
  EXPECT_TRUE(s.IsUnsupported()) << s.ToString();
  EXPECT_EQ(0, got);
  EXPECT_EQ('x', byte);
}

TEST(GetFileTypeTest, ClassifiesBySchemePrefix) {
  struct Case {
    const char* path;
    FSType type;
  } cases[] = {
      {"/tmp/a", kPosix},        {"relative/a", kPosix},
      {"file:///tmp/a", kPosix}, {"", kPosix},
      {"socket://h:1", kSocket}, {"hdfs://nn/x", kUnknown},
      {"FILE:///x", kUnknown},   {"/tmp/x://y", kUnknown},
      {"://x", kUnknown},        {"files://x", kUnknown},
      {"file:/x", kPosix},
  };
  for (const Case& c : cases) EXPECT_EQ(GetFileType(c.path), c.type) << c.path;
}

TEST(FileBaseOpenTest, FailuresGiveStatusAndNull) {
  struct Case {
    const char* path;
    // Compared with the output pointer only when the path's type is known; the hdfs row never
    // reaches that check.
    bool object_made;
    const char* text;
  } cases[] = {
      {"hdfs://nn/x", false, "Not supported : hdfs://nn/x"},
      {"socket://h:1", false,
       "Not supported : not found implement for path: socket://h:1"},
      {"/tmp/none", true, "IO error : path /tmp/none with mode r"},
  };
  for (const Case& c : cases) {
    // A marker that is never dereferenced. It tells a pointer Open left untouched apart from one
    // it set to null.
    FileBase* sentinel = reinterpret_cast<FileBase*>(0x1);
    FileBase* raw = sentinel;
    testing::internal::CaptureStderr();
    const Status status = FileBase::Open(c.path, FileBase::kRead, &raw);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status.ToString(), c.text);
    if (GetFileType(c.path) == kUnknown) {
      EXPECT_EQ(raw, sentinel);  // Left as it was.
    } else {
      // A posix open that fails still hands over the object it made, so the caller has to delete
      // it even though the status is an error.
      std::unique_ptr<FileBase> owned(raw);
      EXPECT_EQ(raw != nullptr, c.object_made);
    }
    if (GetFileType(c.path) == kSocket) {
      EXPECT_NE(log.find("Get instance FileSocket failed."), std::string::npos)
          << log;
    }
    // The overload without an output pointer returns null for all three rows, including the posix
    // one where the other overload yields an object.
    EXPECT_EQ(FileBase::Open(c.path, FileBase::kRead), nullptr);
  }
}

TEST(FileBaseOpenTest, OpensPosixPathsThroughTheRegistry) {
  ScratchDir dir;
  const std::string path = dir.Sub("t.sst");
  std::unique_ptr<FileBase> file(FileBase::Open(path, FileBase::kWrite));
  ASSERT_NE(file, nullptr);
  EXPECT_NE(dynamic_cast<FilePosix*>(file.get()), nullptr);
  ASSERT_TRUE(file->Write("abc", 3).ok());
  // The writer is destroyed before the file is read back; with no Flush call here, the bytes must
  // have reached the file by then.
  file.reset();
  // The "file://" prefix is kept: it names a relative directory "file:".
  EXPECT_EQ(FileBase::Open("file://" + path, FileBase::kRead), nullptr);
  std::unique_ptr<FileBase> again(FileBase::OpenOrDie(path, FileBase::kRead));
  std::string got;
  // Asking for 100 bytes of a 3-byte file is a success, and the string is cut to what was read.
  ASSERT_TRUE(again->Read(100, &got).ok());
  EXPECT_EQ(got, "abc");
}

TEST(FileBaseOpenDeathTest, OpenOrDieOnMissingFile) {
  EXPECT_DEATH(FileBase::OpenOrDie("/tmp/none/at/all", FileBase::kRead),
               "Check failed: file_obj. ");
}

// Each lookup creates a new object that the caller owns, so two lookups of one name must differ. A
// name with no file kind registered under it gives null, which is what makes the socket path fail
// to open above.
TEST(FileBaseRegistererTest, LooksUpOnlyUnderFileBase) {
  std::unique_ptr<FileBase> a(
      FileBaseRegisterer::GetInstanceByName("FilePosix"));
  std::unique_ptr<FileBase> b(
      FileBaseRegisterer::GetInstanceByName("FilePosix"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(FileBaseRegisterer::GetInstanceByName("DocIDSharding"), nullptr);
  EXPECT_EQ(FileBaseRegisterer::GetInstanceByName("FileSocket"), nullptr);
}

// The two predicates return bool and so can only answer false, while the other calls report an
// unsupported status with no message. The output vector must survive these failures with its old
// content.
TEST(FileBaseStaticTest, NonPosixPathsAreUnsupported) {
  std::vector<std::string> out = {"kept"};
  for (const char* path : {"hdfs://nn/x", "socket://h:1", "FILE:///tmp"}) {
    EXPECT_FALSE(FileBase::Exists(path));
    EXPECT_FALSE(FileBase::IsDir(path));
    EXPECT_EQ(FileBase::CreateDir(path).ToString(), "Not supported");
    EXPECT_EQ(FileBase::GetDirsInDir(path, &out).ToString(), "Not supported");
    EXPECT_EQ(FileBase::GetFilesInDir(path, &out).ToString(), "Not supported");
    EXPECT_EQ(FileBase::DeleteRecursively(path).ToString(), "Not supported");
    EXPECT_EQ(FileBase::MoveFile(path, path).ToString(), "Not supported");
    EXPECT_EQ(FileBase::Move(path, path).ToString(), "Not supported");
  }
  EXPECT_EQ(out, std::vector<std::string>{"kept"});
  // Moves compare the types of both paths. Two paths of one unsupported type get the plain text
  // above; differing types get this message, whichever side is the posix one.
  const char kMixed[] =
      "Not supported : the type old path and new path should be the same";
  EXPECT_EQ(FileBase::MoveFile("/tmp/a", "hdfs://nn/a").ToString(), kMixed);
  EXPECT_EQ(FileBase::Move("socket://h:1", "/tmp/a").ToString(), kMixed);
}

// The steps build on each other: "f" is renamed to "g", then "g" goes into "s", so the listings
// and the deletion see a directory with one file.
TEST(FileBaseStaticTest, PosixPathsReachTheFileSystem) {
  ScratchDir dir;
  const std::string sub = dir.Sub("s");
  EXPECT_TRUE(FileBase::CreateDir(sub).ok());
  EXPECT_TRUE(FileBase::Exists(sub));
  EXPECT_TRUE(FileBase::IsDir(sub));
  testing_util::PutFile(dir.Sub("f"), "x");
  EXPECT_TRUE(FileBase::MoveFile(dir.Sub("f"), dir.Sub("g")).ok());
  // The target here is an existing directory, so the file keeps its name inside it and becomes
  // "s/g".
  EXPECT_TRUE(FileBase::Move(dir.Sub("g"), sub).ok());
  std::vector<std::string> files;
  EXPECT_TRUE(FileBase::GetFilesInDir(sub, &files).ok());
  EXPECT_EQ(files, std::vector<std::string>{sub + "/g"});
  std::vector<std::string> dirs;
  EXPECT_TRUE(FileBase::GetDirsInDir(dir.path(), &dirs).ok());
  EXPECT_EQ(dirs, std::vector<std::string>{sub});
  EXPECT_TRUE(FileBase::DeleteRecursively(sub).ok());
  EXPECT_FALSE(FileBase::Exists(sub));
}

}  // namespace
}  // namespace file
