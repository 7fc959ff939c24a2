// Medians of repeated timings and the figures the benchmark report lists.
// One thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qor::bench {

// One row of the report: the program's median time beside the reference's,
// both taken in the same runs, program and reference alternating.
struct Figure {
  std::string name;
  std::string reference;
  double program_seconds = 0;
  double reference_seconds = 0;
  double target = 0;  // the largest acceptable program / reference ratio
  std::string note;
  double ratio() const { return reference_seconds > 0 ? program_seconds / reference_seconds : 0; }
  bool met() const { return ratio() <= target; }
};

using Clock = std::chrono::steady_clock;

// Seconds that `work` takes.
double seconds_of(const std::function<void()>& work);

double median(std::vector<double> values);

// Runs `program` and `reference` alternately `runs` times, swapping which
// goes first every run; each returns the seconds it measured. Stores their medians in `figure`.
void measure_side_by_side(int runs, const std::function<double()>& program,
                          const std::function<double()>& reference, Figure& figure);

// Prints a progress line to standard error.
void progress(const Figure& figure);

}  // namespace qor::bench
