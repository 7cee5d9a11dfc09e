// The manifest of a published shard set: written and read as a table.

#include "file/sstable/public/set_manifest.h"

#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/string_util.h"
#include "file/sstable/internal/front_end.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "util/sharding/key_range_sharding.h"

namespace file {

// Turns a shard set's description into a small table and back. WriteSetManifest flattens the
// struct into sorted key/value entries, adds them to a table, and stores a layout version and a
// checksum over the entries as metadata. ReadSetManifest walks the entries in the same order,
// rebuilding the struct and the checksum side by side, and accepts the result only when the
// checksum and the shard count agree. HashFile computes the content hash that a shard's entry
// records.
const char kManifestItem[] = "sstable.MANIFEST";

namespace {

const char kLayoutVersion[] = "1";
const char kChecksumItem[] = "sstable.MANIFEST_XXH3";
const char kParam[] = "param.";
const char kShard[] = "shard.";

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

bool Unhex(const std::string& text, std::string* bytes) {
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const long v = strtol(pair.c_str(), &end, 16);
    // strtol alone would let a pair such as " 7" or "+7" pass, since it skips leading space and
    // takes a sign; the two isxdigit tests refuse those.
    if (*end != '\0' || !isxdigit(pair[0]) || !isxdigit(pair[1])) return false;
    bytes->push_back(static_cast<char>(v));
  }
  return true;
}

bool ParseInt64(const std::string& text, int64* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow only through errno, which it leaves alone on success, so an old error
  // has to be cleared first.
  errno = 0;
  const long long v = strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0) return false;
  *out = v;
  return true;
}

// Folds one entry into the running checksum of the manifest's entries.
void HashEntry(XXH3_state_t* state, const std::string& key,
               const std::string& value) {
  // The length before each part marks where it ends. Without it, key "ab" with value "c" and key
  // "a" with value "bc" would feed the same bytes and give the same checksum.
  for (const std::string* part : {&key, &value}) {
    const uint32 n = static_cast<uint32>(part->size());
    const unsigned char length[4] = {static_cast<unsigned char>(n >> 24),
                                     static_cast<unsigned char>(n >> 16),
                                     static_cast<unsigned char>(n >> 8),
                                     static_cast<unsigned char>(n)};
    XXH3_64bits_update(state, length, sizeof(length));
    XXH3_64bits_update(state, part->data(), part->size());
  }
}

// Keys are arbitrary bytes and go in as hex, so a tab or '=' inside one cannot be taken for a
// separator. ParseShardValue has to know each field name written here and expects exactly this
// number of fields.
std::string ShardValue(const SetManifest::Shard& shard) {
  if (shard.empty) return "empty";
  return "file=" + shard.file + "\tsize=" + Int64ToString(shard.size) +
         "\tentries=" + Int64ToString(shard.entries) +
         StringPrintf("\txxh3=%016llx",
                      static_cast<unsigned long long>(shard.xxh3)) +
         "\tfirst=" + Hex(shard.first_key) + "\tlast=" + Hex(shard.last_key);
}

bool ParseShardValue(const std::string& value, SetManifest::Shard* shard) {
  *shard = SetManifest::Shard();
  if (value == "empty") return true;
  shard->empty = false;
  int fields = 0;
  size_t at = 0;
  // The bound is <= so that an empty tail is still looked at: a value that ends in a tab yields
  // one last field without '=' and is refused, as is an empty value.
  while (at <= value.size()) {
    size_t end = value.find('\t', at);
    if (end == std::string::npos) end = value.size();
    const std::string field = value.substr(at, end - at);
    const size_t eq = field.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = field.substr(0, eq), text = field.substr(eq + 1);
    bool ok = true;
    if (name == "file") {
      shard->file = text;
      // VerifyPublishedSet appends this name to the manifest's directory, so a name with a slash,
      // which would lead to another directory, is refused.
      ok = !text.empty() && text.find('/') == std::string::npos;
    } else if (name == "size") {
      ok = ParseInt64(text, &shard->size);
    } else if (name == "entries") {
      ok = ParseInt64(text, &shard->entries);
    } else if (name == "xxh3") {
      char* stop = nullptr;
      shard->xxh3 = strtoull(text.c_str(), &stop, 16);
      ok = text.size() == 16 && *stop == '\0';
    } else if (name == "first") {
      ok = Unhex(text, &shard->first_key);
    } else if (name == "last") {
      ok = Unhex(text, &shard->last_key);
    } else {
      ok = false;
    }
    if (!ok) return false;
    ++fields;
    at = end + 1;
  }
  return fields == 6;
}

// The manifest's entries in key order.
std::map<std::string, std::string> Entries(const SetManifest& m) {
  std::map<std::string, std::string> entries;
  for (const auto& param : m.params)
    entries[kParam + param.first] = param.second;
  entries["set.id"] = Int64ToString(m.set_id);
  entries["set.policy"] = m.policy;
  entries["set.shards"] = IntToString(static_cast<int>(m.shards.size()));
  entries["set.time"] = Int64ToString(m.time_ms);
  entries["set.version"] = Int64ToString(m.version);
  for (size_t i = 0; i < m.shards.size(); ++i) {
    // Zero padding makes byte order equal index order up to 99999: "shard.00002" sorts before
    // "shard.00010", while "shard.2" would sort after "shard.10". TakeEntry depends on that order.
    entries[StringPrintf("%s%05zu", kShard, i)] = ShardValue(m.shards[i]);
  }
  return entries;
}

// Takes one entry read back into *m; false when it cannot be read.
bool TakeEntry(const std::string& key, const std::string& value, SetManifest* m,
               int64* shards) {
  if (key.compare(0, strlen(kParam), kParam) == 0) {
    m->params[key.substr(strlen(kParam))] = value;
    return true;
  }
  if (key == "set.id") return ParseInt64(value, &m->set_id);
  if (key == "set.policy") return m->policy = value, !value.empty();
  if (key == "set.shards") return ParseInt64(value, shards) && *shards >= 1;
  if (key == "set.time") return ParseInt64(value, &m->time_ms);
  if (key == "set.version") return ParseInt64(value, &m->version);
  int64 index = -1;
  // The index must equal the number of shards taken so far, so a gap, a repeat or a swapped pair
  // fails at once: after shard.00000 only index 1 is accepted. Unknown keys end up here too and
  // are refused.
  if (key.compare(0, strlen(kShard), kShard) != 0 ||
      !ParseInt64(key.substr(strlen(kShard)), &index) ||
      index != static_cast<int64>(m->shards.size())) {
    return false;
  }
  m->shards.emplace_back();
  return ParseShardValue(value, &m->shards.back());
}

}  // namespace

int64 SetManifest::entries() const {
  int64 sum = 0;
  for (const Shard& s : shards) sum += s.entries;
  return sum;
}

int64 SetManifest::bytes() const {
  int64 sum = 0;
  for (const Shard& s : shards) sum += s.size;
  return sum;
}

const std::vector<std::string>& PolicyParameterItems() {
  static const std::vector<std::string>* const kItems =
      new std::vector<std::string>{util::KeyRangeSharding::kSplitPointsKey};
  return *kItems;
}

Status WriteSetManifest(const SetManifest& manifest, const std::string& path) {
  SSTableBuildOption option;
  option.SetPath(path);
  option.SetWriteBlockChecksums(true);
  SingleSSTableBuilder builder(option);
  std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state(
      XXH3_createState(), XXH3_freeState);
  XXH3_64bits_reset(state.get());
  // The table and the checksum get the entries in the map's key order. ReadSetManifest hashes them
  // in the table's order, so the two orders must be the same for the digests to match.
  for (const auto& entry : Entries(manifest)) {
    builder.Add(entry.first, entry.second);
    HashEntry(state.get(), entry.first, entry.second);
  }
  builder.AddLibraryMetaData(kManifestItem, kLayoutVersion);
  builder.AddLibraryMetaData(
      kChecksumItem,
      StringPrintf("%016llx", static_cast<unsigned long long>(
                                  XXH3_64bits_digest(state.get()))));
  if (builder.Flush()) return Status::OK();
  return builder.status().ok()
             ? Status::IOError("cannot write the manifest " + path)
             : builder.status();
}

bool IsSetManifest(const std::string& path) {
  // Never blocks on a FIFO or reads a device.
  if (!sstable::CheckTableFile(path).ok()) return false;
  std::string value;
  return SSTable::GetMetaData(path, kManifestItem, &value);
}

Status ReadSetManifest(const std::string& path, SetManifest* manifest) {
  std::unique_ptr<SSTable> table;
  Status status = SSTable::Open(path, SSTable::ON_DISK, &table);
  if (!status.ok()) return status;
  return ReadSetManifest(*table, manifest);
}

Status ReadSetManifest(const SSTable& opened, SetManifest* manifest) {
  const SSTable* table = &opened;
  const std::string path = table->GetPath();
  // Until this test passes, *manifest keeps its old contents. A later failure leaves it partly
  // filled, so callers must look at the status first.
  if (table->GetMetaData(kManifestItem) != kLayoutVersion) {
    return Status::Corruption(path + ": not a manifest of a shard set");
  }
  *manifest = SetManifest();
  std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state(
      XXH3_createState(), XXH3_freeState);
  XXH3_64bits_reset(state.get());
  int64 shards = 0;
  std::unique_ptr<SSTable::Iterator> it(table->NewIterator());
  for (; !it->done(); it->Next()) {
    const std::string key = it->key(), value = it->value();
    HashEntry(state.get(), key, value);
    if (!TakeEntry(key, value, manifest, &shards)) {
      return Status::Corruption(path + ": manifest entry " + key +
                                " cannot be read");
    }
  }
  // A read error can also end the loop, so the iterator's status is asked before the checksum,
  // which would otherwise be blamed for it.
  if (!it->status().ok()) return it->status();
  if (table->GetMetaData(kChecksumItem) !=
      StringPrintf("%016llx", static_cast<unsigned long long>(
                                  XXH3_64bits_digest(state.get())))) {
    return Status::Corruption(path +
                              ": the manifest's checksum does not match");
  }
  // set.shards states how many shard entries must have followed. Versions start at 1, which lets
  // CurrentVersion use 0 for none.
  if (shards != static_cast<int64>(manifest->shards.size()) ||
      manifest->version < 1) {
    return Status::Corruption(path + ": the manifest is incomplete");
  }
  return Status::OK();
}

Status HashFile(const std::string& path, uint64* hash) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return Status::IOError("cannot read " + path + ": " + strerror(errno),
                           errno);
  }
  std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state(
      XXH3_createState(), XXH3_freeState);
  XXH3_64bits_reset(state.get());
  std::unique_ptr<char[]> buffer(new char[1 << 20]);
  size_t n;
  while ((n = fread(buffer.get(), 1, 1 << 20, f)) > 0) {
    XXH3_64bits_update(state.get(), buffer.get(), n);
  }
  // fread returns 0 at the end of the file and on an error alike. ferror tells them apart and has
  // to be asked before fclose ends the stream; *hash is set only after a full read.
  const bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) return Status::IOError("cannot read " + path);
  *hash = XXH3_64bits_digest(state.get());
  return Status::OK();
}

}  // namespace file
