// Publication of shard sets under a name: versions, the one-rename
// switch, removal of old versions, rollback, publication of existing shard
// files, and the full check of a published set.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/logging.h"
#include "base/string_util.h"
#include "base/time.h"
#include "file/sstable/internal/shard_items.h"
#include "file/sstable/public/published_set.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/sstable/public/types.h"

namespace file {
namespace {

// Publishes shard sets as numbered versions beside a name and moves the name from one version to
// another. Publish renames staged shards to their final names, writes the version's manifest, and
// only then points the name at it; older versions are removed last. RollbackSet points the name
// back at an earlier manifest once VerifyPublishedSet has checked its files, and PublishShardFiles
// links existing files in as staged shards before handing over to ShardSetFinisher. The directory
// listing is the record of which versions exist, so it is read afresh whenever they are needed.
void SplitPath(const std::string& path, std::string* dir, std::string* base) {
  const size_t base_at = path.rfind('/') + 1;  // 0 without a slash
  *dir = path.substr(0, base_at);
  *base = path.substr(base_at);
}

// The version numbers of the manifests NAME.vNNNNN beside `name`,
// ascending.
std::vector<int64> VersionsOnDisk(const std::string& name) {
  std::string dir, base;
  SplitPath(name, &dir, &base);
  std::vector<int64> versions;
  DIR* listing = opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return versions;
  const std::string prefix = base + ".v";
  while (const struct dirent* entry = readdir(listing)) {
    const std::string found = entry->d_name;
    if (found.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = found.substr(prefix.size());
    if (digits.size() < 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const int64 v = strtoll(digits.c_str(), nullptr, 10);
    // Building the name again from the number leaves one spelling per version: set.v000012 parses
    // as 12, but 12 is written set.v00012, so the file is skipped. A number too large for int64
    // fails as well, because strtoll returns the maximum instead.
    if (VersionManifestPath(name, v) == dir + found) versions.push_back(v);
  }
  closedir(listing);
  std::sort(versions.begin(), versions.end());
  return versions;
}

// The version `name` names now; 0 when it names none.
int64 CurrentVersion(const std::string& name) {
  if (access(name.c_str(), F_OK) != 0) return 0;  // nothing published yet
  SetManifest manifest;
  // Real versions start at 1, since ReadSetManifest refuses anything less, so 0 is free to mean
  // none. A manifest that cannot be read counts as none too.
  return ReadSetManifest(name, &manifest).ok() ? manifest.version : 0;
}

// The shard files of version `version` of `name` on disk.
std::vector<std::string> VersionShardFiles(const std::string& name,
                                           int64 version) {
  const std::string manifest = VersionManifestPath(name, version);
  std::string dir, base;
  SplitPath(manifest, &dir, &base);
  std::vector<std::string> files;
  DIR* listing = opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return files;
  while (const struct dirent* entry = readdir(listing)) {
    const std::string found = entry->d_name;
    // The dash after the base keeps versions apart: without it, version 12345 would also match the
    // files of version 123456.
    if (found.compare(0, base.size() + 1, base + "-") == 0 &&
        found.find("-of-") != std::string::npos) {
      files.push_back(dir + found);
    }
  }
  closedir(listing);
  return files;
}

// Removes version `version` of `name` (its manifest first, so it is never
// listed half removed), appending the removed files to *removed.
void RemoveVersion(const std::string& name, int64 version,
                   std::vector<std::string>* removed) {
  const std::string manifest = VersionManifestPath(name, version);
  if (unlink(manifest.c_str()) == 0) removed->push_back(manifest);
  for (const std::string& file : VersionShardFiles(name, version)) {
    if (unlink(file.c_str()) == 0) removed->push_back(file);
  }
  LOG(INFO) << "removed version " << version << " of " << name;
}

// Removes the versions beyond the newest `keep`, never `current`.
void RemoveOldVersions(const std::string& name, int keep, int64 current,
                       std::vector<std::string>* removed) {
  std::vector<int64> versions = VersionsOnDisk(name);
  int kept = 0;
  for (auto v = versions.rbegin(); v != versions.rend(); ++v) {
    // Goes from newest to oldest. With versions 1 to 5, keep 2 and current 5, versions 5 and 4
    // stay and 3, 2 and 1 go; were 2 the current one, 5, 4 and 2 would stay.
    if (*v == current || kept < keep) {
      ++kept;
      continue;
    }
    RemoveVersion(name, *v, removed);
  }
}

// Switches `name` to the manifest `manifest` in one rename, through a
// second name of the manifest's file.
Status SwitchTo(const std::string& name, const std::string& manifest) {
  std::string dir, base;
  SplitPath(name, &dir, &base);
  const std::string link_name = dir + "." + base + ".switch";
  // link refuses a target that exists, so a second name left by an interrupted switch would make
  // the next one fail.
  unlink(link_name.c_str());
  if (link(manifest.c_str(), link_name.c_str()) != 0 ||
      rename(link_name.c_str(), name.c_str()) != 0) {
    // Saved first because the unlink below may overwrite errno before the message is built.
    const int err = errno;
    unlink(link_name.c_str());
    return Status::IOError(
        "cannot switch " + name + " to " + manifest + ": " + strerror(err),
        err);
  }
  return Status::OK();
}

// The manifest entry of the complete shard file `path` (to be known as
// `final_name`) of `shard`, its hash read from the file unless `hash` is
// given.
Status DescribeShard(const std::string& path, const std::string& final_name,
                     const ShardSetReport::Shard& shard, const uint64* hash,
                     SetManifest::Shard* out) {
  out->empty = false;
  std::string dir;
  // Only the base name is recorded. VerifyPublishedSet puts the manifest's own directory in front
  // of it, so the set can move together with its directory.
  SplitPath(final_name, &dir, &out->file);
  out->size = shard.bytes;
  out->entries = shard.entries;
  out->first_key = shard.first_key;
  out->last_key = shard.last_key;
  if (hash == nullptr) return HashFile(path, &out->xxh3);
  out->xxh3 = *hash;
  return Status::OK();
}

// The policy parameters that the shard file `path` carries.
void ReadParams(const std::string& path,
                std::map<std::string, std::string>* params) {
  for (const std::string& item : PolicyParameterItems()) {
    std::string value;
    if (SSTable::GetMetaData(path, item, &value)) (*params)[item] = value;
  }
}

}  // namespace

std::string VersionManifestPath(const std::string& name, int64 version) {
  return name + StringPrintf(".v%05lld", static_cast<long long>(version));
}

Status ShardSetFinisher::Publish(const Options& options,
                                 ShardSetReport* report) {
  struct stat st;
  // lstat sees a dangling symbolic link as existing, where stat would report nothing. The rename
  // in SwitchTo replaces a file standing at this path, so anything but a manifest stops the
  // publication before a shard is moved.
  if (lstat(path_.c_str(), &st) == 0 && !IsSetManifest(path_)) {
    return Status::InvalidArgument(
        path_ + " exists and is not the manifest of a published set");
  }
  const std::vector<int64> on_disk = VersionsOnDisk(path_);
  // Counts from the highest number in use, not from the current version: after a rollback from 5
  // to 2 the next version is 6, so the files of 3 to 5 are not overwritten. The name's own version
  // counts too, in case its numbered manifest is gone.
  const int64 version =
      std::max(on_disk.empty() ? 0 : on_disk.back(), CurrentVersion(path_)) + 1;
  SetManifest m;
  m.set_id = report->set_id;
  m.policy = report->policy;
  m.version = version;
  m.time_ms = base::GetTimeInMs();
  m.shards.resize(shards_);
  const std::string manifest = VersionManifestPath(path_, version);
  std::vector<std::string> moved;
  Status status;
  for (int i = 0; i < shards_ && status.ok(); ++i) {
    ShardSetReport::Shard& shard = report->shards[i];
    if (!shard.written) continue;
    const std::string staged = StagedPath(i);
    const std::string final_name =
        ShardingSSTableBuilder::GetShardingPath(manifest, i, shards_);
    if (m.params.empty()) ReadParams(staged, &m.params);
    const auto known = options.file_hashes.find(i);
    status = DescribeShard(
        staged, final_name, shard,
        known == options.file_hashes.end() ? nullptr : &known->second,
        &m.shards[i]);
    if (status.ok() && rename(staged.c_str(), final_name.c_str()) != 0) {
      status = Status::IOError("cannot rename " + staged + " onto " +
                                   final_name + ": " + strerror(errno),
                               errno);
    }
    if (status.ok()) {
      moved.push_back(final_name);
      shard.path = final_name;
    }
  }
  // The order matters: the manifest is written once the shards it lists have their final names,
  // and the name is switched once the manifest is complete. An earlier switch would show readers a
  // version whose files are not yet there.
  if (status.ok()) status = WriteSetManifest(m, manifest);
  if (status.ok()) status = SwitchTo(path_, manifest);
  if (!status.ok()) {
    // The version never became visible: nothing of it stays.
    unlink(manifest.c_str());
    for (const std::string& file : moved) unlink(file.c_str());
    return status;
  }
  report->version = version;
  report->manifest = manifest;
  // Runs only after the switch, so the previous version stays on disk until the new one is in
  // place. A keep_versions of 0 or less is raised to 1.
  RemoveOldVersions(path_, std::max(1, options.keep_versions), version,
                    &report->removed);
  return Status::OK();
}

Status ListSetVersions(const std::string& name,
                       std::vector<SetVersion>* versions) {
  versions->clear();
  const int64 current = CurrentVersion(name);
  for (int64 v : VersionsOnDisk(name)) {
    SetVersion version;
    version.version = v;
    version.current = v == current;
    version.manifest = VersionManifestPath(name, v);
    // A version whose manifest cannot be read is left out instead of failing the whole list, so
    // RollbackSet never picks it as a target.
    if (ReadSetManifest(version.manifest, &version.contents).ok()) {
      versions->push_back(version);
    }
  }
  if (versions->empty()) {
    return Status::NotFound("no set is published under " + name);
  }
  return Status::OK();
}

Status RollbackSet(const std::string& name, int64 version, int64* now) {
  // Nothing is staged through this finisher. It is held until return, so that whatever Begin
  // reserves for the name lasts over the listing, the check and the switch.
  std::unique_ptr<ShardSetFinisher> lock;
  Status status = ShardSetFinisher::Begin(name, 1, &lock);
  if (!status.ok()) return status;
  std::vector<SetVersion> versions;
  status = ListSetVersions(name, &versions);
  if (!status.ok()) return status;
  const int64 current = CurrentVersion(name);
  const SetVersion* target = nullptr;
  for (const SetVersion& v : versions) {
    // The list is ascending and the loop does not stop at a match, so version 0 ends at the newest
    // one below the current: of 1, 2, 4 and 5 with 4 current, that is 2. When the name has no
    // readable manifest, current is 0 and nothing is older.
    if (version != 0 ? v.version == version : v.version < current) {
      target = &v;
    }
  }
  if (target == nullptr) {
    return Status::NotFound(
        version != 0
            ? StringPrintf("version %lld of %s is not kept",
                           static_cast<long long>(version), name.c_str())
            : "no version of " + name + " is older than the current one");
  }
  // Checked before the switch, so a version with a missing or altered shard leaves `name` as it
  // was. A rollback deletes no version, so the newer ones can still be chosen by number.
  status = VerifyPublishedSet(name, target->version);
  if (!status.ok()) return status;
  status = SwitchTo(name, target->manifest);
  if (status.ok() && now != nullptr) *now = target->version;
  return status;
}

Status PublishShardFiles(const std::string& name,
                         const std::vector<std::string>& files,
                         int keep_versions, ShardSetReport* report) {
  if (files.empty()) return Status::InvalidArgument("no shard file named");
  std::vector<sstable::ShardFile> shards(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    Status status = sstable::ReadShardFile(files[i], &shards[i]);
    if (!status.ok()) return status;
    if (shards[i].set_id.empty()) {
      return Status::InvalidArgument(files[i] + " is no shard of a set");
    }
    if (shards[i].set_id != shards[0].set_id ||
        shards[i].policy != shards[0].policy ||
        shards[i].count != shards[0].count) {
      return Status::InvalidArgument(
          "mixed set: " + files[i] + " is shard " + shards[i].index + " of " +
          shards[i].count + " of set " + shards[i].set_id + ", " + files[0] +
          " of set " + shards[0].set_id);
    }
  }
  const int count = atoi(shards[0].count.c_str());
  Status status = ShardSetFinisher::CheckShardCount(count);
  if (!status.ok()) return status;
  // Maps a shard index to its position in `files`, which may come in any order: files of shards 2,
  // 0 and 1 give {1, 2, 0}. The -1 marks an index without a file, which exposes both repeats and
  // gaps.
  std::vector<int> file_of(count, -1);
  for (size_t i = 0; i < files.size(); ++i) {
    const int index = atoi(shards[i].index.c_str());
    if (index < 0 || index >= count || file_of[index] >= 0) {
      return Status::InvalidArgument(
          "shard " + shards[i].index +
          " is named twice or out of range: " + files[i]);
    }
    file_of[index] = static_cast<int>(i);
  }
  for (int i = 0; i < count; ++i) {
    if (file_of[i] < 0) {
      return Status::InvalidArgument(StringPrintf(
          "incomplete set: shard %d of %d has no file (an empty shard "
          "cannot be told from a lost one)",
          i, count));
    }
  }
  std::unique_ptr<ShardSetFinisher> finisher;
  status = ShardSetFinisher::Begin(name, count, &finisher);
  if (!status.ok()) return status;
  std::vector<int64> entries(count);
  for (int i = 0; i < count; ++i) {
    const std::string& file = files[file_of[i]];
    // A hard link gives the file a staged name without copying its data, and the caller's own name
    // for it remains when Publish renames or unlinks the other. Links cannot cross filesystems, so
    // a file from another one fails here.
    if (link(file.c_str(), finisher->StagedPath(i).c_str()) != 0) {
      return Status::IOError("cannot link " + file + " into the set " + name +
                                 ": " + strerror(errno),
                             errno);
    }
    entries[i] = shards[file_of[i]].entries;
  }
  ShardSetFinisher::Options options;
  options.publish = true;
  options.keep_versions = keep_versions;
  ShardSetReport own;
  return finisher->Finish(strtoll(shards[0].set_id.c_str(), nullptr, 10),
                          shards[0].policy, entries, options,
                          report != nullptr ? report : &own);
}

Status VerifyPublishedSet(const std::string& name, int64 version) {
  const std::string manifest_path =
      version == 0 ? name : VersionManifestPath(name, version);
  SetManifest m;
  Status status = ReadSetManifest(manifest_path, &m);
  if (!status.ok()) return status;
  std::string dir, base;
  SplitPath(manifest_path, &dir, &base);
  for (size_t i = 0; i < m.shards.size(); ++i) {
    const SetManifest::Shard& shard = m.shards[i];
    if (shard.empty) continue;
    const std::string path = dir + shard.file;
    struct stat st;
    // The size comes first because a stat costs far less than hashing. A failing stat is passed
    // over here, as ReadShardFile below reports what is wrong with the file.
    if (stat(path.c_str(), &st) == 0 && st.st_size != shard.size) {
      return Status::Corruption(
          path + StringPrintf(": %lld bytes, not the %lld the manifest lists "
                              "(truncated or replaced)",
                              static_cast<long long>(st.st_size),
                              static_cast<long long>(shard.size)));
    }
    sstable::ShardFile file;
    status = sstable::ReadShardFile(path, &file);
    if (status.IsNotFound()) {
      // NotFound becomes IOError because RollbackSet uses NotFound for a version that is not kept,
      // while here the version exists and has lost a shard.
      return Status::IOError(path + ": shard " + IntToString(i) +
                             " of version " + Int64ToString(m.version) +
                             " of " + name + " is missing");
    }
    if (!status.ok()) return status;
    // Tells a file of another set or another position from a damaged one, before the whole file is
    // read for its hash.
    if (file.set_id != Int64ToString(m.set_id) ||
        file.index != IntToString(static_cast<int>(i))) {
      return Status::Corruption(path + ": not shard " + IntToString(i) +
                                " of set " + Int64ToString(m.set_id) +
                                " (a foreign file)");
    }
    uint64 hash = 0;
    status = HashFile(path, &hash);
    if (!status.ok()) return status;
    if (hash != shard.xxh3) {
      return Status::Corruption(path +
                                ": its XXH3 hash differs from the manifest's");
    }
  }
  return Status::OK();
}

}  // namespace file
