// Timing shared by the table benchmarks: CPU time of the calling thread and
// medians over rounds. Header-only; benchmarks only.
// Thread-safety: the functions keep no state; ThreadCpuNs measures the
// thread that calls it.
#ifndef BENCH_BENCH_TIMING_H_
#define BENCH_BENCH_TIMING_H_

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <utility>
#include <vector>

namespace bench {

// CPU time of the calling thread in ns. The benchmarks run on a shared
// machine: CPU time (user and kernel, so including the kernel's copies of
// file reads) leaves out the time spent waiting for a core.
inline double ThreadCpuNs() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// The middle of `times` once sorted (the upper middle of an even count).
// `times` must not be empty.
inline double MiddleOf(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Median over `rounds` runs of `body` of its CPU time in ns per operation,
// `ops` operations a run. The sum of body's results keeps the work
// observable to the compiler.
inline double MedianNsPerOp(int rounds, size_t ops,
                            const std::function<size_t()>& body) {
  std::vector<double> times;
  size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    const double start = ThreadCpuNs();
    sink += body();
    times.push_back((ThreadCpuNs() - start) / ops);
  }
  if (sink == 42) printf(" ");  // keeps the work observable
  return MiddleOf(std::move(times));
}

}  // namespace bench

#endif  // BENCH_BENCH_TIMING_H_
