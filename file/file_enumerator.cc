/*
 * Walks directory trees with the fts library and hands out the accepted paths one at a time,
 * directories before files and names in byte order. Next opens a pending root when no walk is
 * active, reads entries and lets Accept filter them, and closes the walk when it runs out. The
 * open stream and its current entry are shared state: GetFindInfo describes the entry that Next
 * returned last. The matching functions at the end run such walks, one for each comma-separated
 * pattern.
 */
#include "file/file_enumerator.h"

#include <fnmatch.h>
#include <string.h>

#include <algorithm>

#include "base/logging.h"
#include "base/string_util.h"
#include "file/file.h"
#include "file/temporary_file.h"

namespace file {

namespace {

// Root paths of this length or more do not fit the walk's path buffer.
const size_t kMaxRootPathLength = 4096;

// fts reports a directory under several codes: before and after its contents, as a cycle, as
// unreadable, or as a dot entry. All of them count here, so that sorting treats them alike.
bool IsDirectoryEntry(const FTSENT* ent) {
  switch (ent->fts_info) {
    case FTS_D:
    case FTS_DC:
    case FTS_DNR:
    case FTS_DOT:
    case FTS_DP:
      return true;
    default:
      return false;
  }
}

// Entry order within a directory: directories first, then byte order of
// the names.
int CompareEntries(const FTSENT** a, const FTSENT** b) {
  const bool a_dir = IsDirectoryEntry(*a);
  const bool b_dir = IsDirectoryEntry(*b);
  if (a_dir != b_dir) return a_dir ? -1 : 1;
  const size_t a_len = (*a)->fts_namelen;
  const size_t b_len = (*b)->fts_namelen;
  // Only the common length is compared. On a tie the shorter name comes first, so "ab" precedes
  // "abc".
  const int c = memcmp((*a)->fts_name, (*b)->fts_name, std::min(a_len, b_len));
  if (c != 0) return c;
  return a_len < b_len ? -1 : (a_len > b_len ? 1 : 0);
}

// Escapes the fnmatch special characters of a literal path part, so that a
// directory named like "run[1]" still matches itself.
std::string EscapeForMatch(const std::string& literal) {
  std::string escaped;
  escaped.reserve(literal.size());
  for (char c : literal) {
    // The backslash is escaped too, because fnmatch without flags reads it as an escape character.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      escaped.push_back('\\');
    }
    escaped.push_back(c);
  }
  return escaped;
}

bool HasWildcard(const std::string& piece) {
  return piece.find_first_of("*?[") != std::string::npos;
}

}  // namespace

FileEnumerator::FileEnumerator(const std::string& root_path, bool recursive,
                               FILE_TYPE file_type)
    : recursive_(recursive),
      file_type_(file_type),
      is_in_find_op_(false),
      fts_(nullptr),
      fts_ent_(nullptr) {
  pending_paths_.push(root_path);
}

FileEnumerator::FileEnumerator(const std::string& root_path, bool recursive,
                               FILE_TYPE file_type, const std::string& pattern)
    : FileEnumerator(root_path, recursive, file_type) {
  pattern_ = File::JoinPath(EscapeForMatch(root_path), pattern);
}

FileEnumerator::~FileEnumerator() { CloseWalk(); }

// May be called repeatedly. The entry belongs to the stream and is freed with it, so both pointers
// are cleared together.
void FileEnumerator::CloseWalk() {
  if (fts_ != nullptr) fts_close(fts_);
  fts_ = nullptr;
  fts_ent_ = nullptr;
  is_in_find_op_ = false;
}

bool FileEnumerator::OpenNextRoot() {
  while (!pending_paths_.empty()) {
    root_path_ = pending_paths_.top();
    pending_paths_.pop();
    if (root_path_.size() >= kMaxRootPathLength) {
      LOG(WARNING) << "walk root of " << root_path_.size()
                   << " bytes is too long, skipped";
      continue;
    }
    // One trailing slash is dropped, but the root "/" stays whole.
    if (root_path_.size() > 1 && root_path_.back() == '/') {
      root_path_.pop_back();
    }
    char* roots[] = {&root_path_[0], nullptr};
    // FTS_LOGICAL follows symbolic links, so a link to a file is reported as a file. FTS_SEEDOT
    // also delivers "." and "..", which Accept drops.
    fts_ = fts_open(roots, FTS_LOGICAL | FTS_SEEDOT, &CompareEntries);
    if (fts_ != nullptr) {
      is_in_find_op_ = true;
      return true;
    }
  }
  return false;
}

bool FileEnumerator::Accept(FTSENT* ent) {
  if (ent->fts_level == 0) return false;  // The root itself.
  const int info = ent->fts_info;
  // FTS_DP is the second visit to a directory, after its contents. Accepting it would return the
  // directory twice.
  if (info == FTS_DOT || info == FTS_DP) return false;
  // The pattern applies only to direct children of the root. A directory that fails it is skipped
  // with everything below, while entries under a matching directory are not tested against it.
  if (ent->fts_level == 1 && !pattern_.empty() &&
      fnmatch(pattern_.c_str(), ent->fts_path, 0) != 0) {
    if (info == FTS_D) fts_set(fts_, ent, FTS_SKIP);
    return false;
  }
  if (info == FTS_D) {
    // Skipping prevents the descent only; the directory itself can still be returned.
    if (!recursive_) fts_set(fts_, ent, FTS_SKIP);
    return (file_type_ & DIRECTORIES) != 0;
  }
  if (info == FTS_F) return (file_type_ & FILES) != 0;
  return false;  // Cycles, dangling links, unreadable or unknown entries.
}

// An empty string marks the end, and further calls keep returning it because no roots are pending.
std::string FileEnumerator::Next() {
  for (;;) {
    if (!is_in_find_op_ && !OpenNextRoot()) return std::string();
    fts_ent_ = fts_read(fts_);
    if (fts_ent_ == nullptr) {
      CloseWalk();
      continue;
    }
    if (Accept(fts_ent_)) {
      return std::string(fts_ent_->fts_path, fts_ent_->fts_pathlen);
    }
  }
}

void FileEnumerator::GetFindInfo(FindInfo* info) {
  CHECK(info);
  // Without a current entry *info is left unchanged, so nothing is filled in before the first Next
  // or after the last.
  if (!is_in_find_op_ || fts_ent_ == nullptr) return;
  info->stat = *fts_ent_->fts_statp;
  info->filename.assign(fts_ent_->fts_name, fts_ent_->fts_namelen);
}

void MatchFile(const std::string& patterns, std::vector<std::string>* files) {
  files->clear();
  std::vector<std::string> pieces;
  SplitString(patterns, ',', &pieces);  // Trims white space of each piece.
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    // Only the last component acts as a pattern; wildcards in the directory part are taken
    // literally. A file that matches two pieces is listed twice.
    FileEnumerator walk(File::DirName(piece), false, FileEnumerator::FILES,
                        File::BaseName(piece));
    for (std::string path = walk.Next(); !path.empty(); path = walk.Next()) {
      files->push_back(std::move(path));
    }
  }
}

bool IsUnfinishedTableName(const std::string& path) {
  return TemporaryFile::IsTemporaryName(path);
}

void MatchTableFiles(const std::string& patterns,
                     std::vector<std::string>* files) {
  files->clear();
  std::vector<std::string> pieces, matched;
  SplitString(patterns, ',', &pieces);  // Trims white space of each piece.
  for (const std::string& piece : pieces) {
    MatchFile(piece, &matched);
    // Checked for each piece, so a temporary file is dropped when a wildcard found it but kept
    // when its exact name was given.
    const bool pattern = HasWildcard(File::BaseName(piece));
    for (std::string& path : matched) {
      if (!pattern || !IsUnfinishedTableName(path)) {
        files->push_back(std::move(path));
      }
    }
  }
}

}  // namespace file
