// `sstable build`: a table from "KEY<TAB>VALUE" lines.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "file/file_base.h"
#include "file/sstable/internal/front_end.h"
#include "file/sstable/internal/table_examiner.h"
#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/sstable_builder.h"
#include "tools/args.h"
#include "tools/build_common.h"
#include "tools/commands.h"
#include "tools/interrupts.h"
#include "tools/parsed_lines.h"
#include "tools/text_format.h"

namespace sstable_tool {

namespace {

const char kUsage[] =
    "usage: sstable build OUT [options]\n"
    "\n"
    "Builds the table OUT from lines \"KEY<TAB>VALUE\" read from standard\n"
    "input (or --input). KEY and VALUE use C-style escapes (\\t \\n \\r \\\\\n"
    "\\xHH), or hexadecimal with --hex; `sstable scan` prints this format.\n"
    "Lines may come in any order (they are sorted in memory) unless --sorted\n"
    "is given. Equal keys are all kept, in input order.\n"
    "\n"
    "options:\n"
    "  --codec C          none (default), lzo, zlib, gzip or snappy\n"
    "  --block-size N     minimum uncompressed data block size in bytes,\n"
    "                     1 to 1073741824 (default 4096)\n"
    "  --sorted           input is already in ascending key order: stream it\n"
    "                     with constant memory (out-of-order input fails)\n"
    "  --meta KEY=VALUE   adds a metadata item (escaped text; repeatable, one\n"
    "                     value per KEY; the keys hfile.AVG_KEY_LEN,\n"
    "                     hfile.AVG_VALUE_LEN, hfile.COMPARATOR, "
    "hfile.LASTKEY\n"
    "                     and every key under sstable. are reserved)\n"
    "  --input FILE       reads FILE instead of standard input\n"
    "  --hex              keys and values are hexadecimal\n"
    "  --memory-limit B   input of any order and size: holds at most B bytes\n"
    "                     of keys and values in memory (suffixes K, M, G, T:\n"
    "                     64M, 2G; plus about 60 bytes per held entry),\n"
    "                     spills them as sorted temporary tables of B/2 (one\n"
    "                     filling while another is written), merges them\n"
    "  --tmp-dir DIR      directory of those temporary tables (default /tmp)\n";

const char kUsageNotes[] =
    "\n"
    "A line with an empty key and an empty value is refused (the format\n"
    "cannot store such an entry). OUT must be a regular file if it exists.\n"
    "Progress goes to standard error when it is a terminal; a one-line\n"
    "summary is printed at the end. No file is left under OUT on failure,\n"
    "and SIGINT or SIGTERM removes the unfinished OUT.sstmp and ends the\n"
    "tool with that signal (once the table's final write has begun it is\n"
    "completed first; a second signal ends the tool at once).\n";

// Shows "entries, bytes, rate" on a terminal, at most a few times a second.
class Progress {
 public:
  // Whether standard error is a terminal is settled once; when it is not, Update and Done print
  // nothing.
  Progress() : enabled_(isatty(STDERR_FILENO)), start_(NowSeconds()) {}
  void Update(long long entries, long long bytes) {
    // The mask lets through multiples of 16384 entries, so the clock is not read for every line.
    // This relies on the caller raising the count by one per call; larger steps could skip the
    // multiples.
    if (!enabled_ || (entries & 0x3FFF) != 0) return;
    const double now = NowSeconds();
    if (now - last_ < 0.25) return;
    last_ = now;
    fprintf(stderr, "\r%lld entries, %.1f MB, %.1f MB/s   ", entries,
            bytes / 1e6, bytes / 1e6 / (now - start_));
  }
  // last_ stays 0 until a progress line has been printed, so short runs print nothing here.
  // Otherwise 60 blanks overwrite the line and the cursor returns to its start, ready for a
  // summary or an error.
  void Done() {
    if (enabled_ && last_ > 0) fprintf(stderr, "\r%60s\r", "");
  }

 private:
  const bool enabled_;
  const double start_;
  double last_ = 0;
};

struct BuildSettings {
  std::string out;
  // The library's description of the build (codec, block size, checksums,
  // filter, threads, sorted input, memory limit).
  file::sstable::BuildSpec spec;
  bool sorted = false;
  bool hex = false;
  std::string input;
  std::vector<std::pair<std::string, std::string> > meta;
  long long memory_limit = -1;  // -1: absent, everything in memory
};

// Decodes the --meta items into *meta. False with a reason for an item
// that is not KEY=VALUE, a reserved key, or a key given twice.
bool ParseMeta(const std::vector<std::string>& items,
               std::vector<std::pair<std::string, std::string> >* meta,
               std::string* error) {
  // Holds decoded keys, so two spellings of one key, such as "a" and "\x61", count as a repeat.
  std::set<std::string> seen;
  for (const std::string& item : items) {
    const size_t eq = item.find('=');
    std::string key, value, reason;
    // The split is at the first '=', so "a=b=c" means key "a" and value "b=c". Without any '=' the
    // test stops before Unescape, the reason stays empty and the message carries no bracketed
    // part.
    if (eq == std::string::npos ||
        !Unescape(item.substr(0, eq), &key, &reason) ||
        !Unescape(item.substr(eq + 1), &value, &reason)) {
      *error = "--meta wants KEY=VALUE, got '" + Shortened(item) + "'" +
               (reason.empty() ? "" : " (" + reason + ")");
      return false;
    }
    // Messages quote the key as it was typed, since the decoded one may hold control characters.
    const std::string shown = Shortened(item.substr(0, eq));
    if (!file::sstable::CheckMetaKey(key, false).ok()) {
      *error = "--meta " + shown + ": the key is reserved for the format";
      return false;
    }
    if (!seen.insert(key).second) {
      *error = "--meta " + shown + " is given more than once";
      return false;
    }
    meta->emplace_back(key, value);
  }
  return true;
}

bool ParseSettings(const Args& args, BuildSettings* s, std::string* error) {
  if (args.positional().size() != 1) {
    *error = "build wants exactly one output path (see sstable build --help)";
    return false;
  }
  s->out = args.positional()[0];
  if (s->out.empty()) {
    *error = "build needs an output path";
    return false;
  }
  TableOptions table;
  if (!ParseTableOptions(args, &table, error)) return false;
  s->spec = table.spec;
  s->meta = table.meta;
  if (args.Has("memory-limit") &&
      !ParseByteSize(args.Get("memory-limit", ""), &s->memory_limit, error)) {
    *error = "--memory-limit: " + *error;
    return false;
  }
  s->sorted = args.Has("sorted");
  s->spec.sorted_input = s->sorted;
  s->spec.memory_limit = std::max(0LL, s->memory_limit);
  const file::Status checked = file::sstable::CheckBuildSpec(s->spec);
  if (!checked.ok()) {
    *error = checked.message();
    return false;
  }
  // The final merge reads every temporary table once, in order.
  if (s->memory_limit >= 0) UseSmallBlockCaches();
  s->hex = args.Has("hex");
  s->input = args.Get("input", "-");
  return true;
}

}  // namespace

bool ParseTableOptions(const Args& args, TableOptions* t, std::string* error) {
  file::sstable::BuildSpec* spec = &t->spec;
  file::Status status = file::sstable::CodecFromName(
      args.Get("codec", file::Compression_Codec::Name(spec->codec)),
      &spec->codec);
  long long block_size = 0;
  if (!args.GetInt64("block-size", spec->block_size, &block_size, error)) {
    *error = "--block-size: " + *error;
    return false;
  }
  if (status.ok()) {
    status =
        file::sstable::CheckLimit(file::sstable::kBlockSizeLimit, block_size);
  }
  if (!status.ok()) {
    *error = status.message();
    return false;
  }
  spec->block_size = block_size;
  ApplyChecksumOption(args, spec);
  return ParseThreadsOption(args, &spec->threads, error) &&
         ParseMeta(args.GetAll("meta"), &t->meta, error);
}

// Checks that the directory of `path` exists and is writable, so that a
// build does not read all its input before failing.
bool CheckOutputPath(const std::string& path, std::string* error) {
  // The directory comes from the text of the path alone: "out" gives ".", "/out" gives "/", and
  // "a/b/out" gives "a/b".
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "output directory " + dir + " does not exist";
    return false;
  }
  if (access(dir.c_str(), W_OK) != 0) {
    *error = "output directory " + dir + " is not writable";
    return false;
  }
  // Never replace a device, FIFO or directory with the table.
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *error = path + (S_ISDIR(st.st_mode) ? ": is a directory"
                                         : ": not a regular file");
    return false;
  }
  return true;
}

namespace {

file::SSTableBuildOption OptionOf(const BuildSettings& s) {
  return file::sstable::OptionOf(s.out, s.spec);
}

// The builder of `build` itself, chosen by the shared rule.
file::SSTableBuilder* NewBuilder(const BuildSettings& s, std::string* error) {
  std::unique_ptr<file::SSTableBuilder> builder;
  const file::Status status = file::sstable::NewBuilder(
      OptionOf(s), file::sstable::ChoiceOf(s.spec), &builder);
  if (!status.ok()) *error = status.message();
  return builder.release();
}

// Why the parsed entry of one input line cannot be added, or "" when it
// can.
std::string CheckProblem(const base::StringPiece& key,
                         const base::StringPiece& value, const BuildSettings& s,
                         const file::sstable::EntryCheck& check) {
  const file::Status status = check.Check(key, value);
  if (status.ok()) return "";
  return status.message() +
         (s.sorted && !key.empty() &&
                  status.message().find("order") != std::string::npos
              ? " (drop --sorted to build from unsorted input)"
              : "");
}

// The entries of a build's input, counted as they reach the builder.
struct Feed {
  file::SSTableBuilder* builder;
  file::sstable::EntryCheck check;
  Progress progress;
  long long line_number = 0;
  long long* entries;
  long long* bytes;

  Feed(bool sorted, file::SSTableBuilder* b, long long* e, long long* n)
      : builder(b), check(sorted), entries(e), bytes(n) {}

  // Adds the entry of the next line (its problem "" when it parsed);
  // false with a reason in *error.
  bool Add(const base::StringPiece& key, const base::StringPiece& value,
           const std::string& problem, const BuildSettings& s,
           std::string* error) {
    const std::string why =
        problem.empty() ? CheckProblem(key, value, s, check) : problem;
    if (!why.empty()) {
      *error = "line " + std::to_string(line_number + 1) + ": " + why;
      return false;
    }
    if (!AddChecked(key, value, error)) return false;
    check.Accept(key);
    return true;
  }

  // Adds the entry of the next line, which passed the check already
  // (Accept is left to the caller); false with a reason in *error.
  bool AddChecked(const base::StringPiece& key, const base::StringPiece& value,
                  std::string* error) {
    ++line_number;
    if (!builder->AddPiece(key, value)) {
      *error = builder->status().message();
      return false;
    }
    ++*entries;
    *bytes += key.size() + value.size();
    progress.Update(*entries, *bytes);
    return true;
  }
};

// FeedLines with the lines parsed and checked by `workers` threads
// (ParsedLines): only the first entry of each batch is checked here.
bool FeedParsed(FILE* in, const BuildSettings& s, int workers, Feed* feed,
                std::string* error) {
  ParsedLines lines(
      fileno(in), s.hex, s.sorted,
      [&s](const base::StringPiece& key, const base::StringPiece& value,
           const file::sstable::EntryCheck& check) {
        return CheckProblem(key, value, s, check);
      },
      workers);
  while (error->empty() && !Interrupted()) {
    const ParsedLines::Batch* batch = lines.Next();
    if (batch == nullptr) break;
    const size_t n = batch->size();
    if (n > 0 && !feed->Add(batch->key(0), batch->value(0), "", s, error)) {
      break;
    }
    for (size_t i = 1; i < n && error->empty(); ++i) {
      feed->AddChecked(batch->key(i), batch->value(i), error);
    }
    if (error->empty() && n > 1) feed->check.Accept(batch->key(n - 1));
    if (error->empty() && !batch->problem().empty()) {
      feed->Add("", "", batch->problem(), s, error);
    }
  }
  if (error->empty() && !Interrupted() && lines.read_errno() != 0) {
    *error = std::string("reading input: ") + strerror(lines.read_errno());
  }
  return error->empty();
}

// Reads every line of `in` into `builder` until the input ends, a line is
// refused or a signal arrives: in the calling thread, or with the lines
// parsed by the build's other threads. False with a reason (and the line
// number) in *error.
bool FeedLines(FILE* in, const BuildSettings& s, file::SSTableBuilder* builder,
               long long* entries, long long* bytes, std::string* error) {
  Feed feed(s.sorted, builder, entries, bytes);
  error->clear();
  const int threads = OptionOf(s).BuildThreads();
  if (threads > 1) {
    const bool ok = FeedParsed(in, s, threads - 1, &feed, error);
    feed.progress.Done();
    return ok;
  }
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  std::string key, value, reason;
  while (error->empty() && !Interrupted() &&
         (length = getline(&line, &capacity, in)) >= 0) {
    if (length > 0 && line[length - 1] == '\n') --length;
    reason.clear();
    ParseEntryLine(base::StringPiece(line, length), s.hex, &key, &value,
                   &reason);
    feed.Add(key, value, reason, s, error);
  }
  feed.progress.Done();
  if (error->empty() && !Interrupted() && ferror(in)) {
    *error = std::string("reading input: ") + strerror(errno);
  }
  free(line);
  return error->empty();
}

void PrintSummary(const BuildSettings& s, long long entries, long long bytes,
                  double seconds) {
  file::sstable::TableExaminer written;
  long long file_size = -1, blocks = -1;
  if (written.Open(s.out).ok()) {
    file_size = written.file_size();
    blocks = written.index().GetBlockSize();
  }
  printf(
      "built %s: %lld entries, %lld data blocks, %lld bytes of keys and "
      "values, file %lld bytes, codec %s, %.2f s (%.1f MB/s)\n",
      s.out.c_str(), entries, blocks, bytes, file_size,
      CodecName(s.spec.codec).c_str(), seconds,
      seconds > 0 ? bytes / 1e6 / seconds : 0.0);
}

// Reads the options of `build` (and the target's own) into *args and *s.
// False when the command ends here, with its exit status in *exit_code
// (help printed, or a bad option reported).
bool ParseBuildCommand(int argc, char** argv, int first,
                       const BuildTarget* target, Args* args, BuildSettings* s,
                       int* exit_code) {
  for (const char* name :
       {"codec", "block-size", "meta", "input", "memory-limit", "tmp-dir"}) {
    args->AddValueOption(name);
  }
  if (target) {
    for (const std::string& name : target->value_options) {
      args->AddValueOption(name);
    }
    for (const std::string& name : target->switches) args->AddSwitch(name);
  }
  args->AddSwitch("sorted");
  args->AddSwitch("hex");
  AddChecksumOption(args);
  std::string error;
  if (!args->Parse(argc, argv, first, &error)) {
    *exit_code = Fail(error);
  } else if (args->help()) {
    *exit_code = PrintHelp(
        target ? (std::string(target->usage) + kChecksumOptionUsage).c_str()
               : (std::string(kUsage) + kChecksumOptionUsage + kUsageNotes)
                     .c_str());
  } else if (!ParseSettings(*args, s, &error) ||
             !CheckOutputPath(s->out, &error) ||
             !SetTempTableDir(args->Get("tmp-dir", ""), &error)) {
    *exit_code = Fail(error);
  } else {
    return true;
  }
  return false;
}

// Feeds `in` to `builder` and writes the table (the target finishes its
// own); the command's exit status. An interrupt ends the process.
int FeedAndWrite(FILE* in, const BuildSettings& s, const BuildTarget* target,
                 std::unique_ptr<file::SSTableBuilder> builder) {
  CatchInterrupts();
  const double start = NowSeconds();
  long long entries = 0, bytes = 0;
  std::string error;
  bool ok = FeedLines(in, s, builder.get(), &entries, &bytes, &error);
  if (in != stdin) fclose(in);
  if (ok && !Interrupted() && entries == 0) {
    error = "the input holds no entries; no table written";
    ok = false;
  }
  if (ok && !Interrupted()) {
    for (const auto& item : s.meta)
      builder->AddMetaData(item.first, item.second);
    ok = builder->Flush();
    if (target && !Interrupted()) {
      const file::Status status = builder->status();
      builder.reset();
      return target->finish(status, entries, NowSeconds() - start);
    }
    if (!ok) error = builder->status().message();
  }
  builder.reset();
  if (Interrupted()) DieBySignal(s.out, Interrupted());
  if (!ok) {
    RemoveOwnTemporary(s.out);
    return Fail(error);
  }
  PrintSummary(s, entries, bytes, NowSeconds() - start);
  return kExitOk;
}

}  // namespace

int RunBuild(int argc, char** argv, int first) {
  return RunBuildInto(argc, argv, first, nullptr);
}

// Runs the command in a fixed order: options and path checks, then the input, then the builder. A
// bad option or an unreadable input is thus reported before any builder exists.
int RunBuildInto(int argc, char** argv, int first, const BuildTarget* target) {
  Args args;
  BuildSettings s;
  int exit_code = kExitOk;
  if (!ParseBuildCommand(argc, argv, first, target, &args, &s, &exit_code)) {
    return exit_code;
  }
  FILE* in = s.input == "-" ? stdin : fopen(s.input.c_str(), "r");
  if (in == nullptr) {
    return Fail("cannot open input " + s.input + ": " + strerror(errno));
  }
  std::string error;
  // A target's make sees the raw limit, with -1 for an absent one, whereas NewBuilder converts it.
  // Either way the unique_ptr takes ownership, and null means failure with the reason in error.
  std::unique_ptr<file::SSTableBuilder> builder(
      target ? target->make(args, OptionOf(s), s.memory_limit, &error)
             : NewBuilder(s, &error));
  if (!builder) {
    // FeedAndWrite normally closes the input, but it is not reached on this path.
    if (in != stdin) fclose(in);
    return Fail(error);
  }
  return FeedAndWrite(in, s, target, std::move(builder));
}

}  // namespace sstable_tool
