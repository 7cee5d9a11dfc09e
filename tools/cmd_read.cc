// `sstable get` and `sstable scan`.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "file/sstable/public/merged_sstable.h"
#include "tools/args.h"
#include "tools/commands.h"
#include "tools/table_list.h"
#include "tools/text_format.h"

namespace sstable_tool {

namespace {

// Prints entries from one table or from a merged view of several, either by key or as a range in
// ascending or descending order. For `get`, a Getter handles one key at a time and remembers the
// exit status, with the keys coming from the arguments or from LookupLines. For `scan`, a
// ScanRange holds the bounds, ScanForward or ScanReverse walks an iterator between them, and a
// LineWriter gathers the output. Both commands decode their key arguments before opening a table,
// so a malformed one fails early.
const char kGetUsage[] =
    "usage: sstable get FILE KEY... [--hex] [--raw]\n"
    "       sstable get FILE - [--hex]\n"
    "\n"
    "Prints the value of each KEY (the first one in file order when a key\n"
    "occurs more than once), one per line, escaped like `scan` output.\n"
    "KEY uses C-style escapes (\\t \\n \\\\ \\xHH), or hexadecimal with "
    "--hex.\n"
    "FILE may be a comma-separated list of paths and file patterns (t-*):\n"
    "several tables are read as one merged view.\n"
    "With - as the only KEY, the keys are read from standard input, one per\n"
    "line in the same form (for keys of any length; write a key \"-\" as\n"
    "\\x2d). Exit status 2 when any key is not found (reported on standard\n"
    "error, long keys shortened); 1 when a block cannot be read or does not\n"
    "match its checksum.\n"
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
    "several tables are merged in key order.\n"
    "Exit status 1 when a block cannot be read or does not match its\n"
    "checksum (the entries before it are printed).\n"
    "\n"
    "options:\n"
    "  --from KEY    starts at the first key not less than KEY (inclusive)\n"
    "  --to KEY      stops before the first key not less than KEY (exclusive)\n"
    "  --prefix P    only keys that start with P\n"
    "  --limit N     prints at most N entries\n"
    "  --reverse     descending key order (seeks to the end of the range)\n"
    "  --keys-only   prints keys only\n"
    "  --hex         keys, values and the KEY/P arguments are hexadecimal\n";

// The range a scan prints: [from, to) intersected with the prefix.
struct ScanRange {
  std::string from;
  std::string to;
  // Kept apart from `to` because an empty upper bound is not the same as none: no key is less than
  // the empty string, so such a range holds nothing.
  bool has_to = false;
  std::string prefix;
  // Any negative value means no limit, because the scans count up from 0 and never meet it. A
  // limit of 0 prints nothing.
  long long limit = -1;

  // A key that starts with the prefix is never less than it, so comparing with both strings is
  // enough to find the lower end.
  bool BelowStart(const base::StringPiece& key) const {
    return key.compare(from) < 0 || key.compare(prefix) < 0;
  }
  // True once `key` lies past the end of the range in ascending order.
  bool PastEnd(const base::StringPiece& key) const {
    if (has_to && key.compare(to) >= 0) return true;
    // A key that is greater than the prefix without starting with it sorts after all keys that do.
    // With prefix "user:1", "user:2" is past the end while "user:0" is merely before the start. An
    // empty prefix never ends the range.
    return !key.starts_with(prefix) && key.compare(prefix) > 0;
  }
  // The key every key of the range is less than (--to, or the first key
  // past those that start with the prefix, whichever is less); false when
  // the range runs to the end of the table.
  bool Limit(std::string* limit) const {
    std::string past_prefix = prefix;
    // Builds the smallest string greater than all keys with the prefix: trailing 0xff bytes are
    // dropped, then the last byte is raised by one. "ab" gives "ac" and "a\xff" gives "b". A
    // prefix made only of 0xff bytes becomes empty, which means it sets no upper bound.
    while (!past_prefix.empty() && past_prefix.back() == '\xff') {
      past_prefix.pop_back();
    }
    // The byte raised here is never 0xff, so it cannot wrap round to zero.
    if (!past_prefix.empty()) ++past_prefix.back();
    if (past_prefix.empty() && !has_to) return false;
    *limit = !has_to               ? past_prefix
             : past_prefix.empty() ? to
                                   : std::min(to, past_prefix);
    return true;
  }
};

bool DecodeArg(const std::string& text, bool hex, const char* what,
               std::string* out, std::string* error) {
  std::string reason;
  if (DecodeField(text, hex, out, &reason)) return true;
  *error = std::string(what) + " '" + Shortened(text) + "': " + reason;
  return false;
}

// Output with one large buffer, written when it fills. ok() turns false
// once standard output fails, so that the caller stops early.
class LineWriter {
 public:
  // Writes what is still buffered if the owner leaves without calling Flush. RunScan flushes by
  // itself so that entries come out before any error message.
  ~LineWriter() { Flush(); }
  std::string* buffer() { return &buffer_; }
  bool ok() const { return ok_; }
  void EndLine() {
    buffer_.push_back('\n');
    // The size is tested only at the end of a line, so the buffer can grow past 64 KiB by the
    // length of one entry.
    if (buffer_.size() >= (1 << 16)) Flush();
  }
  void Flush() {
    // Once false, ok_ stays false even if a later write succeeds, so a gap in the output cannot go
    // unnoticed.
    ok_ = WriteOut(buffer_.data(), buffer_.size()) && ok_;
    buffer_.clear();
  }

 private:
  std::string buffer_;
  bool ok_ = true;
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

// The scan's result: OK, or the iterator's failure (a block that cannot be
// read or does not match its checksum).
file::Status ScanForward(const file::SSTable& table, const ScanRange& range,
                         bool hex, bool keys_only, LineWriter* out) {
  const std::string& start =
      range.from < range.prefix ? range.prefix : range.from;
  // Over a key-range set, the walk opens only the shards the range meets.
  std::string limit;
  const bool bounded = range.Limit(&limit);
  std::unique_ptr<file::SSTable::Iterator> it(
      file::MergedSSTable::NewRangeWalk(table, start, limit, bounded, false));
  for (long long n = 0; !it->done() && n != range.limit && out->ok();
       it->Next(), ++n) {
    if (range.PastEnd(it->key_piece())) break;
    WriteEntry(*it, hex, keys_only, out);
  }
  return it->status();
}

file::Status ScanReverse(const file::SSTable& table, const ScanRange& range,
                         bool hex, bool keys_only, LineWriter* out) {
  // Seeks to the end of the range rather than walking down to it.
  std::string limit;
  const bool bounded = range.Limit(&limit);
  const std::string& start =
      range.from < range.prefix ? range.prefix : range.from;
  std::unique_ptr<file::SSTable::Iterator> it(
      file::MergedSSTable::NewRangeWalk(table, start, limit, bounded, true));
  while (!it->done() && range.PastEnd(it->key_piece())) it->Next();
  for (long long n = 0; !it->done() && n != range.limit && out->ok();
       it->Next(), ++n) {
    if (range.BelowStart(it->key_piece())) break;
    WriteEntry(*it, hex, keys_only, out);
  }
  return it->status();
}

// Looks keys up in one table and prints what `get` prints.
class Getter {
 public:
  Getter(const file::SSTable& table, bool hex, bool raw)
      : table_(table), hex_(hex), raw_(raw) {}

  // Prints the value of `key` or reports `shown` (the key as the user wrote
  // it) as not found. False once standard output has failed.
  bool Lookup(const std::string& key, const std::string& shown) {
    const file::Status status = table_.Get(key, &value_);
    if (status.IsNotFound()) {
      fflush(stdout);
      fprintf(stderr, "sstable: key not found: %s\n", Shortened(shown).c_str());
      if (status_ == kExitOk) status_ = kExitNotFound;
      return true;
    }
    if (!status.ok()) {  // a block that cannot be read, or a bad checksum
      fflush(stdout);
      Fail("cannot read the value of " + Shortened(shown) + ": " +
           status.message());
      status_ = kExitFailure;
      return false;
    }
    if (raw_) return WriteOut(value_.data(), value_.size());
    line_.clear();
    AppendField(value_, hex_, &line_);
    line_.push_back('\n');
    return WriteOut(line_.data(), line_.size());
  }
  int status() const { return status_; }

 private:
  // Only a reference is held, so the table must outlive the Getter. RunGet declares the table
  // first, which makes it the last of the two to be destroyed.
  const file::SSTable& table_;
  const bool hex_, raw_;
  std::string value_, line_;
  int status_ = kExitOk;
};

// Looks up every key line of `in`. kExitFailure with *error for a line that
// does not decode or a failed read.
int LookupLines(FILE* in, bool hex, Getter* getter, std::string* error) {
  // getline allocates this buffer and enlarges it as needed, and the one free() at the end
  // releases it. The loop must therefore be left with break and not with return.
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  std::string key, reason;
  int status = kExitOk;
  for (long long n = 1; (length = getline(&line, &capacity, in)) >= 0; ++n) {
    // The last line may lack a newline and is then used whole. A blank line becomes an empty key,
    // which is looked up like any other.
    if (length > 0 && line[length - 1] == '\n') --length;
    const std::string text(line, length);
    if (!DecodeField(text, hex, &key, &reason)) {
      *error = "line " + std::to_string(n) + ": key '" + Shortened(text) +
               "': " + reason;
      status = kExitFailure;
      break;
    }
    // Leaves `status` as it is: the Getter has its own status, which RunGet returns. This function
    // reports only bad lines and failed reads.
    if (!getter->Lookup(key, text)) break;
  }
  // getline returns a negative value both at the end of the input and on an error, and ferror
  // tells the two apart.
  if (status == kExitOk && ferror(in)) {
    *error = std::string("reading keys: ") + strerror(errno);
    status = kExitFailure;
  }
  free(line);
  return status;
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
  const bool from_stdin = pos.size() == 2 && pos[1] == "-";
  if (raw && (pos.size() != 2 || from_stdin)) {
    return Fail("--raw takes exactly one KEY");
  }
  // With "-" the vector stays empty, so the decoding loop here and the lookup loop further down do
  // nothing.
  std::vector<std::string> keys(from_stdin ? 0 : pos.size() - 1);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!DecodeArg(pos[i + 1], hex, "key", &keys[i], &error)) {
      return Fail(error);
    }
  }
  std::unique_ptr<file::SSTable> table(OpenTables(pos[0], &error));
  if (!table) return Fail(error);
  Getter getter(*table, hex, raw);
  if (from_stdin) {
    if (LookupLines(stdin, hex, &getter, &error) != kExitOk) {
      fflush(stdout);
      return Fail(error);
    }
  }
  // keys[i] was decoded from pos[i + 1], since pos[0] is FILE. The original text is passed along
  // so that messages show the key as it was typed.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!getter.Lookup(keys[i], pos[i + 1])) break;
  }
  return getter.status();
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
  const file::Status status =
      args.Has("reverse")
          ? ScanReverse(*table, range, hex, args.Has("keys-only"), &out)
          : ScanForward(*table, range, hex, args.Has("keys-only"), &out);
  out.Flush();
  if (status.ok()) return kExitOk;
  fflush(stdout);
  return Fail("scan stopped: " + status.message());
}

}  // namespace sstable_tool
