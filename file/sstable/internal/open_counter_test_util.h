// OpenCounter: counts how often files are opened, by any process, through
// inotify: each watched file reports IN_OPEN for every open of it (by any
// name, symbolic links included), while stat, access and reads of an open
// descriptor are no opens. The kernel merges an event into the unread one
// before it only when both are identical, so the reads and closes that are
// watched too keep two opens apart unless one follows the other with no
// read or close between them.
//
// Thread-safety: one thread at a time.
#ifndef FILE_SSTABLE_INTERNAL_OPEN_COUNTER_TEST_UTIL_H_
#define FILE_SSTABLE_INTERNAL_OPEN_COUNTER_TEST_UTIL_H_

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace file {
namespace sstable {
namespace testing {

class OpenCounter {
 public:
  // Starts counting the opens of `paths` (each must exist).
  explicit OpenCounter(const std::vector<std::string>& paths)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) abort();
    for (const std::string& path : paths) {
      const int wd = inotify_add_watch(fd_, path.c_str(),
                                       IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE);
      if (wd < 0) abort();
      watches_[wd] = path;
    }
  }
  ~OpenCounter() { close(fd_); }

  // Opens of `path` since the counter started.
  int Opens(const std::string& path) {
    Drain();
    return opens_[path];
  }

 private:
  void Drain() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof(buffer));
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        inotify_event event;
        memcpy(&event, buffer + at, sizeof(event));
        if ((event.mask & IN_Q_OVERFLOW) != 0) abort();  // Counts lost.
        if ((event.mask & IN_OPEN) != 0) ++opens_[watches_[event.wd]];
        at += sizeof(inotify_event) + event.len;
      }
    }
  }

  const int fd_;
  std::map<int, std::string> watches_;
  std::map<std::string, int> opens_;

  OpenCounter(const OpenCounter&) = delete;
  void operator=(const OpenCounter&) = delete;
};

}  // namespace testing
}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_OPEN_COUNTER_TEST_UTIL_H_
