// SPDX-License-Identifier: MIT
// A uniform grid over an arena's walls and pillars, so that a query near a point looks at the few things nearby
// instead of all of them. Each wall and pillar is listed in every cell its bounding box touches (the cells made larger
// when that would exceed maxGridEntries); a query returns
// everything whose bounding box reaches into the query's box, each once, walls before pillars and each kind in
// index order: the order in which a scan of the whole arena meets them.
#pragma once

#include <cstdint>
#include <vector>

#include "geometry.h"

namespace sim {

// The most entries (a thing listed in a cell) a grid holds: 4 bytes each, 32 MB in all. An arena whose things would
// need more at the preferred cell size gets larger cells.
constexpr double maxGridEntries = 8e6;

class ObstacleGrid {
public:
    ObstacleGrid() = default;
    ObstacleGrid(const std::vector<Segment>& walls, const std::vector<Circle>& pillars);

    // Fills `out` with the things whose bounding boxes reach into [lo, hi]: n < wallCount() stands for wall n,
    // any other n for pillar n - wallCount().
    void near(Vec2 lo, Vec2 hi, std::vector<uint32_t>& out) const;
    // Whether the box [lo, hi] holds the whole grid, so that a query over it would return everything.
    bool covers(Vec2 lo, Vec2 hi) const;
    uint32_t wallCount() const { return wallCount_; }
    double cellSize() const { return cell_; }
    // Entries per cell on average: about what a query of one cell meets.
    double meanEntries() const { return first_.size() > 1 ? double(items_.size()) / double(first_.size() - 1) : 0; }

private:
    int column(double x) const;
    int row(double y) const;

    Vec2 origin_;     // m: the lower left corner of cell (0, 0)
    double cell_ = 1; // m: a cell's side
    int columns_ = 0, rows_ = 0;
    uint32_t wallCount_ = 0;
    std::vector<uint32_t> first_; // cell c's things are items_[first_[c]] to items_[first_[c + 1] - 1]
    std::vector<uint32_t> items_;
};

} // namespace sim
