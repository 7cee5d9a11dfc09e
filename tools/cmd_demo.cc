// `sstable demo`: builds a table from a generated data set of user records
// and shows what the library does with it, with timings.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/sstable_builder.h"
#include "tools/args.h"
#include "tools/commands.h"
#include "tools/text_format.h"

namespace sstable_tool {

namespace {

// Generates user records, writes them into a new table, then reads that table back in several ways
// and prints timings. RunDemo checks the options, settles the directory and passes the file path
// to RunDemoIn, which must build first because the info, lookup, scan and verify stages all read
// the finished file. The stages agree through the entry count and one rule: stored ids are the
// even numbers from 0 to 2 * entries - 2. A failing stage ends the sequence, and control returns
// to RunDemo, which still does the cleanup.
const char kUsage[] =
    "usage: sstable demo [--entries N] [--dir DIR] [--keep]\n"
    "\n"
    "Generates N user records (default 300000) with keys \"user:NNNNNNNN\" "
    "and\n"
    "JSON values, writes them in random order through the sorted builder\n"
    "(snappy, 64 KiB blocks), then shows `info`, lookups of present and\n"
    "absent keys, a range scan, a full scan and `verify`, with timings.\n"
    "\n"
    "options:\n"
    "  --entries N   number of records\n"
    "  --dir DIR     writes the table into DIR, an existing directory without\n"
    "                a users.sst (default: a new temporary\n"
    "                directory, removed at the end unless --keep)\n"
    "  --keep        keeps the table file\n";

const char* const kFirstNames[] = {"Ada",    "Alan",   "Barbara",  "Claude",
                                   "Donald", "Edsger", "Frances",  "Grace",
                                   "Ken",    "Leslie", "Margaret", "Niklaus",
                                   "Radia",  "Sophie", "Tim",      "Yukihiro"};
const char* const kLastNames[] = {
    "Lovelace", "Turing", "Liskov",      "Shannon",  "Knuth",    "Dijkstra",
    "Allen",    "Hopper", "Thompson",    "Lamport",  "Hamilton", "Wirth",
    "Perlman",  "Wilson", "Berners-Lee", "Matsumoto"};
const char* const kCities[] = {"Amsterdam", "Berlin", "Lisbon",   "Nairobi",
                               "Osaka",     "Oslo",   "Montreal", "Santiago",
                               "Seoul",     "Sydney", "Toronto",  "Zurich"};

// Deterministic pseudo-random numbers (xorshift64*).
class Random {
 public:
  // The seed must not be zero: shifting and xoring a zero state gives zero again, so Next would
  // return 0 forever.
  explicit Random(uint64 seed) : state_(seed) {}
  uint64 Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 2685821657736338717ULL;
  }
  // Gives 0 to n - 1. n must not be zero, because the modulo would divide by it.
  uint64 Uniform(uint64 n) { return Next() % n; }

 private:
  uint64 state_;
};

// N is deduced from the array, so a list of names can grow or shrink without a count to update.
template <size_t N>
const char* Pick(const char* const (&names)[N], Random* rnd) {
  return names[rnd->Uniform(N)];
}

// Key of record `id`: ids are even, so odd ids give absent keys.
std::string UserKey(uint64 id) {
  char key[32];
  // Zero padding makes byte order equal numeric order while ids have at most eight digits;
  // unpadded, user:10 would sort before user:2. RunDemo caps the entries at 50000000, so the
  // largest stored id is 99999998 and still fits.
  snprintf(key, sizeof(key), "user:%08llu",
           static_cast<unsigned long long>(id));
  return key;
}

// Builds one JSON value. Id 1234 puts 234 into the mail name, the age runs from 18 to 87 and the
// score from 0.00 to 999.99. Names and cities are inserted without JSON escaping, which works
// because the lists hold no quotes or backslashes; a new entry must keep to that.
std::string UserRecord(uint64 id, Random* rnd) {
  const char* first = Pick(kFirstNames, rnd);
  const char* last = Pick(kLastNames, rnd);
  char value[256];
  snprintf(
      value, sizeof(value),
      "{\"id\":%llu,\"name\":\"%s %s\",\"email\":\"%c.%s%llu@example.org\","
      "\"city\":\"%s\",\"age\":%d,\"score\":%.2f}",
      static_cast<unsigned long long>(id), first, last, first[0], last,
      static_cast<unsigned long long>(id % 1000), Pick(kCities, rnd),
      18 + static_cast<int>(rnd->Uniform(70)), rnd->Uniform(100000) / 100.0);
  return value;
}

void Section(const char* title) { printf("\n== %s\n", title); }

double Millis(double seconds) { return seconds * 1e3; }

// Writes the demo table; false with the builder's reason in *error.
bool BuildDemoTable(const std::string& path, long long entries,
                    std::string* error) {
  Section("build");
  file::SSTableBuildOption option;
  option.SetPath(path);
  option.SetCompressionCodec(file::Compression_Codec::kSnappy);
  option.SetBlockSize(64 << 10);
  option.SetWriteBlockChecksums(true);
  const double start = NowSeconds();
  file::SingleSSTableBuilder builder(option);
  // The seed is fixed, so repeated runs of one binary with the same entry count write the same
  // records.
  Random rnd(20240229);
  // Ids 0, 2, 4, ... visited in a scrambled order (a full-period
  // multiplicative step), so the builder really sorts.
  const uint64 n = static_cast<uint64>(entries);
  for (uint64 i = 0; i < n; ++i) {
    // The multiplier is a prime larger than the biggest permitted n, so the products modulo n
    // reach each of 0 to n - 1 exactly once and no key is added twice. With n = 7 the step is 5
    // modulo 7 and the ids come out as 0, 10, 6, 2, 12, 8, 4. For n up to 50000000 the product
    // also stays within 64 bits.
    const uint64 id = 2 * ((i * 2654435761ULL) % n);
    builder.Add(UserKey(id), UserRecord(id, &rnd));
  }
  builder.AddMetaData("dataset", "generated user records");
  builder.AddMetaData("generator", "sstable demo");
  if (!builder.Flush()) {
    *error = builder.status().message();
    return false;
  }
  printf(
      "wrote %lld records in random order through the sorted builder "
      "(snappy, 64 KiB blocks, block checksums) in %.0f ms\n",
      entries, Millis(NowSeconds() - start));
  return true;
}

// Looks up the first, middle and last record, then two ids that were not written. With 300000
// entries these are 0, 300000 and 599998, then the odd id 1, which falls between stored keys, and
// 600010, which lies past the last one.
void ShowLookups(const file::SSTable& table, long long entries) {
  Section("lookups");
  const uint64 present[] = {0, 2 * static_cast<uint64>(entries / 2),
                            2 * static_cast<uint64>(entries - 1)};
  const uint64 absent[] = {1, 2 * static_cast<uint64>(entries) + 10};
  std::string value;
  for (uint64 id : present) {
    const double start = NowSeconds();
    const bool found = table.Lookup(UserKey(id), &value);
    printf("get %s -> %s (%.0f us)\n", UserKey(id).c_str(),
           found ? value.c_str() : "NOT FOUND", (NowSeconds() - start) * 1e6);
  }
  for (uint64 id : absent) {
    const double start = NowSeconds();
    const bool found = table.Lookup(UserKey(id), &value);
    printf("get %s -> %s (%.0f us)\n", UserKey(id).c_str(),
           found ? "unexpectedly found" : "not found (absent key)",
           (NowSeconds() - start) * 1e6);
  }
  const int kRandomLookups = 20000;
  Random rnd(7);
  int hits = 0;
  const double start = NowSeconds();
  for (int i = 0; i < kRandomLookups; ++i) {
    // Ids are drawn from 0 to 2 * entries - 1, where the even half is stored, so around 10000 hits
    // are expected. The measured time includes drawing the id and formatting its key.
    hits += table.Lookup(UserKey(rnd.Uniform(2 * entries)), &value);
  }
  const double seconds = NowSeconds() - start;
  printf("%d random lookups (about half absent): %d found, %.2f us each\n",
         kRandomLookups, hits, seconds * 1e6 / kRandomLookups);
}

void ShowScans(const file::SSTable& table, long long entries) {
  // A third of the way into the keys, whatever N is.
  const std::string from = UserKey(2 * static_cast<uint64>(entries / 3));
  Section(("range scan: 5 entries from " + from).c_str());
  double start = NowSeconds();
  std::unique_ptr<file::SSTable::Iterator> it(table.Seek(from));
  std::string line;
  // The done test ends the loop early in a small table: with 5 records the scan starts at id 2 and
  // prints the four keys 2, 4, 6 and 8.
  for (int n = 0; n < 5 && !it->done(); ++n, it->Next()) {
    line.clear();
    AppendEscaped(it->key_piece(), &line);
    line.push_back('\t');
    AppendEscaped(it->value_piece(), &line);
    printf("%s\n", line.c_str());
  }
  printf("(%.0f us)\n", (NowSeconds() - start) * 1e6);
  Section("full scan");
  start = NowSeconds();
  long long count = 0, bytes = 0;
  // The pointer owns its iterator, so reset frees the one from the range scan once the new one
  // exists.
  for (it.reset(table.NewIterator()); !it->done(); it->Next()) {
    ++count;
    bytes += it->key_piece().size() + it->value_piece().size();
  }
  const double seconds = NowSeconds() - start;
  printf(
      "%lld entries (expected %lld), %.1f MB of keys and values in %.0f ms "
      "(%.0f MB/s)\n",
      count, entries, bytes / 1e6, Millis(seconds), bytes / 1e6 / seconds);
}

// Runs the stages in order and stops at the first failure. The open table is local, so it is
// released before RunDemo unlinks the file.
int RunDemoIn(const std::string& path, long long entries) {
  std::string error;
  if (!BuildDemoTable(path, entries, &error)) return Fail(error);
  Section("sstable info");
  if (!PrintInfo(path, stdout, &error)) return Fail(error);
  std::unique_ptr<file::SSTable> table(OpenTable(path, &error));
  if (!table) return Fail(error);
  ShowLookups(*table, entries);
  ShowScans(*table, entries);
  Section("sstable verify");
  const double start = NowSeconds();
  const int problems = VerifyTable(path, stdout, &error);
  printf("(%.0f ms)\n", Millis(NowSeconds() - start));
  // A negative result means that error holds the reason; a positive one is a count of problems.
  if (problems != 0) return Fail(problems < 0 ? error : "verify failed");
  return kExitOk;
}

// The directory given with --dir must exist and must not hold users.sst
// already: the demo writes and (without --keep) deletes that file.
bool CheckDemoDir(const std::string& dir, std::string* error) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted.
  if (stat(dir.c_str(), &st) != 0) {
    *error = dir + ": " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = dir + ": not a directory";
    return false;
  }
  const std::string path = dir + "/users.sst";
  // lstat looks at the name itself, so even a dangling link called users.sst counts as taken.
  if (lstat(path.c_str(), &st) == 0) {
    *error = path +
             " already exists; the demo writes a new file there "
             "(choose another --dir)";
    return false;
  }
  return true;
}

}  // namespace

int RunDemo(int argc, char** argv, int first) {
  Args args;
  args.AddValueOption("entries");
  args.AddValueOption("dir");
  args.AddSwitch("keep");
  std::string error;
  if (!args.Parse(argc, argv, first, &error)) return Fail(error);
  if (args.help()) return PrintHelp(kUsage);
  long long entries = 0;
  if (!args.GetInt64("entries", 300000, &entries, &error)) return Fail(error);
  if (entries < 1 || entries > 50000000) {
    return Fail("--entries must be between 1 and 50000000");
  }
  if (!args.positional().empty()) return Fail("demo takes no arguments");
  std::string dir = args.Get("dir", "");
  const bool temporary = dir.empty();
  if (temporary) {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/sstable_demo.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      return Fail(std::string("cannot create a temporary directory: ") +
                  strerror(errno));
    }
    dir = pattern;
  } else if (!CheckDemoDir(dir, &error)) {
    // Returning here skips the cleanup below, so a users.sst that was already in the directory is
    // not deleted.
    return Fail(error);
  }
  const std::string path = dir + "/users.sst";
  printf("sstable demo: %lld user records into %s\n", entries, path.c_str());
  const double start = NowSeconds();
  const int status = RunDemoIn(path, entries);
  if (status == kExitOk) {
    printf("\ndemo finished in %.2f s%s\n", NowSeconds() - start,
           args.Has("keep") ? (", table kept at " + path).c_str() : "");
  }
  // Runs after a failed demo too, so a partly written table is removed as well. A directory given
  // with --dir stays; only the temporary one is removed, and rmdir needs it empty, hence the
  // unlink first.
  if (!args.Has("keep")) {
    unlink(path.c_str());
    if (temporary) rmdir(dir.c_str());
  }
  return status;
}

}  // namespace sstable_tool
