// SPDX-License-Identifier: MIT
#include "grid.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace sim {
namespace {

// A cell a little larger than a robot's reach (body and proximity range, 8.5 cm): a robot's queries then touch
// 2 x 2 to 3 x 3 cells.
constexpr double preferredCell = 0.1; // m
constexpr double mostCells = 4e6;     // a larger arena gets larger cells
constexpr double boxSlack = 1e-9;     // m added around every bounding box against rounding at cell edges

struct Box {
    Vec2 lo, hi;
};

Box boxOf(const Segment& s)
{
    return {{std::min(s.a.x, s.b.x) - boxSlack, std::min(s.a.y, s.b.y) - boxSlack},
            {std::max(s.a.x, s.b.x) + boxSlack, std::max(s.a.y, s.b.y) + boxSlack}};
}

Box boxOf(const Circle& c)
{
    const double r = c.radius + boxSlack;
    return {{c.centre.x - r, c.centre.y - r}, {c.centre.x + r, c.centre.y + r}};
}

} // namespace

ObstacleGrid::ObstacleGrid(const std::vector<Segment>& walls, const std::vector<Circle>& pillars)
    : wallCount_(static_cast<uint32_t>(walls.size()))
{
    std::vector<Box> boxes;
    for (const Segment& w : walls) boxes.push_back(boxOf(w));
    for (const Circle& p : pillars) boxes.push_back(boxOf(p));
    if (boxes.empty()) return;
    Box all = boxes.front();
    for (const Box& b : boxes) {
        all.lo = {std::min(all.lo.x, b.lo.x), std::min(all.lo.y, b.lo.y)};
        all.hi = {std::max(all.hi.x, b.hi.x), std::max(all.hi.y, b.hi.y)};
    }
    const double width = all.hi.x - all.lo.x, height = all.hi.y - all.lo.y;
    origin_ = all.lo;
    // Every thing is listed in every cell its box touches: large things over small cells would list one thing
    // millions of times. The entries are counted (in doubles: no wrap) before anything is allocated, and the cells
    // made larger until they fit in maxGridEntries; a query then meets more things, but memory stays bounded.
    auto entriesFor = [&](double cell) {
        double entries = 0;
        for (const Box& b : boxes)
            entries += (std::floor((b.hi.x - all.lo.x) / cell) - std::floor((b.lo.x - all.lo.x) / cell) + 1) *
                       (std::floor((b.hi.y - all.lo.y) / cell) - std::floor((b.lo.y - all.lo.y) / cell) + 1);
        return entries;
    };
    cell_ = std::max(preferredCell, std::sqrt(width * height / mostCells));
    for (double entries = entriesFor(cell_); entries > maxGridEntries; entries = entriesFor(cell_)) {
        // Whole-arena cells list each thing once at most four times: there is always a size that fits.
        if (cell_ > 2 * std::max(width, height))
            throw std::length_error("the obstacle grid needs " + std::to_string(entries) + " entries, more than " +
                                    std::to_string(maxGridEntries));
        cell_ *= std::max(1.1, std::sqrt(entries / maxGridEntries));
    }
    columns_ = static_cast<int>(width / cell_) + 1;
    rows_ = static_cast<int>(height / cell_) + 1;

    // Two passes: count per cell, then place; items_ ends up in index order within each cell.
    const auto cells = static_cast<size_t>(columns_) * static_cast<size_t>(rows_);
    std::vector<uint32_t> count(cells + 1, 0);
    auto forEachCell = [&](const Box& b, auto&& f) {
        for (int y = row(b.lo.y); y <= row(b.hi.y); ++y)
            for (int x = column(b.lo.x); x <= column(b.hi.x); ++x) f(static_cast<size_t>(y) * columns_ + x);
    };
    for (const Box& b : boxes) forEachCell(b, [&](size_t c) { ++count[c + 1]; });
    first_.assign(cells + 1, 0);
    for (size_t c = 0; c < cells; ++c) first_[c + 1] = first_[c] + count[c + 1];
    items_.resize(first_[cells]);
    std::vector<uint32_t> fill(first_.begin(), first_.end() - 1);
    for (uint32_t n = 0; n < boxes.size(); ++n) forEachCell(boxes[n], [&](size_t c) { items_[fill[c]++] = n; });
}

int ObstacleGrid::column(double x) const
{
    return std::clamp(static_cast<int>(std::floor((x - origin_.x) / cell_)), 0, columns_ - 1);
}

int ObstacleGrid::row(double y) const
{
    return std::clamp(static_cast<int>(std::floor((y - origin_.y) / cell_)), 0, rows_ - 1);
}

bool ObstacleGrid::covers(Vec2 lo, Vec2 hi) const
{
    return lo.x <= origin_.x && lo.y <= origin_.y && hi.x >= origin_.x + columns_ * cell_ &&
           hi.y >= origin_.y + rows_ * cell_;
}

void ObstacleGrid::near(Vec2 lo, Vec2 hi, std::vector<uint32_t>& out) const
{
    out.clear();
    if (columns_ == 0) return;
    // A box wholly outside the grid meets nothing; clamping alone would pull it onto the edge cells.
    if (hi.x < origin_.x || hi.y < origin_.y || lo.x > origin_.x + columns_ * cell_ || lo.y > origin_.y + rows_ * cell_)
        return;
    const int x0 = column(lo.x), x1 = column(hi.x), y0 = row(lo.y), y1 = row(hi.y);
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const size_t c = static_cast<size_t>(y) * columns_ + x;
            out.insert(out.end(), items_.begin() + first_[c], items_.begin() + first_[c + 1]);
        }
    if (x0 != x1 || y0 != y1) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
}

} // namespace sim
