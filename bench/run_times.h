#pragma once

// The benchmarks' reporter: the console table as usual, plus the time per iteration of
// every run by name (`run_name.str()`, e.g. "BM_Detect/8/real_time") for the summary
// lines printed after the table: the median when repetitions are run, else the one run.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace quarrow_bench {

class RunTimes : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const std::string name = run.run_name.str();
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || (run.run_type == Run::RT_Iteration && m_median.count(name) == 0)) {
                times[name] = run.GetAdjustedRealTime();
                counters[name] = run.counters;
            }
            if (median) {
                m_median.insert(name);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The real time per iteration of the run named name (without "/real_time"), 0 when
    // it did not run.
    double realTime(const std::string& name) const {
        const auto it = times.find(name + "/real_time");
        return it == times.end() ? 0.0 : it->second;
    }

    std::map<std::string, double> times;
    std::map<std::string, benchmark::UserCounters> counters;

  private:
    std::set<std::string> m_median;
};

}  // namespace quarrow_bench
