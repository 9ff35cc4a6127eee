#include "runs.h"

#include <string>
#include <utility>
#include <vector>

#include "frames.h"
#include "inputs.h"
#include "json_records.h"

namespace quarrow {
namespace cli {

int runFrames(ImageTask& task, const CommonOptions& c, RunState& s) {
    const InputList list = enumerateInputs(c.inputs);
    for (const std::string& p : list.problems) {
        s.rep.message(p);
        ++s.skipped;
    }
    s.rep.begin(list.items.size(), "files");
    if (s.sink) {
        for (const InputItem& item : list.items) {
            s.sink->protect(item.path);
        }
    }
    FrameReader reader(c.every);
    for (const InputItem& item : list.items) {
        std::string error;
        if (!reader.open(item, error)) {
            s.rep.message("cannot read '" + item.source + "': " + error);
            ++s.skipped;
            s.rep.fileDone();
            continue;
        }
        s.rep.fileStarted(reader.frameCountHint());
        cv::Mat frame;
        long index = 0;
        long frames = 0;
        // A video's annotated copy is a video; a failure to write it is reported once.
        bool videoOpen = false;
        bool videoFailed = false;
        while (reader.next(frame, index)) {
            ++frames;
            std::vector<cv::Mat> batch{frame};
            std::vector<json> out;
            try {
                task.run(batch, out);
            } catch (const cv::Exception& e) {
                s.rep.message("'" + item.source + "' frame " + std::to_string(index) +
                              " failed: " + e.what());
                ++s.skipped;
                continue;
            }
            json record = recordHead(item.source, index, frame.cols, frame.rows);
            record[task.key()] = out.empty() ? json() : std::move(out[0]);
            if (!emit(record)) {
                s.rep.message("cannot write to standard output");
                return kExitFailed;
            }
            if (s.sink && item.kind == InputKind::kImage) {
                drawRecord(s, frame, record, DrawSink::imageName(item.drawName), item.path);
            } else if (s.sink && !videoFailed) {
                std::string drawError;
                if (!videoOpen) {
                    videoOpen = s.sink->startVideo(DrawSink::videoName(item.drawName), item.path,
                                                   reader.fps(), frame.size(), drawError);
                }
                if (!videoOpen || !s.sink->videoFrame(annotated(s, frame, record), drawError)) {
                    s.rep.message(drawError);
                    ++s.skipped;
                    videoFailed = true;
                }
            }
            s.rep.frameDone();
        }
        if (videoOpen) {
            s.sink->endVideo();
        }
        if (item.kind == InputKind::kVideo && frames == 0) {
            s.rep.message("cannot read '" + item.source + "': no frame could be decoded");
            ++s.skipped;
        }
        s.rep.fileDone();
    }
    return kExitOk;
}

}  // namespace cli
}  // namespace quarrow
