// Each builder reports the first failure of a build as its status(), set
// where it happened: the message names the output path once and gives the
// system's reason, and the errno travels in the status. Limits are set in
// a forked child (RLIMIT_FSIZE, RLIMIT_NOFILE), which sends the outcome
// back through a pipe.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "file/file_base.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "gtest/gtest.h"
#include "util/registerer/registerer.h"

namespace file {

// A file whose device is full: every write fails as write(2) does on a
// full file system. Paths "socket://..." open it (the registry's
// implementation for that scheme), so the builders meet the failure
// through the file layer as they would meet a full disk.
class FileSocket : public FileBase {
 public:
  Status Write(const void* /*data*/, size_type length) override {
    if (length == 0) return Status::OK();
    return Status::IOError("write fail", ENOSPC);
  }
  Status Read(size_type /*length*/, std::string* result) override {
    result->clear();
    return Status::OK();
  }
  Status Seek(size_type /*offset*/, SeekPos /*whence*/) override {
    return Status::OK();
  }
  Status Flush() override { return Status::OK(); }
  size_type Position() const override { return 0; }
  bool Eof() const override { return true; }

 protected:
  Status OpenInternal(const std::string& /*path*/, Mode /*mode*/) override {
    return Status::OK();
  }
  Status OpenTemporaryInternal(const std::string& /*path*/) override {
    return Status::OK();
  }
  bool IsSeekable() const override { return true; }
};
REGISTER_CLASS(FileBase, FileSocket);

namespace {

// The outcome of one build: whether Flush succeeded, and the status.
struct Outcome {
  bool flushed = false;
  int code = 0;
  int error_number = 0;
  std::string message;
};

typedef std::function<SSTableBuilder*(const SSTableBuildOption&)> MakeBuilder;

struct Kind {
  const char* name;
  MakeBuilder make;
  bool writes_empty_table;  // a build without entries still writes one
};

const Kind kKinds[] = {
    {"sorted",
     [](const SSTableBuildOption& o) { return new SingleSSTableBuilder(o); },
     false},
    {"streaming",
     [](const SSTableBuildOption& o) { return new UnsortedSSTableBuilder(o); },
     true},
    {"spilling",
     [](const SSTableBuildOption& o) {
       return new CompositedSingleSSTableBuilder(o, 1 << 12);
     },
     false},
};

// Builds `entries` entries into `path` with `make`; in a child process
// when `limit` is set (it runs there first).
Outcome Build(const MakeBuilder& make, const std::string& path, int entries,
              const std::function<void()>& limit) {
  int fds[2];
  EXPECT_EQ(0, pipe(fds));
  const pid_t pid = limit ? fork() : 0;
  if (pid == 0) {
    if (limit) limit();
    SSTableBuildOption option;
    option.SetPath(path);
    option.SetBlockSize(1024);
    std::unique_ptr<SSTableBuilder> builder(make(option));
    bool ok = true;
    char key[32];
    for (int i = 0; ok && i < entries; ++i) {
      snprintf(key, sizeof(key), "key%08d", i);
      ok = builder->Add(key, std::string(40, 'v'));
    }
    Outcome out;
    out.flushed = ok && builder->Flush();
    out.code = builder->status().code();
    out.error_number = builder->status().error_number();
    out.message = builder->status().message();
    if (!limit) {
      close(fds[0]);
      close(fds[1]);
      return out;
    }
    const std::string line =
        std::to_string(out.flushed) + " " + std::to_string(out.code) + " " +
        std::to_string(out.error_number) + " " + out.message;
    ssize_t written = write(fds[1], line.data(), line.size());
    _exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) text.append(buf, n);
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << text;
  Outcome out;
  int flushed = 0, consumed = 0;
  if (sscanf(text.c_str(), "%d %d %d %n", &flushed, &out.code,
             &out.error_number, &consumed) == 3) {
    out.flushed = flushed != 0;
    out.message = text.substr(consumed);
  }
  return out;
}

class BuilderStatusTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/builder_status_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
  }
  void TearDown() override { ASSERT_EQ(0, system(("rm -rf " + dir_).c_str())); }
  std::string dir_;
};

void SmallFileLimit() {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {20000, 20000};
  setrlimit(RLIMIT_FSIZE, &limit);
}

// No descriptor left for the table's file (stdin, stdout, stderr and the
// pipe already take five).
void NoDescriptorLeft() {
  struct rlimit limit = {5, 5};
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(BuilderStatusTest, EveryBuilderNamesTheCauseOnce) {
  const struct {
    const char* name;
    const char* path;  // under dir_
    int entries;
    std::function<void()> limit;
    int code;
    int error_number;
    const char* message;  // the end of the message
  } kCases[] = {
      {"file size limit", "fsz.sst", 3000, SmallFileLimit, Status::kIOError,
       EFBIG, ": File too large"},
      {"missing directory", "no/such/dir.sst", 10, nullptr, Status::kIOError,
       ENOENT, ": No such file or directory"},
      {"no descriptor", "fd.sst", 10, NoDescriptorLeft, Status::kIOError,
       EMFILE, ": Too many open files"},
      {"empty build", "empty.sst", 0, nullptr, Status::kIOError, 0,
       "no entries: no table written"},
      {"disk full", "socket://full/t.sst", 3000, nullptr, Status::kIOError,
       ENOSPC, ": No space left on device"},
  };
  for (const Kind& kind : kKinds) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
      const std::string path = strstr(c.path, "://") != nullptr
                                   ? std::string(c.path) + "." + kind.name
                                   : dir_ + "/" + kind.name + "-" + c.path;
      const Outcome out = Build(kind.make, path, c.entries, c.limit);
      if (c.entries == 0 && kind.writes_empty_table) {
        EXPECT_TRUE(out.flushed) << out.message;
        continue;
      }
      EXPECT_FALSE(out.flushed);
      EXPECT_EQ(c.code, out.code);
      EXPECT_EQ(c.error_number, out.error_number);
      const std::string& m = out.message;
      const std::string end = c.message;
      EXPECT_TRUE(m.size() >= end.size() &&
                  m.compare(m.size() - end.size(), end.size(), end) == 0)
          << m;
      if (c.error_number != 0) {
        // "cannot write PATH: ..." ("cannot create a temporary table of
        // PATH at ..." when a spilling build fails at its first batch).
        EXPECT_EQ(0u, m.find("cannot ")) << m;
        EXPECT_TRUE(m.find(" " + path + ": ") != std::string::npos ||
                    m.find(" " + path + " at ") != std::string::npos)
            << m;
        EXPECT_EQ(m.find(path), m.rfind(path)) << "the path once: " << m;
      }
      struct stat st;
      EXPECT_NE(0, stat(path.c_str(), &st)) << "no table under the path";
    }
  }
}

TEST_F(BuilderStatusTest, ASuccessfulBuildKeepsAnOkStatus) {
  for (const Kind& kind : kKinds) {
    const Outcome out =
        Build(kind.make, dir_ + "/" + kind.name + ".sst", 500, nullptr);
    EXPECT_TRUE(out.flushed) << kind.name << ": " << out.message;
    EXPECT_EQ(Status::kOk, out.code);
    EXPECT_EQ("", out.message);
  }
}

TEST_F(BuilderStatusTest, AFailedRenameNamesBothPaths) {
  // A directory at the output path: the complete temporary table cannot
  // be renamed onto it.
  const std::string path = dir_ + "/taken.sst";
  ASSERT_EQ(0, mkdir(path.c_str(), 0755));
  for (const Kind& kind : kKinds) {
    const Outcome out = Build(kind.make, path, 10, nullptr);
    EXPECT_FALSE(out.flushed);
    EXPECT_EQ(EISDIR, out.error_number) << kind.name << ": " << out.message;
    EXPECT_EQ("cannot rename " + SSTableBuilder::TemporaryPath(path) +
                  " onto " + path + ": Is a directory",
              out.message);
  }
}

TEST_F(BuilderStatusTest, AShardSetNamesTheShardThatFailed) {
  const std::string path = dir_ + "/set";
  const Outcome out = Build(
      [](const SSTableBuildOption& o) {
        SSTableBuildOption set = o;
        set.SetShardingPolicy("FingerprintSharding");
        return new ShardingSSTableBuilder(2, set);
      },
      path, 3000, SmallFileLimit);
  EXPECT_FALSE(out.flushed);
  EXPECT_EQ(EFBIG, out.error_number);
  EXPECT_NE(std::string::npos,
            out.message.find("cannot write " + path + "-0000"))
      << out.message;
  EXPECT_NE(std::string::npos, out.message.find("-of-00002: File too large"))
      << out.message;
}

TEST_F(BuilderStatusTest, AViewSaysWhyItRefusesATable) {
  const std::string empty = dir_ + "/empty.sst";
  {
    SSTableBuildOption option;
    option.SetPath(empty);
    UnsortedSSTableBuilder builder(option);
    ASSERT_TRUE(builder.Flush());  // a table of no entry
  }
  const std::string junk = dir_ + "/junk.sst";
  ASSERT_EQ(0, system(("head -c 300 /dev/zero > " + junk).c_str()));
  const struct {
    std::string path;
    int code;
    std::string message;
  } kCases[] = {
      {dir_ + "/missing.sst", Status::kNotFound,
       dir_ + "/missing.sst: No such file or directory"},
      {empty, Status::kInvalidArgument,
       empty + ": holds no entries (a merged view refuses empty tables)"},
      {junk, Status::kCorruption, junk + ": "},
  };
  for (const auto& c : kCases) {
    MergedSSTable view;
    Status reason;
    EXPECT_FALSE(view.LoadSSTable(c.path, SSTable::ON_DISK, false, &reason));
    EXPECT_EQ(c.code, reason.code()) << reason.ToString();
    EXPECT_EQ(0u, reason.message().find(c.message)) << reason.message();
    EXPECT_EQ(reason.message().find(c.path), reason.message().rfind(c.path))
        << "the path once: " << reason.message();
  }
}

}  // namespace
}  // namespace file
