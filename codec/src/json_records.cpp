// normalize_row: a row's members put in key order, of a repeated key the
// last given kept.
#include "json_records.h"

#include <algorithm>
#include <cstddef>

namespace brevmark {

void normalize_row(JsonRow& row) {
    auto before = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Short names are compared without a call, byte by byte as unsigned
    // values, which is the order of std::string_view's comparison.
    auto ascending = [](std::string_view a, std::string_view b) {
        std::size_t n = std::min(a.size(), b.size());
        if (n > 16) return a < b;
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
        }
        return a.size() < b.size();
    };
    bool ordered = true;
    for (std::size_t i = 1; i < row.size() && ordered; ++i) ordered = ascending(row[i - 1].first, row[i].first);
    if (ordered) return;  // the usual row: sorted, no key twice
    if (row.size() <= 16) {
        // Insertion sort: stable, and without the buffer stable_sort takes.
        for (std::size_t i = 1; i < row.size(); ++i) {
            auto moving = row[i];
            std::size_t j = i;
            for (; j > 0 && before(moving, row[j - 1]); --j) row[j] = row[j - 1];
            row[j] = moving;
        }
    } else {
        std::stable_sort(row.begin(), row.end(), before);
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i + 1 < row.size() && row[i + 1].first == row[i].first) continue;  // the later one wins
        row[out++] = row[i];
    }
    row.resize(out);
}

}  // namespace brevmark
