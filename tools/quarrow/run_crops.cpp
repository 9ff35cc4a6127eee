#include "runs.h"

#include <exception>
#include <string>

#include <quarrow/models/quarrow_error.h>

#include "frames.h"
#include "inputs.h"

namespace quarrow {
namespace cli {

namespace fs = std::filesystem;

int runCrops(ImageTask& task, const CommonOptions& c, RunState& s) {
    s.rep.begin(0, "lines");
    FrameCache cache;
    bool outputFailed = false;
    forEachJsonLine(c.inputs, s, [&](json& record, const std::string& where, long number) {
        const std::string at = where + ":" + std::to_string(number) + ": ";
        const auto src = record.find("source");
        const auto vehicles = record.find("vehicles");
        if (!record.is_object() || src == record.end() || !src->is_string() ||
            vehicles == record.end() || !vehicles->is_array()) {
            s.rep.message(at +
                          "no \"source\" and \"vehicles\" (expected the output of "
                          "'quarrow detect'), skipped");
            ++s.skipped;
            return true;
        }
        const std::string source = src->get<std::string>();
        const auto fr = record.find("frame");
        const long frame = fr != record.end() && fr->is_number_integer() ? fr->get<long>() : 0;
        cv::Mat image;
        std::string error;
        if (!cache.get(source, frame, image, error)) {
            s.rep.message(at + "cannot read '" + source + "' frame " + std::to_string(frame) +
                          ": " + error);
            ++s.skipped;
            return true;
        }
        try {
            runOnCrops(task, image, *vehicles);
        } catch (const cv::Exception& e) {
            s.rep.message(at + "failed: " + std::string(e.what()));
            ++s.skipped;
            return true;
        } catch (const QuarrowError& e) {
            // A class past a classifier's table (--allow-class-mismatch).
            s.rep.message(at + "failed: " + std::string(e.what()));
            ++s.skipped;
            return true;
        }
        if (!emit(record)) {
            s.rep.message(outputFailure());
            outputFailed = true;
            return false;
        }
        const fs::path name = hasImageExtension(source)
                                  ? DrawSink::imageName(fs::path(source).filename())
                                  : DrawSink::frameName(fs::path(source).filename(), frame);
        drawRecord(s, image, record, name, source);
        s.rep.frameDone();
        return true;
    });
    return outputFailed ? kExitFailed : kExitOk;
}

}  // namespace cli
}  // namespace quarrow
