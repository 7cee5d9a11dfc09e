// `sstable merge`: one table from the merged key order of many.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "file/sstable/internal/table_examiner.h"
#include "file/sstable/public/sstable_builder.h"
#include "tools/args.h"
#include "tools/build_common.h"
#include "tools/commands.h"
#include "tools/interrupts.h"
#include "tools/table_list.h"

namespace sstable_tool {

namespace {

// Copies the entries of several tables into one by walking a merged iterator and feeding a
// streaming builder. RunMerge parses the options, expands the input list, refuses inputs that
// coincide with the output, opens one table or a merged view, and hands it to WriteMerged.
// Failures come back as false or null with the reason in an error string, which RunMerge passes to
// Fail. Signals are caught from just before the write on, and the copy loop polls for them between
// entries.
const char kUsage[] =
    "usage: sstable merge OUT IN... [options]\n"
    "\n"
    "Writes the table OUT from the merged key order of the tables IN, each a\n"
    "path, a file pattern (wildcards in the last component, e.g. t.sst-*) or\n"
    "a comma-separated list of those. Entries present in several inputs are\n"
    "all kept, equal keys ordered by value. The inputs' metadata is not\n"
    "copied. Memory stays at one block per input, whatever their size.\n"
    "An input that is OUT itself or its temporary file OUT.sstmp is\n"
    "refused.\n"
    "Exit status 1 when an input cannot be read (also part-way through) or\n"
    "when the merged view drops an input (a second file for a shard of one\n"
    "set): no file is then left under OUT.\n"
    "\n"
    "options:\n"
    "  --codec C          none (default), lzo, zlib, gzip or snappy\n"
    "  --block-size N     minimum uncompressed data block size in bytes,\n"
    "                     1 to 1073741824 (default 4096)\n"
    "  --meta KEY=VALUE   adds a metadata item (escaped text; repeatable)\n"
    "\n"
    "SIGINT or SIGTERM removes the unfinished OUT.sstmp and ends the tool\n"
    "with that signal (once the table's final write has begun it is\n"
    "completed first; a second signal ends the tool at once).\n";

// Every input table, in the order given (a file given twice once).
bool ExpandInputs(const std::vector<std::string>& patterns,
                  std::vector<std::string>* paths, std::string* error) {
  // Position 0 is OUT, so the inputs start one further on. RunMerge checks for at least two
  // positions first; begin() + 1 would be invalid on an empty list.
  return ExpandTableLists(
      std::vector<std::string>(patterns.begin() + 1, patterns.end()), paths,
      error);
}

// True when `a` and `b` name one existing file (any spelling, any link).
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // Device and inode together identify a file, so hard and symbolic links match too. A path that
  // stat cannot resolve gives false, the normal case for an OUT that does not exist yet.
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Refuses an input that is the output `out` or its temporary file, which
// the merge would replace or truncate while reading it.
bool CheckInputsAvoidOutput(const std::vector<std::string>& paths,
                            const std::string& out, std::string* error) {
  const std::string temp = file::SSTableBuilder::TemporaryPath(out);
  for (const std::string& path : paths) {
    if (SameFile(path, out)) {
      *error =
          "input " + path + " is the output " + out + "; merge into a new file";
      return false;
    }
    // A leftover temporary file can be caught by a pattern: for OUT t.sst, the pattern t.sst*
    // covers t.sst.sstmp as well.
    if (SameFile(path, temp)) {
      *error = "input " + path + " is the output's temporary file " + temp +
               " (an unfinished table)";
      return false;
    }
  }
  return true;
}

// Carries only the path and t.spec into the builder option; the metadata items in `t` are added
// separately by WriteMerged.
file::SSTableBuildOption OptionOf(const std::string& out,
                                  const TableOptions& t) {
  return file::sstable::OptionOf(out, t.spec);
}

// Streams the entries of `input` into a new table at `out`. False with a
// reason in *error; the partial file is removed.
bool WriteMerged(const file::SSTable& input,
                 const file::SSTableBuildOption& option, const TableOptions& t,
                 long long* entries, std::string* error) {
  const std::string out = option.GetPath();
  bool ok = true;
  {
    // The enclosing block destroys the builder and the iterator before the clean-up below, so the
    // builder is gone when its temporary file is removed.
    file::UnsortedSSTableBuilder builder(option);
    std::unique_ptr<file::SSTable::Iterator> it(input.NewIterator());
    // A failed add or a signal ends the loop before done() is asked again. The count also advances
    // for a rejected entry, but it is printed only after success.
    for (; ok && !Interrupted() && !it->done(); it->Next(), ++*entries) {
      ok = builder.AddPiece(it->key_piece(), it->value_piece());
    }
    if (Interrupted()) return false;  // the caller cleans up and ends
    if (!ok) *error = builder.status().message();
    // A read failure also ends the walk, so the iterator's status must be asked afterwards.
    // Without this test a merge cut short would be flushed as a complete table.
    if (ok && !it->status().ok()) {
      *error = "merge stopped: " + it->status().message();
      ok = false;
    }
    // Comes after the status test, so that an input failing at its first block is reported as a
    // read failure and not as empty.
    if (ok && *entries == 0) {
      *error = "the inputs hold no entries; no table written";
      ok = false;
    }
    for (const auto& item : t.meta)
      builder.AddMetaData(item.first, item.second);
    if (ok && !builder.Flush()) {
      *error = builder.status().message();
      ok = false;
    }
  }
  // The streaming builder leaves its temporary file behind on failure.
  if (!ok) RemoveOwnTemporary(out);
  return ok;
}

}  // namespace

int RunMerge(int argc, char** argv, int first) {
  Args args;
  for (const char* name : {"codec", "block-size", "meta"}) {
    args.AddValueOption(name);
  }
  AddChecksumOption(&args);
  std::string error;
  if (!args.Parse(argc, argv, first, &error)) return Fail(error);
  if (args.help()) {
    return PrintHelp((std::string(kUsage) + kChecksumOptionUsage).c_str());
  }
  const std::vector<std::string>& pos = args.positional();
  if (pos.size() < 2) return Fail("merge wants OUT and at least one IN");
  TableOptions t;
  std::vector<std::string> paths;
  // The chain stops at the first failure, which leaves its reason in `error`. Expansion must
  // precede the overlap check, which works on the expanded paths.
  if (!ParseTableOptions(args, &t, &error) ||
      !CheckOutputPath(pos[0], &error) || !ExpandInputs(pos, &paths, &error) ||
      !CheckInputsAvoidOutput(paths, pos[0], &error)) {
    return Fail(error);
  }
  const double start = NowSeconds();
  UseSmallBlockCaches();
  size_t dropped = 0;
  std::unique_ptr<file::SSTable> input(paths.size() == 1
                                           ? OpenTable(paths[0], &error)
                                           : OpenView(paths, &error, &dropped));
  if (!input) return Fail(error);
  if (paths.size() > 1) {
    // The cast relies on the table having come from OpenView, hence the test on the same count
    // that chose it above.
    WarnHalfReplacedSets(static_cast<const file::MergedSSTable&>(*input));
  }
  if (dropped > 0) {
    return Fail("the merged view drops " + std::to_string(dropped) +
                " input table(s) (named above); no table written");
  }
  long long entries = 0;
  CatchInterrupts();
  const file::SSTableBuildOption option = OptionOf(pos[0], t);
  const bool merged = WriteMerged(*input, option, t, &entries, &error);
  // Tested before `merged`, because an interrupted WriteMerged returns false without a reason. A
  // signal during the final flush also ends here, with OUT already complete.
  if (Interrupted()) DieBySignal(pos[0], Interrupted());
  if (!merged) return Fail(error);
  // Reopens the new table only for the figures in the summary. If that fails, blocks and bytes
  // print as -1 and the exit status stays kExitOk.
  file::sstable::TableExaminer written;
  const bool opened = written.Open(pos[0]).ok();
  printf(
      "merged %zu table(s) into %s: %lld entries, %lld data blocks, file "
      "%lld bytes, codec %s, %.2f s\n",
      paths.size(), pos[0].c_str(), entries,
      opened ? static_cast<long long>(written.index().GetBlockSize()) : -1LL,
      opened ? static_cast<long long>(written.file_size()) : -1LL,
      CodecName(t.spec.codec).c_str(), NowSeconds() - start);
  return kExitOk;
}

}  // namespace sstable_tool
