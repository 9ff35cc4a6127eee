/*
 * Normalises feature vectors and takes the Euclidean distance between them, so only direction
 * counts; the list version pairs its inputs by index and calls the single version for each pair.
 */
#include <quarrow/util/algorithm_util.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace quarrow {

double calVectorDistance(std::vector<float> f1, std::vector<float> f2) {
    if (f2.size() < f1.size()) {
        throw std::invalid_argument("calVectorDistance: second vector shorter than the first");
    }
    // Entries of f2 past this length count neither in its norm nor in the distance.
    size_t n = f1.size();
    double eDisTmp1 = 0;
    double eDisTmp2 = 0;
    for (size_t i = 0; i < n; ++i) {
        // Squares in single precision, sums in double.
        float sq1 = f1[i] * f1[i];
        float sq2 = f2[i] * f2[i];
        eDisTmp1 += sq1;
        eDisTmp2 += sq2;
    }
    double eDis1 = std::sqrt(eDisTmp1);
    double eDis2 = std::sqrt(eDisTmp2);
    double dDisTmp = 0;
    for (size_t i = 0; i < n; ++i) {
        // For example, {3, 4} and {4, 3} become {0.6, 0.8} and {0.8, 0.6}, giving sqrt(0.08),
        // about 0.28. An all-zero vector divides 0 by 0 here, which makes the result NaN.
        double d = static_cast<double>(f1[i]) / eDis1 - static_cast<double>(f2[i]) / eDis2;
        dDisTmp += d * d;
    }
    return std::sqrt(dDisTmp);
}

std::vector<double> calVectorDistances(std::vector<std::vector<float>> fs1,
                                       std::vector<std::vector<float>> fs2) {
    if (fs2.size() < fs1.size()) {
        throw std::invalid_argument("calVectorDistances: second list shorter than the first");
    }
    std::vector<double> distants;
    distants.reserve(fs1.size());
    for (size_t i = 0; i < fs1.size(); ++i) {
        // A pair whose second vector is shorter throws from here, and the distances gathered so
        // far are discarded.
        distants.push_back(calVectorDistance(fs1[i], fs2[i]));
    }
    return distants;
}

}  // namespace quarrow
