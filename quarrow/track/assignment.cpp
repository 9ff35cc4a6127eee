#include <cmath>
#include <limits>
#include <stdexcept>

#include <quarrow/track/vehicle_tracker.h>

namespace quarrow {

namespace {

// Stands in for a forbidden pair: larger than any sum of allowed costs the tracker makes
// (each at most a few units), small enough that sums of it stay exact in double.
constexpr double kForbidden = 1e9;

// Hungarian method on rows <= cols (potentials u, v; p[j] is the row given column j).
std::vector<int> solveWide(const std::vector<double>& a, size_t n, size_t m) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> u(n + 1, 0.0), v(m + 1, 0.0);
    std::vector<size_t> p(m + 1, 0), way(m + 1, 0);
    auto cost = [&](size_t i, size_t j) {
        const double c = a[(i - 1) * m + (j - 1)];
        return std::isfinite(c) ? c : kForbidden;
    };
    for (size_t i = 1; i <= n; ++i) {
        p[0] = i;
        size_t j0 = 0;
        std::vector<double> minv(m + 1, inf);
        std::vector<char> used(m + 1, 0);
        do {
            used[j0] = 1;
            const size_t i0 = p[j0];
            double delta = inf;
            size_t j1 = 0;
            for (size_t j = 1; j <= m; ++j) {
                if (used[j]) {
                    continue;
                }
                const double cur = cost(i0, j) - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            for (size_t j = 0; j <= m; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        do {
            const size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<int> rowToCol(n, -1);
    for (size_t j = 1; j <= m; ++j) {
        if (p[j] != 0 && std::isfinite(a[(p[j] - 1) * m + (j - 1)])) {
            rowToCol[p[j] - 1] = static_cast<int>(j - 1);
        }
    }
    return rowToCol;
}

}  // namespace

std::vector<int> solveAssignment(const std::vector<double>& cost, size_t rows, size_t cols) {
    if (rows != 0 && cols > cost.size() / rows) {
        throw std::invalid_argument("solveAssignment: cost holds fewer than rows x cols entries");
    }
    if (rows == 0 || cols == 0) {
        return std::vector<int>(rows, -1);
    }
    if (rows <= cols) {
        return solveWide(cost, rows, cols);
    }
    // More rows than columns: solve the transpose and turn the answer round.
    std::vector<double> t(rows * cols);
    for (size_t i = 0; i < rows; ++i) {
        for (size_t j = 0; j < cols; ++j) {
            t[j * rows + i] = cost[i * cols + j];
        }
    }
    const std::vector<int> colToRow = solveWide(t, cols, rows);
    std::vector<int> rowToCol(rows, -1);
    for (size_t j = 0; j < cols; ++j) {
        if (colToRow[j] >= 0) {
            rowToCol[static_cast<size_t>(colToRow[j])] = static_cast<int>(j);
        }
    }
    return rowToCol;
}

}  // namespace quarrow
