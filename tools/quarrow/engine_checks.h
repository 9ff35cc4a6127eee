#pragma once

// Checks of the engines a task loaded, before any input is read: class counts against
// the task's tables, engines that replay recorded tensors, and load errors explained.

#include <map>
#include <string>
#include <vector>

#include <quarrow/models/quarrow_error.h>

#include "progress.h"
#include "tasks.h"

namespace quarrow {
namespace cli {

// Refuses an engine whose class count differs from the table the task reads it with,
// naming both ("scan.engine gives 9 classes; the vehicle detector reads 3: car, bus,
// truck"). With allowExtra an engine with more classes than the table is only warned
// about. False when the run must stop.
bool checkClassCounts(const std::vector<EngineUse>& engines, bool allowExtra, Reporter& rep);

// Whether an engine file replays recorded output tensors instead of running a network
// (only the CPU build's container can; false for anything else or an unreadable file).
bool replaysRecordedTensors(const std::string& path);

// One note naming the engines that replay recorded tensors, if any.
void noteRecordedEngines(const std::vector<EngineUse>& engines, Reporter& rep);

// A load error as a message naming the engine, the option it came from (options: engine
// path -> option) and what would be accepted.
std::string describeLoadError(const QuarrowError& e,
                              const std::map<std::string, std::string>& options);

}  // namespace cli
}  // namespace quarrow
