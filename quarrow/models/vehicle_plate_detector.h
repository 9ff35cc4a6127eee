#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/export.h>
#include <quarrow/models/class_model.h>
#include <quarrow/models/detect_model.h>
#include <quarrow/models/plate_format.h>
#include <quarrow/util/algorithm_util.h>

namespace quarrow {

// One possible text of a plate and how likely it is.
struct PlateCandidate {
    std::string text;
    // Geometric mean of the chosen class score of every character box, 0 to 1 for
    // scores in that range.
    float score = 0.0f;
    // isValidPlate(text, the plate's colour)
    bool valid = false;
};

// A plate read. x, y, width, height: the crop rectangle in pixels of the input image, that
// is the detected plate box grown by 0.3 of its height on every side and clamped to the
// image (the region the characters were read in); box is the plate as detected.
struct Plate {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::string color;
    // UTF-8, possibly empty.
    std::string text;
    // The plate box as the plate model returned it: image pixels (not clipped to the
    // image), score and colour class; label empty.
    ObjBox box;
    // The plate model's score for this plate (box.score).
    float score = 0.0f;
    // One score per character of text (Unicode characters, not bytes), in text order: the
    // best class score of the character box it came from. "WJ" comes from one box and
    // gets that box's score twice; an empty text has none.
    std::vector<float> charScores;
    // isValidPlate(text, color)
    bool valid = false;
    // With PlateReadOptions::candidates n > 0: up to n distinct texts, best first, the
    // first equal to rawText; empty when the character model found nothing.
    std::vector<PlateCandidate> candidates;
    // The text as the characters were read; text differs from it only when corrected.
    std::string rawText;
    // With PlateReadOptions::correct: text is a correction of rawText.
    bool corrected = false;
    // The lowest of charScores; 0 for an empty text.
    float minCharScore = 0.0f;
    // With a region classifier: its score for the region character that begins text;
    // below 0 when it did not read one.
    float regionScore = -1.0f;
};

// How plates are read beyond the default (one row, text only, valid = well-formed).
struct PlateReadOptions {
    // Characters forming two rows are read top row first, each row left to right.
    bool twoRows = false;
    // Texts per plate in Plate::candidates; 0 for none.
    int candidates = 0;
    // A read that is not a valid plate number is corrected to the best valid text that
    // differs from it only in characters of confusable pairs (0 D Q O, 1 7 T J, 2 Z, 5 S,
    // 8 B, 6 G, 4 A, U V, E F, P R, C G, M N H, K X) among the classes each character box
    // offers, when that text scores at least correctRatio times the read's score (both
    // the geometric mean of their character scores).
    bool correct = false;
    float correctRatio = 0.8f;
    // A read is valid when it is a valid plate number and minCharScore (the lowest
    // character score of its text) reaches this.
    float minCharScore = 0.0f;
    // A read is valid only when its characters sit as on a plate: a one-row read of seven
    // or eight characters (not "WJ" first) has its widest gap between neighbouring boxes
    // after the second character, where the separator is; a two-row read has two
    // characters in its top row.
    bool checkLayout = false;
    // An engine that reads the region character again: 31 class scores, the regions in
    // the character table's order, for the crop around the first character box in
    // reading order (grown by a quarter of its width and an eighth of its height on
    // every side, clamped to the plate crop). Used for a box the character model reads
    // as a region character; "" for none.
    std::string regionEngine;
};

// Finds licence plates with a plate engine (classes "blue", "green", "yellow", "white")
// and reads each one with a character engine (71 classes: digits, Latin capitals with
// "WJ" in place of "I", region characters and four marks). The images of one call go
// through the plate engine, and then all their plate crops through the character engine,
// in as few runs as each engine's batch allows; the reads are the same as one image per
// call. Calls from several threads are serialised, one at a time; separate readers run
// in parallel.
class QUARROW_EXPORT VehiclePlateDetector {
  public:
    // Load the plate engine, then the character engine (then the region engine); throw
    // QuarrowError when one cannot be loaded or the region engine has not 31 classes. Without
    // options plates are read with the default ones: one row, no candidates.
    VehiclePlateDetector(const std::string& plateModelPath, const std::string& charModelPath,
                         float plateScoreThres, float plateIouThres, float charScoreThres,
                         float charIouThres);
    VehiclePlateDetector(const std::string& plateModelPath, const std::string& charModelPath,
                         float plateScoreThres, float plateIouThres, float charScoreThres,
                         float charIouThres, const PlateReadOptions& options);
    ~VehiclePlateDetector();
    VehiclePlateDetector(const VehiclePlateDetector&) = delete;
    VehiclePlateDetector& operator=(const VehiclePlateDetector&) = delete;

    // Replaces plates with one list per image of img_datas, in order. Each plate box is
    // enlarged by 0.3 of its height on every side and clamped to the image; a plate that
    // leaves no pixel inside the image is dropped. With only_one, only the best plate
    // of each image (the first of equal best scores) is read. Characters are read left
    // to right (ties in x as getSortIndex orders them); a class outside a table adds no
    // character or gives the colour "".
    //
    // With PlateReadOptions::twoRows, the character boxes are tested for two rows: the
    // tilt is the median slope between the centres of box pairs that lie side by side
    // (less than half the median box height apart vertically and at least that far
    // apart horizontally), the vertical centres are levelled by that tilt, and when the
    // widest gap between consecutive levelled centres exceeds half the median box height
    // the boxes above it are the top row. The median and pairwise slopes make a stray box
    // or a tilted plate no reason for a split; a plate without such a gap (a one-row
    // plate, a lone character) reads exactly as without the option.
    //
    // With PlateReadOptions::candidates n, each character box offers up to three classes:
    // its best, and those of its next two best that are in the table and score above 0;
    // the n best combinations of distinct text are listed, scored by the geometric mean
    // of their class scores (ranking as the product of the scores does, that is as the
    // likelihood of independent characters, while staying comparable between plates
    // with different numbers of characters). Equal scores are ordered by the ranks of the
    // characters in reading order, compared as words (the first character whose rank
    // differs decides, the better-ranked first): with offers A/B for the first character
    // and C/D for the second, where A and C score alike and so do B and D, "AD" comes
    // before "BC".
    void detect(std::vector<cv::Mat>& img_datas, std::vector<std::vector<Plate>>& plates,
                bool only_one);

    //
    // With PlateReadOptions::correct, text holds the correction and rawText the read;
    // charScores and minCharScore follow text. valid is isValidPlate(text, color) with
    // minCharScore at least PlateReadOptions::minCharScore.

    // The number of classes each engine gives, and the tables they are read with.
    int plateClassCount() const;
    int charClassCount() const;
    const std::vector<std::string>& colorLabels() const { return colors; }
    const std::vector<std::string>& charLabels() const { return chars; }
    // The region engine's: 0 and the 31 region characters, or 0 and none without one.
    int regionClassCount() const;
    std::vector<std::string> regionLabels() const;

  private:
    // detect on img_datas[0 .. count), all of them 8-bit BGR or empty.
    void readImages(const std::vector<cv::Mat>& img_datas, size_t count,
                    std::vector<std::vector<Plate>>& plates, bool only_one);
    // Whether boxes, read in order, sit as a plate's characters do (checkLayout).
    bool plateLayout(const std::vector<ObjBox>& boxes, const std::vector<int>& order,
                     const std::string& text) const;
    // Reading order of character boxes: indices into boxes.
    std::vector<int> readingOrder(const std::vector<ObjBox>& boxes) const;
    // Fills plate's text, rawText, charScores, minCharScore and, with ranked classes,
    // candidates and a correction from the character boxes (and their ranked classes)
    // in the given reading order.
    void readText(const std::vector<ObjBox>& boxes,
                  const std::vector<std::vector<ClassScore>>* ranked, const std::vector<int>& order,
                  Plate& plate) const;
    // Reads the region character of each crop again where the first box in reading
    // order is one: rewrites that box's class and score (and its ranked classes) and
    // returns the classifier's score per crop, -1 where it did not run.
    std::vector<float> rereadRegions(const std::vector<cv::Mat>& crops,
                                     std::vector<std::vector<ObjBox>>& boxes,
                                     std::vector<std::vector<std::vector<ClassScore>>>& ranked,
                                     const std::vector<std::vector<int>>& orders);
    // The crop rectangle of a plate box in a cols x rows image; its width or height is
    // zero or negative when the box lies outside the image.
    static cv::Rect crop_func(const ObjBox& box, int cols, int rows);

    std::unique_ptr<DetectModel> plateModel;
    std::unique_ptr<DetectModel> charModel;
    std::unique_ptr<ClassModel> regionModel;  // null without PlateReadOptions::regionEngine
    std::vector<std::string> chars;
    std::vector<std::string> colors;
    PlateReadOptions options;
    std::mutex call_mutex;  // held for the whole of detect
};

}  // namespace quarrow
