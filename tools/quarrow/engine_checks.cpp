#include "engine_checks.h"

#include <algorithm>

#include <quarrow/config.h>

#if QUARROW_PLATFORM_CPU
#include <quarrow/platform/cpu/engine_file.h>
#endif

namespace quarrow {
namespace cli {

namespace {

// What each kind of engine must look like, for the load-error messages.
std::string layoutFor(const std::string& option) {
    if (option == "--color-engine" || option == "--type-engine") {
        return "a classification engine (input batch x H x W x 3, output batch x classes)";
    }
    if (option == "--feature-engine") {
        return "a feature engine (input batch x 3 x H x W, output batch x length)";
    }
    return "a detection engine (input batch x H x W x 3, outputs scores batch x N x classes "
           "and boxes batch x N x 1 x 4)";
}

}  // namespace

bool checkClassCounts(const std::vector<EngineUse>& engines, bool allowExtra, Reporter& rep) {
    bool ok = true;
    for (const EngineUse& e : engines) {
        if (e.labels.empty() || e.classes == static_cast<int>(e.labels.size())) {
            continue;
        }
        const std::string text = classCountProblem(e);
        const bool extra = e.classes > static_cast<int>(e.labels.size());
        if (extra && allowExtra) {
            rep.message("warning: " + text + " (classes past the table are used as the " +
                        "library treats them: no label, or an error for a classifier)");
            continue;
        }
        rep.message(text + (extra
                                ? ": give the engine made for this task, or --allow-class-mismatch "
                                  "to use one with extra classes"
                                : ": give the engine made for this task"));
        ok = false;
    }
    return ok;
}

bool replaysRecordedTensors(const std::string& path) {
#if QUARROW_PLATFORM_CPU
    try {
        return cpu::readEngineFile(path).kind == cpu::ExecutorKind::kRecorded;
    } catch (const std::exception&) {
        return false;
    }
#else
    (void)path;
    return false;
#endif
}

void noteRecordedEngines(const std::vector<EngineUse>& engines, Reporter& rep) {
    std::vector<std::string> recorded;
    for (const EngineUse& e : engines) {
        if (replaysRecordedTensors(e.path) &&
            std::find(recorded.begin(), recorded.end(), e.path) == recorded.end()) {
            recorded.push_back(e.path);
        }
    }
    if (recorded.empty()) {
        return;
    }
    std::string names;
    for (const std::string& p : recorded) {
        names += (names.empty() ? "'" : ", '") + p + "'";
    }
    rep.message("note: " + names + (recorded.size() == 1 ? " replays" : " replay") +
                " recorded output tensors, not a network: the results are fixed and do not "
                "depend on the images");
}

std::string describeLoadError(const QuarrowError& e,
                              const std::map<std::string, std::string>& options) {
    const auto opt = options.find(e.path());
    const std::string option = opt != options.end() ? opt->second : std::string();
    const std::string named =
        "'" + e.path() + "'" + (option.empty() ? std::string() : " (" + option + ")");
    if (e.condition() != "ret == 0") {
        if (e.path().empty()) {
            return std::string("the engine does not fit this task: ") + e.what();
        }
        return named + " does not fit this task: " + e.what() + "; it needs " + layoutFor(option) +
               " (quarrow-engine info '" + e.path() + "' shows its bindings)";
    }
    std::string why;
    switch (e.status()) {
        case -1:
            why = "no GPU device to load it on";
            break;
        case -3:
            why = "the file cannot be opened";
            break;
        case -5:
            why = std::string("not an engine this build (") + QUARROW_CLI_PLATFORM +
                  " platform) can load";
            break;
        default:
            break;
    }
    std::string text = "cannot load the engine";
    if (!e.path().empty()) {
        text += " " + named;
    }
    text += ": ";
    text += why.empty() ? e.what() : why + " (" + e.what() + ")";
    return text;
}

}  // namespace cli
}  // namespace quarrow
