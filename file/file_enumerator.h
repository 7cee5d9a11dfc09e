// file::FileEnumerator walks a directory tree with the operating system's
// file-tree walk and returns full paths one at a time; file::MatchFile
// expands comma-separated file-name patterns with it, and
// file::MatchTableFiles does so for table files, leaving out tables that
// are still being written.
//
// Each directory's entries come directories first, then the rest, each group
// in ascending byte order of the names; a directory comes before its
// contents. An optional pattern (fnmatch, no flags) filters the direct
// children of the root by full path. The walk is iterative, so long runs of
// skipped entries cost no stack.
//
// Thread-safety: an enumerator belongs to one thread.
#ifndef FILE_FILE_ENUMERATOR_H_
#define FILE_FILE_ENUMERATOR_H_

#include <fts.h>
#include <sys/stat.h>

#include <stack>
#include <string>
#include <vector>

#include "base/basictypes.h"

namespace file {

class FileEnumerator {
 public:
  enum FILE_TYPE {
    FILES = 1,        // Regular files (and symbolic links to them).
    DIRECTORIES = 2,  // Directories.
  };

  // Information about the entry last returned by Next().
  struct FindInfo {
    struct stat stat;
    std::string filename;  // The entry's own name.
  };

  // Walks `root_path`; descends into subdirectories when `recursive`.
  FileEnumerator(const std::string& root_path, bool recursive,
                 FILE_TYPE file_type);
  // As above; direct children must match JoinPath(root_path, pattern).
  FileEnumerator(const std::string& root_path, bool recursive,
                 FILE_TYPE file_type, const std::string& pattern);
  ~FileEnumerator();

  // Full path of the next entry, or "" once the walk is over.
  std::string Next();
  // Fills *info (non-null) for the entry last returned; unchanged when no
  // walk is open.
  void GetFindInfo(FindInfo* info);

 private:
  // Opens a walk on the next pending root; false when none is left.
  bool OpenNextRoot();
  void CloseWalk();
  // True when the entry just read is to be returned; may prune it.
  bool Accept(FTSENT* ent);

  std::string root_path_;
  bool recursive_;
  FILE_TYPE file_type_;
  std::string pattern_;
  bool is_in_find_op_;
  std::stack<std::string> pending_paths_;
  FTS* fts_;
  FTSENT* fts_ent_;

  DISALLOW_COPY_AND_ASSIGN(FileEnumerator);
};

// Replaces *files with the regular files matched by the comma-separated
// `patterns`; wildcards work only in the last path component.
void MatchFile(const std::string& patterns, std::vector<std::string>* files);

// True when the last component of `path` names a table still being
// written: a temporary file of the one scheme of builds
// (TemporaryFile::IsTemporaryName, a name ending in ".sstmp").
bool IsUnfinishedTableName(const std::string& path);

// MatchFile for table files: a piece with wildcards never matches an
// unfinished table (IsUnfinishedTableName); a piece without wildcards is
// matched as MatchFile matches it.
void MatchTableFiles(const std::string& patterns,
                     std::vector<std::string>* files);

}  // namespace file

#endif  // FILE_FILE_ENUMERATOR_H_
