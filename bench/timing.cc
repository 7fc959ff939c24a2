/*
 * Timing helpers for the benchmark. seconds_of times one call on the steady clock and median
 * reduces a series of times. measure_side_by_side runs program and reference in the same loop and
 * stores both medians in a Figure. progress then prints that Figure as one line with its ratio and
 * target.
 */
#include "bench/timing.h"

#include <algorithm>
#include <cstdio>

namespace qor::bench {

double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the values by copy, so sorting leaves the caller's vector untouched. An empty series gives
// 0 and an even one the mean of its two middle values: {4,1,3,2} sorts to {1,2,3,4} and gives 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void measure_side_by_side(int runs, const std::function<double()>& program,
                          const std::function<double()>& reference, Figure& figure) {
  std::vector<double> program_times;
  std::vector<double> reference_times;
  for (int run = 0; run < runs; ++run) {
    // Which goes first alternates, so a slow phase of the machine (a disk
    // still writing back, a neighbour's burst) does not always hit one side.
    if (run % 2 == 0) {
      program_times.push_back(program());
      reference_times.push_back(reference());
    } else {
      reference_times.push_back(reference());
      program_times.push_back(program());
    }
  }
  // With zero or fewer runs both medians are 0, and Figure::ratio then reports 0.
  figure.program_seconds = median(program_times);
  figure.reference_seconds = median(reference_times);
}

void progress(const Figure& figure) {
  std::fprintf(stderr, "bench: %-60s %10.6f s / %10.6f s = %.3f (target %.2f)\n", figure.name.c_str(),
               figure.program_seconds, figure.reference_seconds, figure.ratio(), figure.target);
}

}  // namespace qor::bench
