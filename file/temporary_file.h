// file::TemporaryFile: the one scheme by which every table build (each
// builder, and through them the tool, the C interface and Python) writes its
// file, so that an unfinished table is never visible under its final name:
//  - the name: the table at PATH is written as PATH + ".sstmp" (NameBeside),
//    or as the fingerprint of PATH + ".sstmp" in a directory of temporary
//    files (NameIn); IsTemporaryName tells such names apart, and the file
//    layer's patterns never match them;
//  - the lock: the file is created (or taken over from a killed build) only
//    under an exclusive advisory lock, held while it is open, so that a
//    second live build of PATH fails at once ("is being written by another
//    writer") instead of sharing the file;
//  - the rename: Publish renames it onto PATH once complete, while this
//    object still holds it open and locked (a copy of the descriptor in
//    another process, such as a child forked by another thread of the host,
//    cannot then make a finished build fail);
//  - the removal: Abandon removes it under the lock after a failure, and
//    RemoveLeftover removes a file that a killed or failed build left,
//    never the file of a live build.
// The lock and the checks of the file itself (a regular file of one link,
// owned by the user, never a symbolic link) are FileBase::OpenTemporary's.
//
// Ownership: a TemporaryFile owns its open file. Thread-safety: one thread
// at a time per object; the static functions share no state.
#ifndef FILE_TEMPORARY_FILE_H_
#define FILE_TEMPORARY_FILE_H_

#include <memory>
#include <string>

#include "file/file_base.h"

namespace file {

class TemporaryFile {
 public:
  // The suffix of every temporary file of a build: ".sstmp".
  static const char kSuffix[];

  // PATH + ".sstmp", beside the table; a last component too long for the
  // suffix to fit the file-name limit is shortened
  // (File::ShortenLastComponent).
  static std::string NameBeside(const std::string& path);
  // The fingerprint of PATH (16 hexadecimal digits) + ".sstmp" in `dir`.
  static std::string NameIn(const std::string& dir, const std::string& path);
  // Whether `path` names a temporary file of this scheme (its last
  // component ends in ".sstmp").
  static bool IsTemporaryName(const std::string& path);

  // Removes the temporary file `name` that a killed or failed build left:
  // only while its lock can be taken, so the file of a live build stays.
  // True when no such file is left (removed, or there was none).
  static bool RemoveLeftover(const std::string& name);
  // Renames the closed temporary file `name` onto `path` under its lock
  // (FileBase::MoveTemporary). The cause of a failure, with its errno.
  static Status Publish(const std::string& name, const std::string& path);

  // A temporary file named `name` (NameBeside or NameIn), not yet open.
  explicit TemporaryFile(const std::string& name);
  // Closes the file if it is open; the file stays (Abandon removes it).
  ~TemporaryFile();

  const std::string& name() const { return name_; }

  // Creates the file, or takes over and truncates one a killed build
  // left, under its lock. The cause (naming the file) when another live
  // build holds it or it cannot be created.
  Status Open();
  // The open file (null before Open or after Close); owned by this object.
  FileBase* file() const { return file_.get(); }
  // Flushes and closes the file, releasing the lock; the flush's failure.
  Status Close();
  // Renames the open file onto `path` while it is still held under its
  // lock, then closes it. Refused when the name no longer names the open
  // file (something replaced it meanwhile). The file is closed either way
  // and stays on a failure. The caller flushes first.
  Status Publish(const std::string& path);
  // Removes the file (still under its lock when it is open) and closes it.
  void Abandon();

 private:
  const std::string name_;
  std::unique_ptr<FileBase> file_;

  TemporaryFile(const TemporaryFile&) = delete;
  void operator=(const TemporaryFile&) = delete;
};

}  // namespace file

#endif  // FILE_TEMPORARY_FILE_H_
