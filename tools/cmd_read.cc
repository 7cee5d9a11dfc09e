// `sstable get` and `sstable scan`.

#include <memory>
#include <string>

#include "tools/args.h"
#include "tools/commands.h"
#include "tools/table_list.h"
#include "tools/text_format.h"

namespace sstable_tool {

namespace {

const char kGetUsage[] =
    "usage: sstable get FILE KEY... [--hex] [--raw]\n"
    "\n"
    "Prints the value of each KEY (the first one in file order when a key\n"
    "occurs more than once), one per line, escaped like `scan` output.\n"
    "KEY uses C-style escapes (\\t \\n \\\\ \\xHH), or hexadecimal with "
    "--hex.\n"
    "FILE may be a comma-separated list of paths and file patterns (t-*):\n"
    "several tables are read as one merged view.\n"
    "Exit status 2 when any key is not found (reported on standard error),\n"
    "1 when a key's block cannot be read.\n"
    "\n"
    "options:\n"
    "  --hex   keys and printed values are hexadecimal\n"
    "  --raw   prints the value bytes unchanged, without a newline (one KEY)\n";

const char kScanUsage[] =
    "usage: sstable scan FILE [options]\n"
    "\n"
    "Prints entries as \"KEY<TAB>VALUE\" lines in key order (C-style escapes,\n"
    "or hexadecimal with --hex); `sstable build` reads this format back.\n"
    "FILE may be a comma-separated list of paths and file patterns (t-*):\n"
    "several tables are merged in key order. Exit status 1, after what was\n"
    "read, when the walk stops at a block that cannot be read.\n"
    "\n"
    "options:\n"
    "  --from KEY    starts at the first key not less than KEY (inclusive)\n"
    "  --to KEY      stops before the first key not less than KEY (exclusive)\n"
    "  --prefix P    only keys that start with P\n"
    "  --limit N     prints at most N entries\n"
    "  --reverse     descending key order (starts from the end of the table)\n"
    "  --keys-only   prints keys only\n"
    "  --hex         keys, values and the KEY/P arguments are hexadecimal\n";

// The range a scan prints: [from, to) intersected with the prefix.
struct ScanRange {
  std::string from;
  std::string to;
  bool has_to = false;
  std::string prefix;
  long long limit = -1;

  bool BelowStart(const base::StringPiece& key) const {
    return key.compare(from) < 0 || key.compare(prefix) < 0;
  }
  // True once `key` lies past the end of the range in ascending order.
  bool PastEnd(const base::StringPiece& key) const {
    if (has_to && key.compare(to) >= 0) return true;
    return !key.starts_with(prefix) && key.compare(prefix) > 0;
  }
};

bool DecodeArg(const std::string& text, bool hex, const char* what,
               std::string* out, std::string* error) {
  std::string reason;
  if (DecodeField(text, hex, out, &reason)) return true;
  *error = std::string(what) + " '" + text + "': " + reason;
  return false;
}

// Output with one large buffer, flushed when it fills.
class LineWriter {
 public:
  ~LineWriter() { Flush(); }
  std::string* buffer() { return &buffer_; }
  void EndLine() {
    buffer_.push_back('\n');
    if (buffer_.size() >= (1 << 16)) Flush();
  }
  void Flush() {
    fwrite(buffer_.data(), 1, buffer_.size(), stdout);
    buffer_.clear();
  }

 private:
  std::string buffer_;
};

void WriteEntry(const file::SSTable::Iterator& it, bool hex, bool keys_only,
                LineWriter* out) {
  AppendField(it.key_piece(), hex, out->buffer());
  if (!keys_only) {
    out->buffer()->push_back('\t');
    AppendField(it.value_piece(), hex, out->buffer());
  }
  out->EndLine();
}

// Both scans return the walk's status: not OK when it stopped at a block
// that could not be read.
file::Status ScanForward(const file::SSTable& table, const ScanRange& range,
                         bool hex, bool keys_only, LineWriter* out) {
  const std::string& start =
      range.from < range.prefix ? range.prefix : range.from;
  std::unique_ptr<file::SSTable::Iterator> it(table.Seek(start));
  for (long long n = 0; !it->done() && n != range.limit; it->Next(), ++n) {
    if (range.PastEnd(it->key_piece())) break;
    WriteEntry(*it, hex, keys_only, out);
  }
  return it->status();
}

file::Status ScanReverse(const file::SSTable& table, const ScanRange& range,
                         bool hex, bool keys_only, LineWriter* out) {
  std::unique_ptr<file::SSTable::Iterator> it(table.NewReverseIterator());
  while (!it->done() && range.PastEnd(it->key_piece())) it->Next();
  for (long long n = 0; !it->done() && n != range.limit; it->Next(), ++n) {
    if (range.BelowStart(it->key_piece())) break;
    WriteEntry(*it, hex, keys_only, out);
  }
  return it->status();
}

}  // namespace

int RunGet(int argc, char** argv, int first) {
  Args args;
  args.AddSwitch("hex");
  args.AddSwitch("raw");
  std::string error;
  if (!args.Parse(argc, argv, first, &error)) return Fail(error);
  if (args.help()) return PrintHelp(kGetUsage);
  const std::vector<std::string>& pos = args.positional();
  const bool hex = args.Has("hex"), raw = args.Has("raw");
  if (pos.size() < 2) return Fail("get wants FILE and at least one KEY");
  if (raw && pos.size() != 2) return Fail("--raw takes exactly one KEY");
  std::vector<std::string> keys(pos.size() - 1);
  for (size_t i = 1; i < pos.size(); ++i) {
    if (!DecodeArg(pos[i], hex, "key", &keys[i - 1], &error)) {
      return Fail(error);
    }
  }
  std::unique_ptr<file::SSTable> table(OpenTables(pos[0], &error));
  if (!table) return Fail(error);
  int status = kExitOk;
  std::string value, line;
  for (size_t i = 0; i < keys.size(); ++i) {
    const file::Status found = table->Get(keys[i], &value);
    if (found.IsNotFound()) {
      fflush(stdout);
      fprintf(stderr, "sstable: key not found: %s\n", pos[i + 1].c_str());
      if (status == kExitOk) status = kExitNotFound;
    } else if (!found.ok()) {
      fflush(stdout);
      fprintf(stderr, "sstable: key %s cannot be read: %s\n",
              pos[i + 1].c_str(), found.message().c_str());
      status = kExitFailure;
    } else if (raw) {
      fwrite(value.data(), 1, value.size(), stdout);
    } else {
      line.clear();
      AppendField(value, hex, &line);
      line.push_back('\n');
      fwrite(line.data(), 1, line.size(), stdout);
    }
  }
  return status;
}

int RunScan(int argc, char** argv, int first) {
  Args args;
  for (const char* name : {"from", "to", "prefix", "limit"}) {
    args.AddValueOption(name);
  }
  for (const char* name : {"reverse", "keys-only", "hex"}) args.AddSwitch(name);
  std::string error;
  if (!args.Parse(argc, argv, first, &error)) return Fail(error);
  if (args.help()) return PrintHelp(kScanUsage);
  if (args.positional().size() != 1) return Fail("scan wants exactly one FILE");
  const bool hex = args.Has("hex");
  ScanRange range;
  range.has_to = args.Has("to");
  if (!DecodeArg(args.Get("from", ""), hex, "--from", &range.from, &error) ||
      !DecodeArg(args.Get("to", ""), hex, "--to", &range.to, &error) ||
      !DecodeArg(args.Get("prefix", ""), hex, "--prefix", &range.prefix,
                 &error) ||
      !args.GetInt64("limit", -1, &range.limit, &error)) {
    return Fail(error);
  }
  std::unique_ptr<file::SSTable> table(
      OpenTables(args.positional()[0], &error));
  if (!table) return Fail(error);
  LineWriter out;
  const file::Status walked =
      args.Has("reverse")
          ? ScanReverse(*table, range, hex, args.Has("keys-only"), &out)
          : ScanForward(*table, range, hex, args.Has("keys-only"), &out);
  out.Flush();
  if (!walked.ok()) return Fail("scan stopped: " + walked.message());
  return kExitOk;
}

}  // namespace sstable_tool
