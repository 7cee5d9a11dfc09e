// Finishing shard sets through the extended C interface (sstable_c_ext.h):
// the reports of finished sets and the finisher of sets whose shards are
// written elsewhere. The library's ShardSetFinisher decides; these
// functions convert arguments and hand its report out.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "file/sstable/internal/build_options.h"
#include "file/sstable/internal/sstable_extern_internal.h"
#include "file/sstable/public/published_set.h"
#include "file/sstable/public/shard_set.h"

using file::sstable::cext::Fail;

// Finishes shard sets whose files were written elsewhere, and publishes, lists, rolls back and
// verifies set versions. A finisher handle is created, may be asked for its staging path, and is
// then used up by one finish or publish call, both of which run through FinishSet. That call fills
// the report owned by the handle, which the report accessors read, so the path pointers they
// return die with the handle. Calls that take errptr put the reason there and return null, false
// or -1; the accessors have no error text and answer a null report with 0, -1 or null.
struct sst_set_finisher_t {
  std::unique_ptr<file::ShardSetFinisher> finisher;
  std::unique_ptr<sst_set_report_t> report;  // once finished
};

namespace {

const char* const kDefaultPolicy = file::sstable::kDefaultShardingPolicy;

// Item `i` of `paths` as a C string, or null.
const char* PathAt(const std::vector<std::string>& paths, size_t i) {
  // The index is checked here so that the accessors can pass a caller's value straight on: with 2
  // paths, index 2 gives null. The pointer belongs to the string in `paths` and must not be freed.
  return i < paths.size() ? paths[i].c_str() : nullptr;
}

}  // namespace

extern "C" {

int sst_set_report_shards(const sst_set_report_t* report) {
  return report == nullptr ? 0 : static_cast<int>(report->report.shards.size());
}

// Returns 1 for a shard marked as written, 0 for one that is not, and -1 for a null report or an
// index out of range. On -1 the outputs are left untouched, so test the result before reading
// them.
int sst_set_report_shard(const sst_set_report_t* report, int shard,
                         int64_t* entries, int64_t* bytes) {
  if (report == nullptr || shard < 0 ||
      static_cast<size_t>(shard) >= report->report.shards.size()) {
    return -1;
  }
  const file::ShardSetReport::Shard& s = report->report.shards[shard];
  if (entries != nullptr) *entries = s.entries;
  if (bytes != nullptr) *bytes = s.bytes;
  return s.written ? 1 : 0;
}

// Gives the path the report holds without looking at the written flag; ask sst_set_report_shard
// before expecting a file there.
const char* sst_set_report_shard_path(const sst_set_report_t* report,
                                      int shard) {
  if (report == nullptr || shard < 0 ||
      static_cast<size_t>(shard) >= report->report.shards.size()) {
    return nullptr;
  }
  return report->report.shards[shard].path.c_str();
}

size_t sst_set_report_removed_count(const sst_set_report_t* report) {
  return report == nullptr ? 0 : report->report.removed.size();
}

// Null covers both a missing report and an index past the end, so the list can also be walked
// until null appears.
const char* sst_set_report_removed(const sst_set_report_t* report, size_t i) {
  return report == nullptr ? nullptr : PathAt(report->report.removed, i);
}

size_t sst_set_report_kept_count(const sst_set_report_t* report) {
  return report == nullptr ? 0 : report->report.kept.size();
}

const char* sst_set_report_kept(const sst_set_report_t* report, size_t i) {
  return report == nullptr ? nullptr : PathAt(report->report.kept, i);
}

// The caller owns the returned handle and releases it with sst_set_finisher_destroy. Begin runs
// only when the shard count has passed its check.
sst_set_finisher_t* sst_set_finisher_create(const char* path, int shards,
                                            const char* staging_path,
                                            char** errptr) {
  if (path == nullptr || *path == '\0') {
    Fail(errptr, "empty output path");
    return nullptr;
  }
  file::Status status = file::ShardSetFinisher::CheckShardCount(shards);
  // Held by a unique_ptr until release, so the failure return below frees the half-made handle.
  std::unique_ptr<sst_set_finisher_t> made(new sst_set_finisher_t);
  if (status.ok()) {
    status = file::ShardSetFinisher::Begin(
        path, shards, &made->finisher,
        staging_path == nullptr ? std::string() : staging_path);
  }
  if (!status.ok()) {
    Fail(errptr, status);
    return nullptr;
  }
  return made.release();
}

// Returns the full length without the NUL, whatever fitted into `out`. A call with capacity 0
// learns the length; a second one with a buffer one byte longer gets the whole path.
size_t sst_set_finisher_staging_path(const sst_set_finisher_t* finisher,
                                     char* out, size_t capacity) {
  if (finisher == nullptr) return 0;
  const std::string& path = finisher->finisher->StagingBase();
  if (capacity > 0 && out != nullptr) {
    // One byte is kept for the NUL: a 10-byte path with capacity 8 copies 7 bytes and ends at
    // out[7], yet 10 is returned, which tells the caller that the text was cut. The test for
    // capacity 0 keeps the subtraction from wrapping.
    const size_t n = std::min(path.size(), capacity - 1);
    memcpy(out, path.data(), n);
    out[n] = '\0';
  }
  return path.size();
}

namespace {

// When given, `entries` must hold one count for each shard of the finisher; its length cannot be
// checked here.
bool FinishSet(sst_set_finisher_t* finisher, int64_t set_id, const char* policy,
               const int64_t* entries,
               const file::ShardSetFinisher::Options& options, char** errptr) {
  if (finisher == nullptr) return Fail(errptr, "null finisher handle");
  // An existing report marks the handle as used. It is made before Finish runs, so a failed
  // attempt uses up the handle as well and another try needs a new one.
  if (finisher->report != nullptr) {
    return Fail(errptr, "the set was already finished");
  }
  const int shards = finisher->finisher->shards();
  // Without counts from the caller each shard gets -1: for 3 shards Finish receives -1, -1, -1.
  std::vector<int64> counts(shards, -1);
  if (entries != nullptr) counts.assign(entries, entries + shards);
  // Finish writes straight into this object, so the handle has a report after a failure too,
  // holding whatever was filled in by then.
  finisher->report.reset(new sst_set_report_t);
  const file::Status status = finisher->finisher->Finish(
      set_id, policy == nullptr || *policy == '\0' ? kDefaultPolicy : policy,
      counts, options, &finisher->report->report);
  return status.ok() || Fail(errptr, status);
}

}  // namespace

bool sst_set_finisher_finish(sst_set_finisher_t* finisher, int64_t set_id,
                             const char* policy, const int64_t* entries,
                             char** errptr) {
  return FinishSet(finisher, set_id, policy, entries,
                   file::ShardSetFinisher::Options(), errptr);
}

bool sst_set_finisher_publish(sst_set_finisher_t* finisher, int64_t set_id,
                              const char* policy, const int64_t* entries,
                              int keep_versions, char** errptr) {
  // Tested before the handle is touched, so a refused keep_versions does not use up the finisher
  // and the call can be repeated.
  if (keep_versions < 1)
    return Fail(errptr, "keep_versions must be at least 1");
  file::ShardSetFinisher::Options options;
  options.publish = true;
  options.keep_versions = keep_versions;
  return FinishSet(finisher, set_id, policy, entries, options, errptr);
}

int64_t sst_set_report_version(const sst_set_report_t* report) {
  return report == nullptr ? 0 : report->report.version;
}

// Needs no finisher handle: the report is local and only its version survives, as the result.
// Failures return -1.
int64_t sst_publish_files(const char* name, const char* const* files,
                          size_t count, int keep_versions, char** errptr) {
  if (name == nullptr || *name == '\0') {
    Fail(errptr, "empty set name");
    return -1;
  }
  // A null list is accepted when count is 0; PublishShardFiles then decides about the empty list.
  if (keep_versions < 1 || (count > 0 && files == nullptr)) {
    Fail(errptr, keep_versions < 1 ? "keep_versions must be at least 1"
                                   : "null file list");
    return -1;
  }
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i) {
    // A null entry becomes an empty path instead of being skipped, so the list keeps its length
    // and order.
    paths.push_back(files[i] == nullptr ? "" : files[i]);
  }
  file::ShardSetReport report;
  const file::Status status =
      file::PublishShardFiles(name, paths, keep_versions, &report);
  if (!status.ok()) {
    Fail(errptr, status);
    return -1;
  }
  return report.version;
}

// The array comes from malloc, so it must not be released with delete. `count` must not be null;
// it is cleared before anything can fail and set once the array is filled, so a null result goes
// with 0.
sst_version_info_t* sst_set_versions(const char* name, size_t* count,
                                     char** errptr) {
  *count = 0;
  std::vector<file::SetVersion> versions;
  const file::Status status =
      file::ListSetVersions(name == nullptr ? "" : name, &versions);
  if (!status.ok()) {
    Fail(errptr, status);
    return nullptr;
  }
  sst_version_info_t* out = static_cast<sst_version_info_t*>(
      malloc(sizeof(sst_version_info_t) * versions.size()));
  CHECK(out != nullptr) << "out of memory";
  for (size_t i = 0; i < versions.size(); ++i) {
    const file::SetManifest& m = versions[i].contents;
    // The values are matched by position, so their order must follow the fields of
    // sst_version_info_t.
    out[i] = {versions[i].version,
              m.set_id,
              m.time_ms,
              static_cast<int64_t>(m.shards.size()),
              m.entries(),
              m.bytes(),
              versions[i].current ? 1 : 0};
  }
  *count = versions.size();
  return out;
}

// Negative versions are folded into -1, so -5 and -1 ask RollbackSet for the same thing, while 0
// and above pass unchanged. The result is the number RollbackSet stores in `now`.
int64_t sst_set_rollback(const char* name, int64_t version, char** errptr) {
  int64 now = 0;
  const file::Status status = file::RollbackSet(
      name == nullptr ? "" : name, version < 0 ? -1 : version, &now);
  if (!status.ok()) {
    Fail(errptr, status);
    return -1;
  }
  return now;
}

bool sst_verify_published(const char* name, char** errptr) {
  const file::Status status =
      file::VerifyPublishedSet(name == nullptr ? "" : name, 0);
  return status.ok() || Fail(errptr, status);
}

// The report stays owned by the handle: null until FinishSet makes it, and gone after
// sst_set_finisher_destroy.
const sst_set_report_t* sst_set_finisher_report(
    const sst_set_finisher_t* finisher) {
  return finisher == nullptr ? nullptr : finisher->report.get();
}

void sst_set_finisher_destroy(sst_set_finisher_t* finisher) { delete finisher; }

}  // extern "C"
