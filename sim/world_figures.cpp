// SPDX-License-Identifier: MIT
// The world's figures: what each step adds to the run's account of every robot (distance, standstills, progress,
// regions, coverage, clearance, contacts, trail), and the reachable cells that coverage is a share of.
#include "world.h"

namespace sim {
namespace {

constexpr double stallSpeed = 0.005;  // m/s: slower than this and
constexpr double stallTurnRate = 0.2; // rad/s: turning slower than this, a robot counts as stalled
constexpr double samePlace = 0.01;    // m: standing this close to where a standstill began adds to it
constexpr double nothingNear = 1e9;   // m: the clearance of an arena with no wall or obstacle
constexpr double boxMargin = 1e-6;    // m added to a query box against rounding at its edge

// A step in which the robot moved `moved` (m) and turned at `turnRate` (rad/s).
void noteStandstill(Robot& r, double moved, double turnRate)
{
    if (!(moved / stepSeconds < stallSpeed && std::abs(turnRate) < stallTurnRate)) return;
    r.stalledSeconds += stepSeconds;
    // Standing time adds up per place, so that a robot that jitters or creeps in front of something shows one
    // mark there; a place it stood at for a second or less gives way to the next one.
    auto& places = r.standstills;
    if (places.empty() || length(places.back().at - r.pose.position) >= samePlace) {
        if (!places.empty() && places.back().seconds <= longStandstill) places.pop_back();
        places.push_back({r.pose.position, 0});
    }
    places.back().seconds += stepSeconds;
}

void noteProgress(Robot& r, double moved)
{
    if (!(moved / stepSeconds < progressSpeed)) {
        r.currentNotProgressing = 0;
        return;
    }
    auto& stretches = r.notProgressing;
    if (r.currentNotProgressing == 0) {
        if (!stretches.empty() && stretches.back().seconds <= longStandstill) stretches.pop_back();
        stretches.push_back({r.pose.position, 0});
    }
    r.currentNotProgressing += stepSeconds;
    stretches.back().seconds += stepSeconds;
    r.notProgressingSeconds += stepSeconds;
    r.longestNotProgressing = std::max(r.longestNotProgressing, r.currentNotProgressing);
}

// A contact counts where it begins.
void noteContacts(Robot& r, bool wasTouchingObstacle, bool wasTouchingRobot)
{
    if (r.touchingObstacle && !wasTouchingObstacle) {
        ++r.obstacleContacts;
        r.contactPoints.push_back(r.pose.position);
    }
    if (r.touchingRobot && !wasTouchingRobot) {
        ++r.robotContacts;
        r.robotContactPoints.push_back(r.pose.position);
    }
}

// The lattice of points that stand for the arena in the search for reachable cells, and the flood fill over it.
class ReachLattice {
public:
    ReachLattice(double width, double height, double step)
        : width_(width), height_(height), step_(step), columns_(static_cast<size_t>(std::ceil(width / step))),
          rows_(static_cast<size_t>(std::ceil(height / step))), state_(columns_ * rows_, 0)
    {}
    Vec2 at(size_t c, size_t r) const { return Vec2 {(c + 0.5) * step_, (r + 0.5) * step_}; }
    double step() const { return step_; }
    // Queues the points around `p` where the body fits.
    template <class Fits>
    void seedAround(Vec2 p, Fits&& fits)
    {
        const auto c = std::min(columns_ - 1, static_cast<size_t>(p.x / step_));
        const auto r = std::min(rows_ - 1, static_cast<size_t>(p.y / step_));
        for (size_t dr = r > 0 ? r - 1 : 0; dr <= std::min(rows_ - 1, r + 1); ++dr)
            for (size_t dc = c > 0 ? c - 1 : 0; dc <= std::min(columns_ - 1, c + 1); ++dc) visit(dc, dr, fits);
    }
    // Calls reached(point) for every point the flood reaches (4 neighbours) from the queued ones.
    template <class Fits, class Reached>
    void flood(Fits&& fits, Reached&& reached)
    {
        while (!queue_.empty()) {
            const size_t n = queue_.back();
            queue_.pop_back();
            const size_t c = n % columns_, r = n / columns_;
            reached(at(c, r));
            if (c > 0) visit(c - 1, r, fits);
            if (c + 1 < columns_) visit(c + 1, r, fits);
            if (r > 0) visit(c, r - 1, fits);
            if (r + 1 < rows_) visit(c, r + 1, fits);
        }
    }

private:
    template <class Fits>
    void visit(size_t c, size_t r, Fits&& fits)
    {
        uint8_t& s = state_[r * columns_ + c];
        if (s != 0) return;
        const Vec2 p = at(c, r);
        const bool fit = p.x >= robotRadius && p.y >= robotRadius && p.x <= width_ - robotRadius &&
                         p.y <= height_ - robotRadius && fits(p);
        s = fit ? 2 : 1;
        if (fit) queue_.push_back(r * columns_ + c);
    }

    double width_, height_, step_;
    size_t columns_, rows_;
    std::vector<uint8_t> state_; // 0 not yet looked at, 1 the body does not fit, 2 reachable (and queued)
    std::vector<size_t> queue_;
};

} // namespace

void World::account(const Motion& motion)
{
    const double now = static_cast<double>(steps_) * stepSeconds;
    for (size_t k = 0; k < robots_.size(); ++k) {
        Robot& r = robots_[k];
        const double moved = length(r.pose.position - motion.start[k]);
        r.distance += moved;
        noteStandstill(r, moved, motion.turnRate[k]);
        noteProgress(r, moved);
        noteRegions(r, now);
        if (const uint64_t cell = cellOf(r.pose.position); cell != r.lastCell) {
            r.lastCell = cell;
            if (cell != UINT64_MAX) r.cellsEntered.insert(cell);
        }
        r.leastClearance = std::min(r.leastClearance, std::max(0.0, clearanceBelow(r.pose.position, r.leastClearance)));
        // (leastClearance is at most clearanceReach: the search box is bounded by it.)
        noteContacts(r, motion.wasTouchingObstacle[k], motion.wasTouchingRobot[k]);
        if (steps_ % trailEvery == 0) r.trail.push_back(r.pose.position);
    }
}

void World::noteRegions(Robot& r, double now) const
{
    for (size_t n = 0; n < arena_.regions.size(); ++n) {
        Robot::RegionVisit& v = r.regions[n];
        const bool inside = arena_.regions[n].contains(r.pose.position);
        if (inside && !v.inside && v.enteredAt < 0) v.enteredAt = now;
        if (!inside && v.inside && v.leftAt < 0) v.leftAt = now;
        v.inside = inside;
    }
}

uint64_t World::cellOf(Vec2 p) const
{
    // Outside the frame (an arena without a boundary lets a robot leave it): no cell.
    if (!(p.x >= 0 && p.y >= 0 && p.x < arena_.width && p.y < arena_.height)) return UINT64_MAX;
    const auto column = std::min(cellColumns_ - 1, static_cast<uint64_t>(p.x / coverageCell));
    const auto row = std::min(cellRows_ - 1, static_cast<uint64_t>(p.y / coverageCell));
    return row * cellColumns_ + column;
}

void World::findReachable() const
{
    if (reachableCount_) return;
    const double w = arena_.width, h = arena_.height;
    // A point's test meets the things of the 2 x 2 grid cells around it, about.
    const double testsPerPoint =
        indexed_ ? 1 + 4 * grid_.meanEntries() : 1 + static_cast<double>(arena_.walls.size() + arena_.pillars.size());
    const double points = std::max(1.0, std::min(maxReachPoints, maxReachTests / testsPerPoint));
    ReachLattice lattice(w, h, std::max(reachStep, std::sqrt(w * h / points)));
    auto fits = [&](Vec2 p) { return clearanceBelow(p, 0) >= 0; };
    std::vector<bool> reachable(cellColumns_ * cellRows_, false);
    for (size_t k = 0; k < robots_.size(); ++k) {
        const Vec2 p = arena_.starts[k % arena_.starts.size()].position;
        if (const uint64_t cell = cellOf(p); cell != UINT64_MAX) reachable[cell] = true;
        lattice.seedAround(p, fits);
    }
    lattice.flood(fits, [&](Vec2 p) { markCellsOf(p, lattice.step(), reachable); });
    reachableCount_ = static_cast<size_t>(std::count(reachable.begin(), reachable.end(), true));
}

void World::markCellsOf(Vec2 p, double step, std::vector<bool>& reachable) const
{
    // Every cell whose area the lattice point stands for: the one it lies in, or all of them in a coarse lattice.
    const double w = arena_.width, h = arena_.height;
    const double half = step > coverageCell ? step / 2 : 0;
    const uint64_t lo = cellOf({std::max(0.0, p.x - half), std::max(0.0, p.y - half)});
    const uint64_t hi = cellOf({std::min(w - 1e-9, p.x + half), std::min(h - 1e-9, p.y + half)});
    if (lo == UINT64_MAX || hi == UINT64_MAX) return;
    for (uint64_t y = lo / cellColumns_; y <= hi / cellColumns_; ++y)
        for (uint64_t x = lo % cellColumns_; x <= hi % cellColumns_; ++x) reachable[y * cellColumns_ + x] = true;
}

size_t World::reachableCells() const
{
    findReachable();
    return *reachableCount_;
}

double World::coverage(int robot) const
{
    findReachable();
    if (*reachableCount_ == 0) return 0;
    // A centre may enter a cell the lattice missed (a coarse lattice, a push): the share is then capped at 1.
    return std::min(1.0,
                    static_cast<double>(robots_[robot].cellsEntered.size()) / static_cast<double>(*reachableCount_));
}

double World::clearance(Vec2 centre) const
{
    double least = nothingNear;
    for (const Segment& wall : arena_.walls) least = std::min(least, length(centre - closestPoint(wall, centre)));
    for (const Circle& pillar : arena_.pillars) least = std::min(least, length(centre - pillar.centre) - pillar.radius);
    return least - robotRadius;
}

double World::clearanceBelow(Vec2 centre, double bound) const
{
    // Anything outside the box centre +- (bound + body) is farther than `bound` from the body's edge, so the
    // nearest thing in the box gives the clearance whenever it is below `bound`.
    const double half = bound + robotRadius + boxMargin;
    const Vec2 lo = centre - Vec2 {half, half}, hi = centre + Vec2 {half, half};
    if (!indexed_ || grid_.covers(lo, hi)) return clearance(centre);
    grid_.near(lo, hi, nearby_);
    const uint32_t walls = grid_.wallCount();
    double least = nothingNear;
    for (uint32_t n : nearby_) {
        if (n < walls) {
            least = std::min(least, length(centre - closestPoint(arena_.walls[n], centre)));
        } else {
            const Circle& pillar = arena_.pillars[n - walls];
            least = std::min(least, length(centre - pillar.centre) - pillar.radius);
        }
    }
    return least - robotRadius;
}

} // namespace sim
