// The front ends as Python classes. Every call takes its images under the GIL (checking
// them and holding the arrays), then releases the GIL and takes the object's own lock
// for the library call and the building of the JSON records, and converts the records to
// Python objects with the GIL held again. The lock is taken after the GIL is released, so
// a thread waiting for an object never holds the GIL.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include <quarrow/models/vehicle_color_classifier.h>
#include <quarrow/models/vehicle_detector.h>
#include <quarrow/models/vehicle_feature_encoder.h>
#include <quarrow/models/vehicle_plate_detector.h>
#include <quarrow/models/vehicle_scanner.h>
#include <quarrow/models/vehicle_type_classifier.h>

#include "bindings.h"
#include "convert.h"
#include "frames.h"
#include "inputs.h"
#include "json_records.h"
#include "tasks.h"

namespace quarrow {
namespace python {

namespace {

using cli::toJson;

const char* const kImagesDoc =
    "images: one numpy.uint8 array of shape (H, W, 3) in BGR order (as OpenCV reads "
    "images), a list of them, or one array of shape (N, H, W, 3).";

// One result per image, or the only one when a single image was passed.
py::object perImage(const std::vector<json>& results, bool single) {
    if (single) {
        return results.empty() ? py::object(py::none()) : toPython(results.front());
    }
    py::list list(results.size());
    for (size_t i = 0; i < results.size(); ++i) {
        list[i] = toPython(results[i]);
    }
    return std::move(list);
}

template <class Record>
json listToJson(const std::vector<Record>& records) {
    json arr = json::array();
    for (const Record& r : records) {
        arr.push_back(toJson(r));
    }
    return arr;
}

[[noreturn]] void raiseFileNotFound(const std::string& message, const std::string& path) {
    py::tuple args = py::make_tuple(ENOENT, message, path);
    PyErr_SetObject(PyExc_FileNotFoundError, args.ptr());
    throw py::error_already_set();
}

void checkEngineFile(const std::string& path, const char* argument) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        raiseFileNotFound("engine file '" + path + "' not found (" + argument + ")", path);
    }
}

// A front end with the lock that keeps its calls one at a time.
template <class FrontEnd>
class Guarded {
  public:
    template <class... Args>
    explicit Guarded(std::string engine, Args&&... args)
        : m_engine(std::move(engine)), m_frontEnd(std::forward<Args>(args)...) {}

    const std::string& engine() const { return m_engine; }

    // Runs work(frontEnd, images, results) without the GIL, under the object's lock.
    template <class Work>
    py::object call(py::handle images, Work work) {
        ImageBatch batch = imagesFromPython(images);
        std::vector<json> results;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(m_mutex);
            work(m_frontEnd, batch.mats, results);
        }
        return perImage(results, batch.single);
    }

  private:
    std::string m_engine;
    std::mutex m_mutex;
    FrontEnd m_frontEnd;
};

// Engines load without the GIL: loading takes long and other threads may go on.
template <class T, class... Args>
std::unique_ptr<T> loadWithoutGil(const std::string& engine, const char* argument, Args&&... args) {
    checkEngineFile(engine, argument);
    py::gil_scoped_release nogil;
    return std::make_unique<T>(engine, std::forward<Args>(args)...);
}

using PyEncoder = Guarded<VehicleFeatureEncoder>;

class PyPlateDetector {
  public:
    PyPlateDetector(const std::string& plateEngine, const std::string& charEngine, float ps,
                    float pi, float cs, float ci, const PlateReadOptions& reading)
        : m_plateEngine(plateEngine),
          m_charEngine(charEngine),
          m_withCandidates(reading.candidates > 0),
          m_reader(plateEngine, charEngine, ps, pi, cs, ci, reading) {}

    py::object detect(py::object images, bool onlyOne) {
        ImageBatch batch = imagesFromPython(images);
        std::vector<json> results;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(m_mutex);
            std::vector<std::vector<Plate>> plates;
            m_reader.detect(batch.mats, plates, onlyOne);
            for (const auto& list : plates) {
                json arr = json::array();
                for (const Plate& plate : list) {
                    arr.push_back(toJson(plate, m_withCandidates));
                }
                results.push_back(std::move(arr));
            }
        }
        return perImage(results, batch.single);
    }

    std::string m_plateEngine;
    std::string m_charEngine;

  private:
    bool m_withCandidates;
    std::mutex m_mutex;
    VehiclePlateDetector m_reader;
};

std::string defaultEngineDir() {
    const char* env = std::getenv("QUARROW_ENGINE_DIR");
    return env != nullptr && *env != '\0' ? std::string(env) : std::string(".");
}

// The command line's range check of thresholds and the plate margin.
void checkUnit(double v, const char* name) {
    if (!(v >= 0.0 && v <= 1.0)) {
        throw py::value_error(std::string(name) + " must lie in [0, 1], got " + std::to_string(v));
    }
}

// The analysis chain of `quarrow analyze`.
class PyAnalyzer {
  public:
    PyAnalyzer(const cli::AnalyzeEngines& engines, const cli::AnalyzeOptions& options,
               bool allowClassMismatch)
        : m_options(options) {
        const std::vector<cli::MissingEngine> missing =
            cli::resolveAnalyzeEngines(engines, m_options);
        if (!missing.empty()) {
            // The option "--color-engine" is the argument color_engine here.
            std::string arg = std::string(missing.front().option).substr(2);
            for (char& c : arg) {
                c = c == '-' ? '_' : c;
            }
            raiseFileNotFound("engine file '" + missing.front().path + "' not found: give " + arg +
                                  "=FILE, or an engine_dir holding it",
                              missing.front().path);
        }
        {
            py::gil_scoped_release nogil;
            m_task = cli::makeAnalyzeTask(m_options);
        }
        checkEngines(allowClassMismatch);
    }

    // As the tool checks them: every engine scores as many classes as its task has labels
    // (more only with allowClassMismatch, with a warning), and classes names labels of the
    // vehicle detector.
    void checkEngines(bool allowClassMismatch) {
        const std::vector<cli::EngineUse> used = m_task->engines();
        for (const cli::EngineUse& e : used) {
            const int labels = static_cast<int>(e.labels.size());
            if (e.labels.empty() || e.classes == labels) {
                continue;
            }
            const std::string text = "'" + e.path + "' gives " + std::to_string(e.classes) +
                                     " classes; the " + e.role + " reads " +
                                     std::to_string(labels) + ": " + cli::labelList(e.labels);
            if (e.classes > labels && allowClassMismatch) {
                PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1);
                continue;
            }
            throw py::value_error(text + (e.classes > labels
                                              ? ": give the engine made for this task, or "
                                                "allow_class_mismatch=True"
                                              : ": give the engine made for this task"));
        }
        if (used.empty()) {
            return;
        }
        const std::vector<std::string>& table = used.front().labels;
        for (const std::string& label : m_options.vehicles.classes) {
            if (std::find(table.begin(), table.end(), label) == table.end()) {
                throw py::value_error("classes: '" + label + "' is not a label of the " +
                                      used.front().role + ": give some of " +
                                      cli::labelList(table));
            }
        }
    }

    // The vehicles of each image, with their stages' results.
    py::object analyze(py::object images) {
        ImageBatch batch = imagesFromPython(images);
        std::vector<json> results;
        run(batch.mats, results);
        return perImage(results, batch.single);
    }

    // The whole record of one image, as the command-line tool prints it.
    py::object record(py::object image, const std::string& source, long frame,
                      std::optional<double> time) {
        std::vector<py::object> keep;
        std::vector<cv::Mat> mats{imageFromPython(image, "image", keep)};
        std::vector<json> results;
        const auto started = std::chrono::steady_clock::now();
        run(mats, results);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        const double seconds = time ? *time : std::numeric_limits<double>::quiet_NaN();
        json r = cli::recordHead(source, frame, seconds, "", mats[0].cols, mats[0].rows);
        // The chain's time for this image, in milliseconds to the microsecond, as the tool
        // writes it.
        r["timeMs"] = std::round(ms * 1000.0) / 1000.0;
        r["vehicles"] = results.empty() ? json() : std::move(results[0]);
        return toPython(r);
    }

    void run(std::vector<cv::Mat>& mats, std::vector<json>& results) {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_task->run(mats, results);
    }

    py::dict engines() const {
        auto opt = [](const std::string& s) {
            return s.empty() ? py::object(py::none()) : py::object(py::str(s));
        };
        py::dict d;
        d["vehicle"] = opt(m_options.vehicles.engine);
        d["color"] = opt(m_options.colorEngine);
        d["type"] = opt(m_options.typeEngine);
        d["plate"] = opt(m_options.plates ? m_options.plate.plateEngine : "");
        d["char"] = opt(m_options.plates ? m_options.plate.charEngine : "");
        d["region"] = opt(m_options.plates ? m_options.plate.regionEngine : "");
        d["feature"] = opt(m_options.featureEngine);
        return d;
    }

  private:
    cli::AnalyzeOptions m_options;
    std::unique_ptr<cli::ImageTask> m_task;
    std::mutex m_mutex;
};

// The input named by path as one item: an image or a video file.
cli::InputItem singleInput(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        throw py::value_error("'" + path + "' is a directory: give an image or video file");
    }
    if (!std::filesystem::exists(path, ec)) {
        raiseFileNotFound("'" + path + "' not found", path);
    }
    // An existing file is taken literally (never as a pattern).
    cli::InputList list = cli::enumerateInputs({path});
    if (list.items.empty()) {
        raiseFileNotFound(
            list.problems.empty() ? "cannot read '" + path + "'" : list.problems.front(), path);
    }
    return list.items.front();
}

// Frames of one image or video file: (index, seconds, BGR array).
class FrameIterator {
  public:
    FrameIterator(const std::string& path, int every) : m_reader(every) {
        if (every < 1) {
            throw py::value_error("every must be at least 1, got " + std::to_string(every));
        }
        const cli::InputItem item = singleInput(path);
        std::string error;
        bool ok = false;
        {
            py::gil_scoped_release nogil;
            ok = m_reader.open(item, error);
        }
        if (!ok) {
            throw py::value_error("cannot read '" + path + "': " + error);
        }
    }

    // (index, seconds or None, array); with the frame's time for records.
    py::tuple next() {
        cv::Mat frame;
        cli::FrameInfo info;
        bool more = false;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(m_mutex);
            more = m_reader.next(frame, info);
        }
        if (!more) {
            throw py::stop_iteration();
        }
        m_last = info;
        // Seconds from the first frame as the container stamps it; None for a still image.
        py::object seconds =
            std::isfinite(info.time) ? py::object(py::float_(info.time)) : py::object(py::none());
        return py::make_tuple(info.index, seconds, arrayFromMat(frame));
    }

    // Where the frame last returned by next() sits in its input.
    const cli::FrameInfo& last() const { return m_last; }

  private:
    std::mutex m_mutex;
    cli::FrameReader m_reader;
    cli::FrameInfo m_last;
};

// A path argument: str, bytes or os.PathLike.
std::string pathArg(py::handle path) {
    return py::module_::import("os").attr("fsdecode")(path).cast<std::string>();
}

void appendBoxes(const std::vector<std::vector<ObjBox>>& boxes, std::vector<json>& out) {
    for (const auto& list : boxes) {
        out.push_back(listToJson(list));
    }
}

// The records of the frames of one image or video file.
class RecordIterator {
  public:
    RecordIterator(PyAnalyzer& analyzer, const std::string& path, int every)
        : m_analyzer(analyzer), m_frames(path, every), m_source(path) {}

    py::object next() {
        py::tuple frame = m_frames.next();
        const cli::FrameInfo at = m_frames.last();
        std::optional<double> time;
        if (std::isfinite(at.time)) {
            time = at.time;
        }
        return m_analyzer.record(frame[2], m_source, at.index, time);
    }

  private:
    PyAnalyzer& m_analyzer;  // kept alive by the iterator's Python object
    FrameIterator m_frames;
    std::string m_source;
};

// A class for a front end of one engine file, with its engine property and repr.
template <class FrontEnd>
py::class_<Guarded<FrontEnd>> oneEngineClass(py::module_& m, const char* name, const char* doc) {
    using G = Guarded<FrontEnd>;
    py::class_<G> cls(m, name, doc);
    cls.def_property_readonly("engine", &G::engine, "The engine file, as given.")
        .def("__repr__", [name](const G& self) {
            return std::string("quarrow.") + name + "('" + self.engine() + "')";
        });
    return cls;
}

// A detector of labelled boxes: (engine, score, iou) and detect(images).
template <class FrontEnd>
void bindBoxDetector(py::module_& m, const char* name, const char* doc, const char* detectDoc,
                     double score, double iou) {
    using G = Guarded<FrontEnd>;
    oneEngineClass<FrontEnd>(m, name, doc)
        .def(py::init([](py::object engine, float s, float i) {
                 const std::string e = pathArg(engine);
                 return loadWithoutGil<G>(e, "engine", e, s, i);
             }),
             py::arg("engine"), py::arg("score") = score, py::arg("iou") = iou,
             "Loads the engine file. score: keep boxes scoring above it; iou: overlap "
             "threshold of non-maximum suppression. Raises FileNotFoundError for a missing "
             "file and quarrow.Error for an engine that cannot be loaded.")
        .def(
            "detect",
            [](G& self, py::object images) {
                return self.call(
                    images, [](FrontEnd& fe, std::vector<cv::Mat>& mats, std::vector<json>& out) {
                        std::vector<std::vector<ObjBox>> boxes;
                        fe.detect(mats, boxes);
                        appendBoxes(boxes, out);
                    });
            },
            py::arg("images"), (std::string(detectDoc) + "\n\n" + kImagesDoc).c_str());
}

// A classifier: (engine) and classify(images).
template <class FrontEnd>
void bindClassifier(py::module_& m, const char* name, const char* doc) {
    using G = Guarded<FrontEnd>;
    oneEngineClass<FrontEnd>(m, name, doc)
        .def(py::init([](py::object engine) {
                 const std::string e = pathArg(engine);
                 return loadWithoutGil<G>(e, "engine", e);
             }),
             py::arg("engine"), "Loads the engine file.")
        .def(
            "classify",
            [](G& self, py::object images) {
                return self.call(
                    images, [](FrontEnd& fe, std::vector<cv::Mat>& mats, std::vector<json>& out) {
                        std::vector<ObjCls> results;
                        fe.classify(mats, results);
                        for (const ObjCls& c : results) {
                            out.push_back(toJson(c));
                        }
                    });
            },
            py::arg("images"),
            (std::string("One dict (class, label, score) per image: the first class with the "
                         "highest normalised score. One dict for one image, a list for a "
                         "list.\n\n") +
             kImagesDoc)
                .c_str());
}

}  // namespace

void bindFrontEnds(py::module_& m) {
    const cli::DetectOptions d;
    const cli::PlateOptions p;
    const cli::AnalyzeOptions a;
    auto dflt = [](float v) { return static_cast<double>(cli::tidy(v)); };

    bindBoxDetector<VehicleDetector>(
        m, "VehicleDetector",
        "Finds vehicles, labelled \"car\", \"bus\" or \"truck\", with one detection "
        "engine.\n\nCalls on one object run one at a time; use one object per thread for "
        "parallel work.",
        "The vehicles of each image: a list of box dicts (x, y, width, height, score, class, "
        "label, gridCoords), highest score first, in pixels of the image. One list for one "
        "image, a list of lists for a list of images.",
        dflt(d.score), dflt(d.iou));
    bindBoxDetector<VehicleScanner>(
        m, "VehicleScanner",
        "Finds vehicles and vehicle parts with nine labels (\"truck\", \"bus\", \"car\", "
        "\"suv\", \"van\", \"nowindow\", \"iveco\", \"pickup\", \"wheel\") with one "
        "detection engine.",
        "The parts of each image as box dicts, in the model's order.", dflt(d.score), dflt(d.iou));

    py::class_<PyPlateDetector>(m, "VehiclePlateDetector",
                                "Finds licence plates and reads them: a plate engine finds "
                                "and colours plates, a character engine reads each one.")
        .def(
            py::init([](py::object plateEngine, py::object charEngine, float plateScore,
                        float plateIou, float charScore, float charIou, bool twoRows,
                        int candidates, bool correct, float minCharScore, py::object regionEngine) {
                const std::string pe = pathArg(plateEngine);
                const std::string ce = pathArg(charEngine);
                checkEngineFile(pe, "plate_engine");
                checkEngineFile(ce, "char_engine");
                if (candidates < 0) {
                    throw py::value_error("candidates must not be negative, got " +
                                          std::to_string(candidates));
                }
                checkUnit(minCharScore, "min_char_score");
                PlateReadOptions reading;
                reading.twoRows = twoRows;
                reading.candidates = candidates;
                reading.correct = correct;
                reading.minCharScore = minCharScore;
                reading.checkLayout = true;  // valid as the tool reports it
                if (!regionEngine.is_none()) {
                    reading.regionEngine = pathArg(regionEngine);
                    checkEngineFile(reading.regionEngine, "region_engine");
                }
                py::gil_scoped_release nogil;
                return std::make_unique<PyPlateDetector>(pe, ce, plateScore, plateIou, charScore,
                                                         charIou, reading);
            }),
            py::arg("plate_engine"), py::arg("char_engine"),
            py::arg("plate_score") = dflt(p.plateScore), py::arg("plate_iou") = dflt(p.plateIou),
            py::arg("char_score") = dflt(p.charScore), py::arg("char_iou") = dflt(p.charIou),
            py::arg("two_rows") = p.twoRows, py::arg("candidates") = 0,
            py::arg("correct") = p.correct, py::arg("min_char_score") = dflt(p.minCharScore),
            py::arg("region_engine") = py::none(),
            "Loads both engine files with the score and overlap thresholds of each stage. "
            "two_rows: read characters that form two rows top row first (False: every plate "
            "left to right, as one row); correct: a read that is not a valid plate number "
            "becomes the best valid one through look-alike characters (rawText keeps the "
            "read); min_char_score: a read is valid only when each character scores at "
            "least so much; region_engine: an engine that reads the region character again; "
            "candidates: list "
            "up to so many texts of each plate, best first, under \"candidates\".")
        .def("detect", &PyPlateDetector::detect, py::arg("images"), py::arg("only_one") = false,
             (std::string("The plates of each image: dicts (x, y, width, height, color, text), "
                          "the rectangle being the enlarged plate box in image pixels. "
                          "only_one: read only the best plate of each image.\n\n") +
              kImagesDoc)
                 .c_str())
        .def_readonly("plate_engine", &PyPlateDetector::m_plateEngine)
        .def_readonly("char_engine", &PyPlateDetector::m_charEngine)
        .def("__repr__", [](const PyPlateDetector& self) {
            return "quarrow.VehiclePlateDetector('" + self.m_plateEngine + "', '" +
                   self.m_charEngine + "')";
        });

    bindClassifier<VehicleColorClassifier>(
        m, "VehicleColorClassifier",
        "Names the body colour of vehicle crops: \"black\", \"blue\", \"grey\", \"other\", "
        "\"red\", \"white\" or \"yellow\".");
    bindClassifier<VehicleTypeClassifier>(
        m, "VehicleTypeClassifier",
        "Names the type of vehicle crops: \"bus\", \"business_car\", \"construction_truck\", "
        "\"large_truck\", \"sedan\", \"small_truck\", \"suv\", \"tanker\" or \"van\".");

    oneEngineClass<VehicleFeatureEncoder>(
        m, "VehicleFeatureEncoder",
        "Re-identification features of vehicle crops: one vector of raw network outputs per "
        "image; compare them with calVectorDistance. The engine work of all encoders of a "
        "process runs one at a time.")
        .def(py::init([](py::object engine) {
                 const std::string e = pathArg(engine);
                 return loadWithoutGil<PyEncoder>(e, "engine", e);
             }),
             py::arg("engine"), "Loads the feature engine file.")
        .def(
            "encode",
            [](PyEncoder& self, py::object images) {
                return self.call(images, [](VehicleFeatureEncoder& fe, std::vector<cv::Mat>& mats,
                                            std::vector<json>& out) {
                    std::vector<std::vector<float>> features;
                    fe.encode(mats, features);
                    for (const auto& f : features) {
                        out.push_back(cli::featureToJson(f));
                    }
                });
            },
            py::arg("images"),
            (std::string("One feature (a list of floats) per image. "
                         "numpy.asarray(feature, numpy.float32) gives the exact values.\n\n") +
             kImagesDoc)
                .c_str());

    m.def(
        "dumps", [](py::handle value) { return cli::dumpLine(fromPython(value)); },
        py::arg("value"),
        "A result or record as one line of JSON, written by the code that writes the lines of "
        "the quarrow tool: the tool's text for the same values. None is null; str keys only.");

    py::class_<FrameIterator>(m, "FrameIterator", "Frames of an image or video file.")
        .def("__iter__", [](FrameIterator& self) -> FrameIterator& { return self; })
        .def("__next__", &FrameIterator::next);
    m.def(
        "frames",
        [](py::object path, int every) {
            return std::make_unique<FrameIterator>(pathArg(path), every);
        },
        py::arg("path"), py::arg("every") = 1,
        "Iterates over the frames of a video file, or the one frame of an image file: "
        "(index, seconds, image) with the frame's index in the video, its time in seconds "
        "from the first frame as the container stamps it (index / frame rate when it does "
        "not; None for an image) and a numpy.uint8 array of shape (H, W, 3) in BGR order "
        "that owns its pixels. every: keep frames 0, every, 2 * every, ...");

    py::class_<RecordIterator>(m, "RecordIterator", "Records of the frames of one file.")
        .def("__iter__", [](RecordIterator& self) -> RecordIterator& { return self; })
        .def("__next__", &RecordIterator::next);

    py::class_<PyAnalyzer>(
        m, "Analyzer",
        "The whole chain of `quarrow analyze`: vehicles detected, then each vehicle crop "
        "classified by colour and type, its plates read (in the crop, reported in image "
        "pixels) and its feature computed, by whichever engines are given or found in the "
        "engine directory.")
        .def(py::init([](py::object engineDir, py::object vehicleEngine, float score, float iou,
                         py::object colorEngine, py::object typeEngine, py::object featureEngine,
                         py::object plateEngine, py::object charEngine, float plateScore,
                         float plateIou, float charScore, float charIou, bool allPlates,
                         double plateMargin, bool color, bool type, bool plates, bool feature,
                         std::optional<std::vector<std::string>> classes, size_t maxDet,
                         bool normalize, bool twoRows, int candidates, float minPlateScore,
                         bool validOnly, bool allowClassMismatch, bool correct, float minCharScore,
                         py::object regionEngine, bool region) {
                 auto opt = [](const py::object& o) {
                     return o.is_none() ? std::string() : pathArg(o);
                 };
                 cli::AnalyzeEngines e;
                 e.engineDir = engineDir.is_none() ? defaultEngineDir() : pathArg(engineDir);
                 e.vehicle = opt(vehicleEngine);
                 e.color = opt(colorEngine);
                 e.type = opt(typeEngine);
                 e.feature = opt(featureEngine);
                 e.plate = opt(plateEngine);
                 e.chars = opt(charEngine);
                 e.region = opt(regionEngine);
                 e.noRegion = !region;
                 e.noColor = !color;
                 e.noType = !type;
                 e.noPlates = !plates;
                 e.noFeature = !feature;
                 checkUnit(score, "score");
                 checkUnit(iou, "iou");
                 checkUnit(plateScore, "plate_score");
                 checkUnit(plateIou, "plate_iou");
                 checkUnit(charScore, "char_score");
                 checkUnit(charIou, "char_iou");
                 checkUnit(plateMargin, "plate_margin");
                 cli::AnalyzeOptions o;
                 o.vehicles.score = score;
                 o.vehicles.iou = iou;
                 o.plate.plateScore = plateScore;
                 o.plate.plateIou = plateIou;
                 o.plate.charScore = charScore;
                 o.plate.charIou = charIou;
                 o.plate.onlyOne = !allPlates;
                 o.plateMargin = plateMargin;
                 if (classes) {
                     o.vehicles.classes = *classes;
                 }
                 o.vehicles.maxDet = maxDet;
                 o.normalizeFeature = normalize;
                 o.plate.twoRows = twoRows;
                 if (candidates < 0 || candidates > 1000) {
                     throw py::value_error("candidates must lie in [0, 1000], got " +
                                           std::to_string(candidates));
                 }
                 o.plate.candidates = candidates;
                 checkUnit(minPlateScore, "min_plate_score");
                 o.plate.minPlateScore = minPlateScore;
                 o.plate.validOnly = validOnly;
                 o.plate.correct = correct;
                 checkUnit(minCharScore, "min_char_score");
                 o.plate.minCharScore = minCharScore;
                 return std::make_unique<PyAnalyzer>(e, o, allowClassMismatch);
             }),
             py::arg("engine_dir") = py::none(), py::kw_only(),
             py::arg("vehicle_engine") = py::none(), py::arg("score") = dflt(a.vehicles.score),
             py::arg("iou") = dflt(a.vehicles.iou), py::arg("color_engine") = py::none(),
             py::arg("type_engine") = py::none(), py::arg("feature_engine") = py::none(),
             py::arg("plate_engine") = py::none(), py::arg("char_engine") = py::none(),
             py::arg("plate_score") = dflt(a.plate.plateScore),
             py::arg("plate_iou") = dflt(a.plate.plateIou),
             py::arg("char_score") = dflt(a.plate.charScore),
             py::arg("char_iou") = dflt(a.plate.charIou), py::arg("all_plates") = false,
             py::arg("plate_margin") = a.plateMargin, py::arg("color") = true,
             py::arg("type") = true, py::arg("plates") = true, py::arg("feature") = true,
             py::arg("classes") = py::none(), py::arg("max_det") = a.vehicles.maxDet,
             py::arg("normalize") = a.normalizeFeature, py::arg("two_rows") = a.plate.twoRows,
             py::arg("candidates") = a.plate.candidates,
             py::arg("min_plate_score") = dflt(a.plate.minPlateScore),
             py::arg("valid_only") = a.plate.validOnly, py::arg("allow_class_mismatch") = false,
             py::arg("correct") = a.plate.correct,
             py::arg("min_char_score") = dflt(a.plate.minCharScore),
             py::arg("region_engine") = py::none(), py::arg("region") = true,
             "Loads the chain's engines. engine_dir: the directory of the default engine files "
             "(vehicle.engine, color.engine, type.engine, plate.engine, char.engine, "
             "feature.engine; default: $QUARROW_ENGINE_DIR, else the current directory). The "
             "vehicle engine is needed; a stage whose engine is given by path must load, a "
             "default one runs only when its file is there. color, type, plates, feature: "
             "False skips the stage. all_plates: read every plate of a vehicle, not only the "
             "best one. plate_margin: grow each vehicle box by this fraction of its size on "
             "every side before searching it for plates. Thresholds and defaults are those "
             "of `quarrow analyze`. classes: keep only vehicles with these labels; max_det: "
             "at most so many vehicles per image, highest score first (0: no limit); "
             "normalize: features scaled to unit length; two_rows: read plates whose "
             "characters form two rows top row first (False: left to right); candidates: "
             "list the N most likely texts of each plate; min_plate_score, valid_only: report only "
             "plates scoring "
             "at least so much, or whose text is a valid plate number; correct, "
             "min_char_score: as for VehiclePlateDetector; region_engine: the region "
             "engine (default: region.engine of engine_dir when it is there; region=False "
             "reads without one); "
             "allow_class_mismatch: accept an engine with more classes than its task's "
             "labels (with a RuntimeWarning). Raises FileNotFoundError for a missing engine "
             "file, quarrow.Error for one that cannot be loaded, ValueError for an engine "
             "whose classes do not fit its task.")
        .def("analyze", &PyAnalyzer::analyze, py::arg("images"),
             (std::string("The vehicles of each image: box dicts with color, type, plates and "
                          "feature added (null where a stage is skipped for a box without "
                          "pixels in the image). One list for one image, a list of lists for "
                          "a list.\n\n") +
              kImagesDoc)
                 .c_str())
        .def("record", &PyAnalyzer::record, py::arg("image"), py::arg("source") = "",
             py::arg("frame") = 0, py::arg("time") = py::none(),
             "The record of one image as `quarrow analyze` prints it: source, frame, time "
             "(seconds of a video frame; left out when None), width, height and vehicles.")
        .def(
            "analyze_file",
            [](PyAnalyzer& self, py::object path, int every) {
                return std::make_unique<RecordIterator>(self, pathArg(path), every);
            },
            py::keep_alive<0, 1>(), py::arg("path"), py::arg("every") = 1,
            "Iterates over the records of an image file (one) or a video file (one per kept "
            "frame), as `quarrow analyze FILE --every N` prints them; source is path as "
            "given.")
        .def_property_readonly("engines", &PyAnalyzer::engines,
                               "The engine file of each stage (None for a skipped stage).");
}

}  // namespace python
}  // namespace quarrow
