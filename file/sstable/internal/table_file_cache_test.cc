// The budget of open table files: tables open their files when they need
// them, no more than the budget are open at once (by default a quarter of
// the soft limit of open files), a file replaced or changed behind a table
// is refused, a mapped table holds no descriptor, idle table files make
// room when the system has no descriptor left, and a refused descriptor is
// named as the cause.

#include "file/sstable/internal/table_file_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <gflags/gflags.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/test_util.h"
#include "file/file_posix.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/internal/sstable_test_util.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/sstable.h"
#include "gtest/gtest.h"

namespace file {
namespace {

using sstable::testing::Entries;
using sstable::testing::TableOptions;

// Descriptors open in this process (entries of /proc/self/fd, less the one
// that lists them).
int OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n - 3;  // ".", ".." and the directory's own descriptor.
}

// Sets a flag for the scope.
template <typename T>
class ScopedFlag {
 public:
  ScopedFlag(T* flag, T value) : flag_(flag), saved_(*flag) { *flag = value; }
  ~ScopedFlag() { *flag_ = saved_; }

 private:
  T* const flag_;
  const T saved_;
};

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Table `t` of a set: keys "k<i>" with i % tables == t, in several blocks
// of a tiny size, each block cached by no table (every read uses the file).
Entries TableEntries(int t, int tables, int keys) {
  Entries e;
  for (int i = t; i < keys; i += tables) {
    char key[16];
    snprintf(key, sizeof(key), "k%05d", i);
    e.emplace_back(key, "v" + std::to_string(i) + "-" + std::to_string(t));
  }
  return e;
}

std::string Build(const Entries& e, const Entries& meta = Entries()) {
  TableOptions opt;
  opt.codec = sstable::testing::kSnappy;
  opt.block_size = 64;
  opt.meta = meta;
  return sstable::testing::BuildTable(e, opt);
}

// `e` with every value's first byte changed, uncompressed: a table of the
// same size as BuildPlain(e).
std::string BuildPlain(const Entries& e) {
  TableOptions opt;
  opt.block_size = 64;
  return sstable::testing::BuildTable(e, opt);
}
std::string BuildWithOtherValues(Entries e) {
  for (auto& kv : e) kv.second[0] = 'N';
  return BuildPlain(e);
}

// Sets the modification time of `path` an hour back, so that any later
// write shows in it whatever the clock's granularity.
void AgeFile(const std::string& path) {
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec -= 3600;
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

class TableFileBudgetTest : public ::testing::Test {
 protected:
  static constexpr int kTables = 20;
  static constexpr int kKeys = 2000;
  static constexpr int kBudget = 4;

  TableFileBudgetTest()
      : budget_(&FLAGS_sstable_max_open_files, kBudget),
        cache_(&FLAGS_on_disk_sstable_block_cache, 0) {
    for (int t = 0; t < kTables; ++t) {
      const Entries e = TableEntries(t, kTables, kKeys);
      paths_.push_back(dir_.Sub("t" + std::to_string(t) + ".sst"));
      WriteFile(paths_.back(), Build(e));
      for (const auto& kv : e) model_[kv.first] = kv.second;
    }
  }

  // Fails when more table descriptors are open than the budget allows.
  void CheckDescriptors(const std::string& when) {
    EXPECT_LE(OpenDescriptors() - baseline_, kBudget) << when;
    EXPECT_LE(sstable::TableFile::OpenCount(), kBudget) << when;
  }

  base::testing_util::ScratchDir dir_;
  ScopedFlag<int32> budget_;
  ScopedFlag<int32> cache_;
  std::vector<std::string> paths_;
  std::map<std::string, std::string> model_;
  const int baseline_ = OpenDescriptors();
};

TEST_F(TableFileBudgetTest, TablesStayWithinTheBudget) {
  std::vector<std::unique_ptr<SSTable>> tables;
  for (const std::string& path : paths_) {
    tables.emplace_back(SSTable::Open(path, SSTable::ON_DISK));
    ASSERT_NE(nullptr, tables.back());
    CheckDescriptors("open " + path);
  }
  // Lookups in turn through every table, so that each one reopens its file.
  for (int round = 0; round < 2; ++round) {
    for (const auto& kv : model_) {
      const int t = std::stoi(kv.first.substr(1)) % kTables;
      std::string v;
      ASSERT_TRUE(tables[t]->Lookup(kv.first, &v)) << kv.first;
      ASSERT_EQ(kv.second, v);
    }
    CheckDescriptors("lookups");
  }
  // Every table scanned at once, a step each in turn.
  std::vector<std::unique_ptr<SSTable::Iterator>> its;
  for (auto& t : tables) its.emplace_back(t->NewIterator());
  int seen = 0;
  for (bool any = true; any;) {
    any = false;
    for (size_t t = 0; t < its.size(); ++t) {
      if (its[t]->done()) continue;
      any = true;
      ASSERT_EQ(model_[its[t]->key()], its[t]->value());
      ++seen;
      its[t]->Next();
    }
  }
  EXPECT_EQ(kKeys, seen);
  CheckDescriptors("scans");
  for (auto& t : tables) EXPECT_TRUE(t->GetStatus().ok());
}

TEST_F(TableFileBudgetTest, MergedViewStaysWithinTheBudget) {
  MergedSSTable view;
  ASSERT_TRUE(view.Open(paths_, SSTable::ON_DISK, false));
  CheckDescriptors("open");
  // Every lookup asks all tables (they carry no set id).
  for (const auto& kv : model_) {
    if (std::stoi(kv.first.substr(1)) % 5 != 0) continue;
    std::string v;
    ASSERT_TRUE(view.Lookup(kv.first, &v)) << kv.first;
    ASSERT_EQ(kv.second, v);
  }
  CheckDescriptors("lookups");
  std::unique_ptr<SSTable::Iterator> it(view.NewIterator());
  for (const auto& kv : model_) {
    ASSERT_FALSE(it->done());
    ASSERT_EQ(kv.first, it->key());
    ASSERT_EQ(kv.second, it->value());
    it->Next();
  }
  EXPECT_TRUE(it->done());
  std::unique_ptr<SSTable::Iterator> rit(view.NewReverseIterator());
  for (auto kv = model_.rbegin(); kv != model_.rend(); ++kv) {
    ASSERT_FALSE(rit->done());
    ASSERT_EQ(kv->first, rit->key());
    rit->Next();
  }
  EXPECT_TRUE(rit->done());
  CheckDescriptors("iterations");
}

TEST_F(TableFileBudgetTest, ReplacedFileIsRefused) {
  ScopedFlag<int32> one(&FLAGS_sstable_max_open_files, 1);
  std::unique_ptr<SSTable> a(SSTable::Open(paths_[0], SSTable::ON_DISK));
  std::unique_ptr<SSTable> b(SSTable::Open(paths_[1], SSTable::ON_DISK));
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);  // Closed a's file.
  // Another table takes a's name; a must not read it.
  ASSERT_EQ(0, rename(paths_[2].c_str(), paths_[0].c_str()));
  const Entries e0 = TableEntries(0, kTables, kKeys);
  const Entries e2 = TableEntries(2, kTables, kKeys);
  std::string v;
  const Status s = a->Get(e0[5].first, &v);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(std::string::npos, s.ToString().find("was replaced"))
      << s.ToString();
  EXPECT_FALSE(a->Lookup(e2[5].first, &v));
  std::unique_ptr<SSTable::Iterator> it(a->NewIterator());
  EXPECT_TRUE(it->done());
  EXPECT_NE(std::string::npos, it->status().ToString().find(paths_[0]));
  // b is untouched.
  const Entries e1 = TableEntries(1, kTables, kKeys);
  ASSERT_TRUE(b->Lookup(e1[5].first, &v));
  EXPECT_EQ(e1[5].second, v);
}

// Replacements the size alone does not show: each must be refused with
// its reason, and the table never answers with the other file's values.
TEST_F(TableFileBudgetTest, ReplacementOfTheSameSizeIsRefused) {
  ScopedFlag<int32> one(&FLAGS_sstable_max_open_files, 1);
  const Entries e0 = TableEntries(0, kTables, kKeys);
  const std::string original = BuildPlain(e0);
  const std::string other = BuildWithOtherValues(e0);
  ASSERT_EQ(original.size(), other.size());
  ASSERT_NE(original, other);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> replace;
    const char* reason;
  };
  const Case cases[] = {
      {"another inode on the same device",
       [&](const std::string& path) {
         WriteFile(path + ".new", other);
         ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
       },
       "(inode differs)"},
      {"written in place",
       [&](const std::string& path) {
         FILE* f = fopen(path.c_str(), "r+b");
         ASSERT_NE(nullptr, f);
         ASSERT_EQ(other.size(), fwrite(other.data(), 1, other.size(), f));
         ASSERT_EQ(0, fclose(f));
       },
       "(modification time differs)"},
  };
  for (const Case& c : cases) {
    WriteFile(paths_[0], original);
    AgeFile(paths_[0]);
    std::unique_ptr<SSTable> a(SSTable::Open(paths_[0], SSTable::ON_DISK));
    std::unique_ptr<SSTable> b(SSTable::Open(paths_[1], SSTable::ON_DISK));
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);  // Closed a's file.
    c.replace(paths_[0]);
    std::string v;
    const Status s = a->Get(e0[5].first, &v);
    EXPECT_FALSE(s.ok()) << c.name << ": " << v;
    EXPECT_NE(std::string::npos,
              s.ToString().find("the file was replaced or changed since the "
                                "table was opened " +
                                std::string(c.reason)))
        << c.name << ": " << s.ToString();
    EXPECT_NE(std::string::npos, s.ToString().find(paths_[0])) << c.name;
  }
}

// A file whose identity claims to be the validated one, but whose file
// info differs (as on a file system with coarse times): refused by the
// bytes read again.
class ClaimsIdentity : public FilePosix {
 public:
  ClaimsIdentity(const std::string& path, const Identity& claimed)
      : claimed_(claimed) {
    CHECK(OpenInternal(path, kRead).ok()) << path;
  }
  bool Identify(Identity* identity) const override {
    *identity = claimed_;
    return true;
  }

 private:
  const Identity claimed_;
};

TEST_F(TableFileBudgetTest, SameIdentityWithOtherBytesIsRefused) {
  const Entries e = TableEntries(0, kTables, kKeys);
  const std::string original = Build(e, {{"m", "one"}});
  struct Case {
    const char* name;
    std::string bytes;
    const char* differs;
  };
  std::string other_trailer = original;
  other_trailer[other_trailer.size() - 1] ^= 1;  // The version.
  const Case cases[] = {
      {"the same bytes", original, ""},
      {"another file info", Build(e, {{"m", "two"}}),
       "trailer or file info bytes differ"},
      {"another trailer", other_trailer, "trailer or file info bytes differ"},
  };
  WriteFile(paths_[0], original);
  std::string cause;
  std::unique_ptr<sstable::TableFile> table_file =
      sstable::TableFile::Open(paths_[0], &cause);
  ASSERT_NE(nullptr, table_file);
  FileBase* file = nullptr;
  ASSERT_TRUE(table_file->Acquire(&file).ok());
  FileBase::Identity validated;
  ASSERT_TRUE(file->Identify(&validated));
  sstable::FileTrailer trailer;
  ASSERT_TRUE(trailer.Parse(original.substr(original.size() - 60)).ok());
  int64 info_offset = 0, info_length = 0;
  ASSERT_TRUE(
      trailer.FileInfoRange(original.size(), &info_offset, &info_length).ok());
  ASSERT_TRUE(
      table_file->Validated(file, original.size(), info_offset, info_length)
          .ok());
  table_file->Release();
  for (const Case& c : cases) {
    ASSERT_EQ(original.size(), c.bytes.size()) << c.name;
    WriteFile(paths_[1], c.bytes);
    ClaimsIdentity claims(paths_[1], validated);
    EXPECT_EQ(c.differs, table_file->Differs(&claims)) << c.name;
  }
}

// With the flag at 0 the budget is a quarter of the soft limit of open
// files. The default is learned once per process, so the child is a fresh
// process (the threadsafe style runs it anew) with a low limit.
TEST_F(TableFileBudgetTest, DefaultBudgetIsAQuarterOfTheLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int kLimit = 64;
  EXPECT_EXIT(
      {
        FLAGS_sstable_max_open_files = 0;
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = kLimit;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(10);
        if (sstable::TableFile::Budget() != kLimit / 4) _exit(11);
        const int before = OpenDescriptors();
        std::vector<std::unique_ptr<SSTable>> tables;
        int most = 0;
        for (const std::string& path : paths_) {
          tables.emplace_back(SSTable::Open(path, SSTable::ON_DISK));
          if (tables.back() == nullptr) _exit(12);
          most = std::max(most, OpenDescriptors() - before);
        }
        for (size_t t = 0; t < tables.size(); ++t) {
          std::string v;
          const Entries e = TableEntries(t, kTables, kKeys);
          if (!tables[t]->Lookup(e[0].first, &v) || v != e[0].second) {
            _exit(13);
          }
          most = std::max(most, OpenDescriptors() - before);
        }
        // Exactly the budget at the most: the budget was filled, and kept.
        _exit(most == kLimit / 4 &&
                      sstable::TableFile::OpenCount() == kLimit / 4
                  ? 0
                  : 20 + most);
      },
      ::testing::ExitedWithCode(0), "");
}

// When the system has no descriptor left but idle tables hold some, the
// open closes idle ones and succeeds, and so do the reads that reopen.
TEST_F(TableFileBudgetTest, IdleTablesMakeRoomWhenDescriptorsRunOut) {
  ScopedFlag<int32> large(&FLAGS_sstable_max_open_files, 100);
  std::vector<std::unique_ptr<SSTable>> tables;
  for (int t = 0; t < 5; ++t) {
    tables.emplace_back(SSTable::Open(paths_[t], SSTable::ON_DISK));
    ASSERT_NE(nullptr, tables.back());
  }
  ASSERT_EQ(5, sstable::TableFile::OpenCount());
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  struct rlimit low = saved;
  low.rlim_cur = OpenDescriptors() + 8;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  std::vector<int> held;
  for (int fd; (fd = dup(0)) >= 0;) held.push_back(fd);
  std::unique_ptr<SSTable> added(SSTable::Open(paths_[5], SSTable::ON_DISK));
  const int open_after = sstable::TableFile::OpenCount();
  std::string v0, v5;
  const Entries e0 = TableEntries(0, kTables, kKeys);
  const Entries e5 = TableEntries(5, kTables, kKeys);
  const bool found0 = tables[0]->Lookup(e0[3].first, &v0);
  const bool found5 = added != nullptr && added->Lookup(e5[3].first, &v5);
  for (int fd : held) close(fd);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  ASSERT_NE(nullptr, added);
  EXPECT_EQ(1, open_after);  // The idle five were closed to make room.
  EXPECT_TRUE(found0);
  EXPECT_EQ(e0[3].second, v0);
  EXPECT_TRUE(found5);
  EXPECT_EQ(e5[3].second, v5);
}

TEST_F(TableFileBudgetTest, MappedTableHoldsNoDescriptor) {
  ScopedFlag<int32> large(&FLAGS_sstable_max_open_files, 100);
  const int before = OpenDescriptors();
  std::unique_ptr<SSTable> t(SSTable::Open(paths_[3], SSTable::ON_DISK_MAPPED));
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(before, OpenDescriptors());
  const Entries e = TableEntries(3, kTables, kKeys);
  std::string v;
  for (const auto& kv : e) {
    ASSERT_TRUE(t->Lookup(kv.first, &v));
    ASSERT_EQ(kv.second, v);
  }
  EXPECT_EQ(before, OpenDescriptors());
}

TEST_F(TableFileBudgetTest, RefusedDescriptorIsNamed) {
  ScopedFlag<int32> large(&FLAGS_sstable_max_open_files, 100);
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  ::testing::internal::CaptureStderr();
  // Leave no descriptor free, with a low limit so that this takes few.
  struct rlimit low = saved;
  low.rlim_cur = OpenDescriptors() + 8;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  std::vector<int> held;
  for (int fd; (fd = dup(0)) >= 0;) held.push_back(fd);
  std::unique_ptr<SSTable> t(SSTable::Open(paths_[4], SSTable::ON_DISK));
  for (int fd : held) close(fd);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(nullptr, t);
  EXPECT_NE(std::string::npos, log.find("open sstable failed: " + paths_[4] +
                                        ": Too many open files"))
      << log;
}

}  // namespace
}  // namespace file
