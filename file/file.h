// file::File: whole-file reads and writes, directory creation and listing,
// path-name arithmetic and temporary names over the file layer (FileBase).
//
// A class of static functions only. Paths are byte strings. Failures return
// false (with one ERROR line where stated); the OrDie forms end the process.
//
// Thread-safety: no shared state; every function works on its arguments and
// the file system only.
#ifndef FILE_FILE_H_
#define FILE_FILE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "file/file_enumerator.h"

namespace file {

class File {
 public:
  // FileBase::Exists.
  static bool Exists(const std::string& path);
  // FileBase::IsDir: a symbolic link is not a directory.
  static bool IsDir(const std::string& path);

  // Appends the whole content of `name` to *output (never cleared).
  static bool ReadFileToString(const std::string& name, std::string* output);
  static void ReadFileToStringOrDie(const std::string& name,
                                    std::string* output);
  // Replaces the file `name` with `contents` (note the argument order).
  static bool WriteStringToFile(const std::string& contents,
                                const std::string& name);
  static void WriteStringToFileOrDie(const std::string& contents,
                                     const std::string& name);
  // Appends `contents` to `name`, creating it if missing.
  static bool AppendStringToFile(const std::string& contents,
                                 const std::string& name);
  static void AppendStringToFileOrDie(const std::string& contents,
                                      const std::string& name);

  // One mkdir(path, mode).
  static bool CreateDir(const std::string& path, int mode);
  // Creates `path` and its missing parents; false when `path` already exists.
  static bool RecursivelyCreateDir(const std::string& path, int mode);
  // FileBase::DeleteRecursively, result ignored.
  static void DeleteRecursively(const std::string& path);

  // `basename` if it begins with "/", else dirname + "/" (unless dirname
  // already ends with one) + basename.
  static std::string JoinPath(const std::string& dirname,
                              const std::string& basename);

  // Replace *files / *dirs with full paths in directory order.
  static bool GetFilesInDir(const std::string& dir,
                            std::vector<std::string>* files);
  static void GetFilesInDirOrDie(const std::string& dir,
                                 std::vector<std::string>* files);
  static bool GetDirsInDir(const std::string& dir,
                           std::vector<std::string>* dirs);
  // Appends the files of `dir`, then those of each subdirectory, depth
  // first. `dir` must exist. Symbolic links are never descended into.
  static void GetFilesInDirRecursively(const std::string& dir,
                                       std::vector<std::string>* paths);

  // A name "<basename>_<UTC time to the ms><pid>" that does not exist yet
  // (the file is not created), or "" with an ERROR line when none is free.
  // Another process may take the name before the caller creates it: a file
  // to be written is better made with CreateTempFile.
  static std::string MakeTempFile(const std::string& basename);
  // Creates a new empty file, mode 0600, named as MakeTempFile names it
  // ("_<n>" appended when the name is taken, n counting within the
  // process), exclusively: a name is taken only by creating its file, so
  // no two callers (threads or processes) ever share one. Returns the
  // descriptor (close-on-exec, read and write, owned by the caller) with
  // the name in *path, or -1 with one ERROR line when no file can be made.
  static int CreateTempFile(const std::string& basename, std::string* path);
  // `name` with its last component kept within the file-name limit
  // (NAME_MAX) once `reserve` more bytes are appended to it: a longer
  // component is cut and ends in "_" and the 16 hexadecimal digits of the
  // fingerprint of the whole `name`, so distinct long names stay distinct.
  static std::string ShortenLastComponent(const std::string& name,
                                          size_t reserve);

  // Last path component, trailing "/" ignored ("a/b/" -> "b", "/" -> "/").
  static std::string BaseName(const std::string& path);
  // Text before the last "/"; "" when there is none or it is the first.
  static std::string DirName(const std::string& path);
  // Extension with its dot, recognising ".tar.gz"-like double endings.
  static std::string GetExtension(const std::string& path);
  // Size of a regular file; false for a missing file or a directory.
  static bool FileSize(const std::string& name, size_t* size);

 private:
  File() = delete;
  DISALLOW_COPY_AND_ASSIGN(File);
};

}  // namespace file

#endif  // FILE_FILE_H_
