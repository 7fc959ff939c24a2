// The benchmark program: measures each figure beside its reference, in the
// same run, and writes the report. Usage in bench/run.sh.
#include <sched.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "bench/figures.h"

namespace {

using qor::bench::Figure;

// Returns what follows "model name" and its ": " on the first such line of /proc/cpuinfo, or
// "unknown CPU" when there is none.
std::string cpu_model() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    // rfind from position 0 is a prefix test.
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown CPU";
}

std::string machine_line() {
  // Zero-initialised, so a failed uname leaves the release empty rather than unset.
  utsname name{};
  ::uname(&name);
  return cpu_model() + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores, Linux " +
         name.release;
}

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  return text;
}

// Picks the unit by size: 2.5 gives "2.50 s", 0.0042 gives "4.20 ms", 0.00005 gives "50.0 µs".
std::string duration(double seconds) {
  char text[32];
  if (seconds >= 1) std::snprintf(text, sizeof text, "%.2f s", seconds);
  else if (seconds >= 1e-3) std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
  else std::snprintf(text, sizeof text, "%.1f µs", seconds * 1e6);
  return text;
}

// One Markdown table row. An unmet target shows a bold "no"; a note, when present, follows it in
// parentheses inside the last cell.
std::string row(const Figure& figure) {
  char ratio[64];
  std::snprintf(ratio, sizeof ratio, "%.2f× | ≤ %.2f× | %s", figure.ratio(), figure.target,
                figure.met() ? "yes" : "**no**");
  return "| " + figure.name + " | " + duration(figure.program_seconds) + " | " + figure.reference + " | " +
         duration(figure.reference_seconds) + " | " + ratio + (figure.note.empty() ? "" : " (" + figure.note + ")") +
         " |\n";
}

void write_report(const std::string& path, int runs, const std::vector<Figure>& figures) {
  // The whole text is built first, then written in one go, replacing any earlier file at path.
  std::ostringstream out;
  out << "# Performance\n\n"
      << "Written by `bench/run.sh` on " << utc_now() << ".\n\n"
      << "Machine: " << machine_line() << ".\n\n"
      << "Each time is the median of " << runs
      << " runs; program and reference alternate within the same run, so the ratio compares "
         "like with like on a shared, noisy machine. The figures of several clients at once use "
         "every CPU; the other socket figures run client and server on one CPU.\n\n"
      << "| figure | program (median) | reference measured in the same run | reference (median) | ratio "
         "| target | met |\n"
      << "|---|---|---|---|---|---|---|\n";
  for (const Figure& figure : figures) out << row(figure);
  std::ofstream(path) << out.str();
}

// One line per figure: name, program seconds, reference seconds, target,
// separated by tabs; for comparing two builds' runs.
void write_table(const std::string& path, const std::vector<Figure>& figures) {
  // Opened for appending, so each run adds its lines after those already there.
  std::ofstream out(path, std::ios::app);
  for (const Figure& figure : figures) {
    out << figure.name << '\t' << figure.program_seconds << '\t' << figure.reference_seconds << '\t'
        << figure.target << '\n';
  }
}

int usage() {
  std::fputs("usage: qor_bench [--runs N] [--report FILE] [--table FILE] "
             "[--only package|serve|start|capture|release] [--scratch DIR] [--release-binary PATH]\n",
             stderr);
  return 2;
}

// An empty --only selects every group.
bool wanted(std::string_view only, std::string_view group) { return only.empty() || only == group; }

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string report;
  std::string table;
  std::string only;
  std::string scratch = "/var/tmp/qor-bench";
  std::string release_binary;
  // Options come in pairs, so i steps by two. An unknown option, or one with no value after it,
  // ends in the usage text and status 2.
  for (int i = 1; i < argc; i += 2) {
    const std::string_view option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // atoi gives 0 for text that is not a number, which the check on runs then refuses.
    if (value != nullptr && option == "--runs") runs = std::atoi(value);
    else if (value != nullptr && option == "--report") report = value;
    else if (value != nullptr && option == "--table") table = value;
    else if (value != nullptr && option == "--only") only = value;
    else if (value != nullptr && option == "--scratch") scratch = value;
    else if (value != nullptr && option == "--release-binary") release_binary = value;
    else return usage();
  }
  if (runs < 1) return usage();
  std::vector<Figure> figures;
  if (wanted(only, "package")) qor::bench::package_figures(runs, figures);
  if (wanted(only, "serve")) {
    // serve_figures pins the whole process to one CPU; the affinity saved here is restored so the
    // later groups run on every CPU again.
    cpu_set_t all;
    sched_getaffinity(0, sizeof all, &all);
    qor::bench::serve_figures(runs, figures);
    sched_setaffinity(0, sizeof all, &all);
  }
  if (wanted(only, "start")) qor::bench::start_figures(runs, figures);
  if (wanted(only, "capture")) qor::bench::capture_figures(runs, scratch, figures);
  // The release group needs --release-binary; without it the group is skipped even when --only
  // names it.
  if (wanted(only, "release") && !release_binary.empty()) {
    qor::bench::release_figures(runs, release_binary, figures);
  }
  if (!report.empty()) write_report(report, runs, figures);
  if (!table.empty()) write_table(table, figures);
  // The rows go to standard output whether or not a report or table was asked for.
  for (const Figure& figure : figures) std::fputs(row(figure).c_str(), stdout);
  return 0;
}
