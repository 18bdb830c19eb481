#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the unseen arenas (README.md describes each) into this folder, the same files each time.

Usage: tests/sim/arenas/unseen/make_arenas.py [-o FOLDER] [NAME...]   (every arena into this folder by default)

Plain Python 3, no packages. Units: metres and degrees, as in an arena file. What is drawn at random (the 85 boxes'
turns, the posts' offsets, the clutter) comes from random.Random with a fixed seed per arena. Nothing here knows or
runs a steering rule; tests/sim/unseen_arena_test.cpp checks what the descriptions claim of the geometry.
"""

import json
import math
import os
import random
import sys

ROBOT_RADIUS = 0.025  # m: a robot is 5 cm across (sim/body.h)
POST_RADIUS = 0.005  # m: posts 1 cm across


# --- geometry -----------------------------------------------------------------------------------------------------

def rot(v, degrees):
    a = math.radians(degrees)
    return (v[0] * math.cos(a) - v[1] * math.sin(a), v[0] * math.sin(a) + v[1] * math.cos(a))


def add(a, b):
    return (a[0] + b[0], a[1] + b[1])


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1])


def scale(k, a):
    return (k * a[0], k * a[1])


def norm(a):
    return math.hypot(a[0], a[1])


def point_segment(p, a, b):
    ab = sub(b, a)
    l2 = ab[0] ** 2 + ab[1] ** 2
    t = 0.0 if l2 == 0 else max(0.0, min(1.0, ((p[0] - a[0]) * ab[0] + (p[1] - a[1]) * ab[1]) / l2))
    return norm(sub(p, add(a, scale(t, ab))))


def inside_convex(poly, p):
    sign = 0
    for k in range(len(poly)):
        a, b = poly[k], poly[(k + 1) % len(poly)]
        c = (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0])
        s = 1 if c > 0 else -1 if c < 0 else 0
        if s and sign and s != sign:
            return False
        sign = sign or s
    return True


def edges(poly):
    return [(poly[k], poly[(k + 1) % len(poly)]) for k in range(len(poly))]


def segments_cross(a, b, c, d):
    def side(p, q, r):
        return (q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0])
    return side(a, b, c) * side(a, b, d) < 0 and side(c, d, a) * side(c, d, b) < 0


def segment_segment(a, b, c, d):
    if segments_cross(a, b, c, d):
        return 0.0
    return min(point_segment(a, c, d), point_segment(b, c, d), point_segment(c, a, b), point_segment(d, a, b))


class Shape:
    """A convex polygon or a disc: an obstacle as the bodies meet it."""

    def __init__(self, polygon=None, centre=None, radius=0.0):
        self.polygon, self.centre, self.radius = polygon, centre, radius

    def distance_to_point(self, p):
        if self.polygon is None:
            return max(0.0, norm(sub(p, self.centre)) - self.radius)
        if inside_convex(self.polygon, p):
            return 0.0
        return min(point_segment(p, a, b) for a, b in edges(self.polygon))

    def distance_to_segment(self, a, b):
        if self.polygon is None:
            return max(0.0, point_segment(self.centre, a, b) - self.radius)
        if inside_convex(self.polygon, a) or inside_convex(self.polygon, b):
            return 0.0
        return min(segment_segment(a, b, c, d) for c, d in edges(self.polygon))

    def distance(self, other):
        if self.polygon is None and other.polygon is None:
            return max(0.0, norm(sub(self.centre, other.centre)) - self.radius - other.radius)
        if self.polygon is None:
            return other.distance(self)
        if other.polygon is None:
            return max(0.0, self.distance_to_point(other.centre) - other.radius)
        if any(inside_convex(other.polygon, p) for p in self.polygon) or \
                any(inside_convex(self.polygon, p) for p in other.polygon):
            return 0.0
        return min(segment_segment(a, b, c, d) for a, b in edges(self.polygon) for c, d in edges(other.polygon))

    def bounds(self):
        if self.polygon is None:
            r = self.radius
            return (self.centre[0] - r, self.centre[1] - r, self.centre[0] + r, self.centre[1] + r)
        xs = [p[0] for p in self.polygon]
        ys = [p[1] for p in self.polygon]
        return (min(xs), min(ys), max(xs), max(ys))


def box(centre, size, angle):
    w, h = size[0] / 2, size[1] / 2
    return [add(centre, rot(c, angle)) for c in ((-w, -h), (w, -h), (w, h), (-w, h))]


def frame_distance(shape, width, height):
    x0, y0, x1, y1 = shape.bounds()
    return min(x0, y0, width - x1, height - y1)


def regular(centre, apothem, sides, first=0.0):
    """A regular polygon whose sides are `apothem` from the centre, its corners at first + (k + 1/2) steps: two of
    them with the same sides and first corner have parallel sides exactly apothem1 - apothem2 apart."""
    step = 360.0 / sides
    r = apothem / math.cos(math.radians(step / 2))
    return [add(centre, rot((r, 0.0), first + (k + 0.5) * step)) for k in range(sides)]


def loop(points):
    return [(points[k], points[(k + 1) % len(points)]) for k in range(len(points))]


def offset_polyline(points, o):
    """The polyline moved `o` to its left, mitred at each corner."""
    out = []
    for k, p in enumerate(points):
        dirs = []
        if k > 0:
            dirs.append(sub(p, points[k - 1]))
        if k + 1 < len(points):
            dirs.append(sub(points[k + 1], p))
        normals = [(-d[1] / norm(d), d[0] / norm(d)) for d in dirs]
        if len(normals) == 1:
            out.append(add(p, scale(o, normals[0])))
        else:
            n1, n2 = normals
            m = scale(1 / (1 + n1[0] * n2[0] + n1[1] * n2[1]), add(n1, n2))
            out.append(add(p, scale(o, m)))
    return out


# --- the file -----------------------------------------------------------------------------------------------------

def r5(v):
    v = round(v, 5)
    return 0.0 if v == 0 else v


def number(v):
    text = repr(r5(v))
    return text[:-2] if text.endswith(".0") else text


def listed(values):
    return "[" + ", ".join(number(v) for v in values) + "]"


class Arena:
    def __init__(self, name, width, height, boundary=True):
        self.name, self.width, self.height, self.boundary = name, width, height, boundary
        self.walls, self.pillars, self.blocks, self.regions, self.starts = [], [], [], [], []
        self.shapes = []  # every obstacle, as written (rounded), for the generator's own checks

    def wall(self, a, b):
        self.walls.append((a, b))

    def polyline(self, points):
        for k in range(len(points) - 1):
            self.wall(points[k], points[k + 1])

    def pillar(self, centre, radius):
        c, r = (r5(centre[0]), r5(centre[1])), r5(radius)
        self.pillars.append((c, r))
        self.shapes.append(Shape(centre=c, radius=r))

    def rect(self, centre, size, angle=0.0):
        c, s, a = (r5(centre[0]), r5(centre[1])), (r5(size[0]), r5(size[1])), round(angle, 3)
        self.blocks.append({"centre": c, "size": s, "angle": a})
        self.shapes.append(Shape(polygon=box(c, s, a)))

    def polygon(self, points):
        pts = [(r5(p[0]), r5(p[1])) for p in points]
        self.blocks.append({"polygon": pts})
        self.shapes.append(Shape(polygon=pts))

    def region(self, name, kind, polygon=None, rect=None):
        self.regions.append((name, kind, polygon, rect))

    def start(self, x, y, heading):
        self.starts.append((x, y, heading % 360))

    def clearance(self, p):
        """From the point to the nearest thing a body meets (frame, walls, obstacles)."""
        d = min(p[0], p[1], self.width - p[0], self.height - p[1])
        for a, b in self.walls:
            d = min(d, point_segment(p, a, b))
        for s in self.shapes:
            d = min(d, s.distance_to_point(p))
        return d

    def check_starts(self):
        for k, (x, y, _) in enumerate(self.starts):
            c = self.clearance((x, y))
            if c < ROBOT_RADIUS + 0.01:
                raise SystemExit(f"{self.name}: start {k} has {100 * (c - ROBOT_RADIUS):.1f} cm around its body")
            for j in range(k):
                if norm(sub((x, y), self.starts[j][:2])) < 2 * ROBOT_RADIUS + 0.02:
                    raise SystemExit(f"{self.name}: starts {j} and {k} are too close")

    def text(self, comment):
        lines = ["// " + comment, "{", f'  "name": {json.dumps(self.name)},',
                 f'  "size": {listed((self.width, self.height))},',
                 f'  "boundary": {"true" if self.boundary else "false"},']
        if self.walls:
            lines.append('  "walls": [' + ", ".join(listed(a + b) for a, b in self.walls) + "],")
        if self.pillars:
            lines.append('  "pillars": [' + ", ".join(listed(c + (r,)) for c, r in self.pillars) + "],")
        if self.blocks:
            items = []
            for b in self.blocks:
                if "polygon" in b:
                    items.append('{"polygon": [' + ", ".join(listed(p) for p in b["polygon"]) + "]}")
                else:
                    items.append('{"centre": ' + listed(b["centre"]) + ', "size": ' + listed(b["size"]) +
                                 ', "angle": ' + number(b["angle"]) + "}")
            lines.append('  "blocks": [' + ", ".join(items) + "],")
        if self.regions:
            items = []
            for name, kind, polygon, rect in self.regions:
                shape = ('"polygon": [' + ", ".join(listed(p) for p in polygon) + "]") if polygon else \
                    ('"rect": {"centre": ' + listed(rect[0]) + ', "size": ' + listed(rect[1]) + ', "angle": 0}')
                items.append(f'{{"name": "{name}", "kind": "{kind}", {shape}}}')
            lines.append('  "regions": [' + ", ".join(items) + "],")
        lines.append('  "starts": [' + ", ".join(listed(s) for s in self.starts) + "]")
        lines.append("}")
        return "\n".join(lines) + "\n"


ARENAS = []


def arena(comment):
    def register(make):
        ARENAS.append((make, comment))
        return make
    return register


# --- kinds the suite met before -----------------------------------------------------------------------------------

@arena("A corridor 20 cm wide and 1.5 m long, open at both ends, with five baffles 25 cm apart from alternate sides "
       "leaving 9 cm (1.8 robot diameters) beside each; robots 0 and 1 start inside between baffles, facing each "
       "other.")
def chicane():
    a = Arena("chicane", 2.1, 0.8)
    south, north, x0, x1 = 0.3, 0.5, 0.3, 1.8
    a.wall((x0, south), (x1, south))
    a.wall((x0, north), (x1, north))
    for k in range(5):
        x = 0.55 + 0.25 * k
        if k % 2 == 0:
            a.wall((x, south), (x, south + 0.11))
        else:
            a.wall((x, north), (x, north - 0.11))
    a.region("corridor", "trap", rect=((1.05, 0.4), (1.5, 0.2)))
    for s in ((0.675, 0.4, 0), (1.425, 0.4, 180), (0.12, 0.4, 0), (1.98, 0.4, 180),
              (0.6, 0.15, 0), (1.5, 0.15, 180), (1.5, 0.65, 180), (0.6, 0.65, 0)):
        a.start(*s)
    return a


@arena("A zigzag corridor 12 cm wide (2.4 robot diameters) of six legs 35 cm long turning 60 degrees alternately "
       "left and right, open at both ends; robots 0 and 1 start inside, in the second and fifth legs, facing each "
       "other.")
def zigzag():
    a = Arena("zigzag", 2.4, 0.9)
    leg, half = 0.35, 0.06
    centre = [(0.29, 0.3625)]
    for k in range(6):
        centre.append(add(centre[-1], rot((leg, 0.0), 30 if k % 2 == 0 else -30)))
    left, right = offset_polyline(centre, half), offset_polyline(centre, -half)
    a.polyline(left)
    a.polyline(right)
    a.region("corridor", "trap", polygon=[(r5(p[0]), r5(p[1])) for p in left + right[::-1]])
    mid = [scale(0.5, add(centre[k], centre[k + 1])) for k in range(6)]
    a.start(mid[1][0], mid[1][1], -30)  # along the second leg, towards the fifth
    a.start(mid[4][0], mid[4][1], 210)  # back along the fifth leg
    outside = add(centre[0], rot((-0.15, 0.0), 30))
    a.start(outside[0], outside[1], 30)
    outside = add(centre[6], rot((0.15, 0.0), -30))
    a.start(outside[0], outside[1], 150)
    return a


@arena("A square spiral of one thin wall whose laps are 15 cm apart: a corridor 15 cm wide (3 robot diameters) "
       "winding about two turns from an open outer end to a dead end at the centre; robot 0 starts in the dead end.")
def spiral():
    a = Arena("spiral", 1.4, 1.4)
    step, c = 0.15, (0.625, 0.7)
    points, heading = [c], 0
    for n in (1, 1, 2, 2, 3, 3, 4, 4, 5):
        points.append(add(points[-1], rot((n * step, 0.0), heading)))
        heading += 90
    a.polyline(points)
    a.region("spiral", "trap", rect=((c[0] + 0.5 * step, c[1]), (5 * step, 4 * step)))
    a.start(c[0] + step / 2, c[1] + step / 2, 0)  # the dead end, facing its wall
    a.start(c[0], c[1] + 1.5 * step, 180)  # the third lap, facing the way out
    a.start(0.15, 0.15, 45)
    a.start(1.25, 0.25, 150)
    return a


@arena("A round room about 1.6 m across walled by 24 straight boards with 1 cm between neighbours (closed to a "
       "robot); nothing inside.")
def round_room():
    a = Arena("round-room", 1.7, 1.7)
    c, side, n = (0.85, 0.85), 0.21, 24
    apothem = side / (2 * math.tan(math.pi / n))
    corners = regular(c, apothem, n, first=-0.5 * 360 / n)  # corners at 0, 15, 30, ... degrees
    # Each board's ends stop short of the corner so that the two ends meeting there are 1 cm apart.
    half_gap = 0.005 / math.sin(math.radians(90 - 180 / n))
    for p, q in loop(corners):
        u = scale(1 / norm(sub(q, p)), sub(q, p))
        a.wall(add(p, scale(half_gap, u)), sub(q, scale(half_gap, u)))
    for k, turn in enumerate((0, 90, 45, 180)):  # out, along the wall, 45 degrees off it, towards the centre
        angle = 90 * k
        p = add(c, rot((0.45, 0.0), angle))
        a.start(p[0], p[1], angle + turn)
    for k, heading in enumerate((0, 100, 200, 300)):
        p = add(c, rot((0.25, 0.0), 45 + 90 * k))
        a.start(p[0], p[1], heading)
    return a


@arena("A comb of seven bays 30 cm deep and 6 to 15 cm wide along one wall and five bays 20 cm deep and 10 cm wide "
       "along the other, between thin teeth; robots 0 and 1 start at the closed ends of a 15 cm and a 10 cm bay.")
def comb():
    a = Arena("comb", 2.0, 1.0)
    x = 0.5
    teeth = [x]
    for w in (0.06, 0.07, 0.08, 0.09, 0.10, 0.12, 0.15):
        x += w
        teeth.append(round(x, 5))
    for t in teeth:
        a.wall((t, 1.0), (t, 0.7))
    for centre in (0.5, 0.8, 1.1, 1.4, 1.7):
        a.wall((centre - 0.05, 0.0), (centre - 0.05, 0.2))
        a.wall((centre + 0.05, 0.0), (centre + 0.05, 0.2))
    a.region("bay-15cm", "trap", rect=((1.095, 0.85), (0.15, 0.3)))
    a.region("bay-10cm", "trap", rect=((1.1, 0.1), (0.1, 0.2)))
    for s in ((1.095, 0.94, 90), (1.1, 0.06, 270), (0.8, 0.45, 60), (1.6, 0.55, 250),
              (0.2, 0.5, 0), (1.85, 0.5, 180), (1.35, 0.45, 120), (0.3, 0.3, 300)):
        a.start(*s)
    return a


def bisect(lo, hi, ok, tolerance=1e-7):
    """The least value in [lo, hi] for which ok() holds, ok being false at lo and true at hi."""
    while hi - lo > tolerance:
        mid = (lo + hi) / 2
        if ok(mid):
            hi = mid
        else:
            lo = mid
    return hi


def roomiest_points(a, margin, apart=0.3, cell=0.005, need=ROBOT_RADIUS + 0.01):
    """Per part of the arena (4 x 2 parts, in an order that spreads the first four), the lattice point of most
    clearance at least `margin` from the walls and `apart` from those chosen before, if it has `need` at least."""
    buckets = {}
    for s in a.shapes:
        x0, y0, x1, y1 = s.bounds()
        for i in range(int(x0 / 0.1) - 1, int(x1 / 0.1) + 2):
            for j in range(int(y0 / 0.1) - 1, int(y1 / 0.1) + 2):
                buckets.setdefault((i, j), []).append(s)
    candidates = {}
    for i in range(1, int(a.width / cell)):
        for j in range(1, int(a.height / cell)):
            p = (i * cell, j * cell)
            d = min(p[0], p[1], a.width - p[0], a.height - p[1])
            if d < margin:
                continue
            for s in buckets.get((int(p[0] / 0.1), int(p[1] / 0.1)), []):
                d = min(d, s.distance_to_point(p))
            if d >= need:
                part = (min(3, int(4 * p[0] / a.width)), min(1, int(2 * p[1] / a.height)))
                candidates.setdefault(part, []).append((-round(d, 4), p))
    chosen = []
    for part in [(0, 0), (3, 1), (0, 1), (3, 0), (1, 1), (2, 0), (1, 0), (2, 1)]:
        for _, p in sorted(candidates.get(part, [])):
            if all(norm(sub(p, q)) >= apart for q in chosen):
                chosen.append(p)
                break
    return chosen


@arena("85 boxes 8 x 5 cm, each turned its own way, in ten staggered rows of 9 and 8; the narrowest gap anywhere, "
       "between neighbours in a row, between rows and to the walls, is 7.5 cm (1.5 robot diameters).")
def boxes_85():
    rng = random.Random(85)
    gap, size = 0.075, (0.08, 0.05)
    rows, y = [], 0.0
    for r in range(10):
        count = 9 if r % 2 == 0 else 8
        angles = [round(rng.uniform(0, 180), 3) for _ in range(count)]
        xs = [0.0]
        for k in range(1, count):
            prev = Shape(polygon=box((xs[-1], 0.0), size, angles[k - 1]))
            def clear_of_prev(x):
                return Shape(polygon=box((x, 0.0), size, angles[k])).distance(prev) >= gap
            xs.append(bisect(xs[-1], xs[-1] + 0.2, clear_of_prev))
        # Each row centred across the room: rows of 8 then stand between the boxes of the rows of 9.
        ends = [p[0] for k in (0, count - 1) for p in box((xs[k], 0.0), size, angles[k])]
        middle = (min(ends) + max(ends)) / 2
        row = [(x - middle, a) for x, a in zip(xs, angles)]
        if rows:
            below = [Shape(polygon=box((x, rows[-1][1]), size, a)) for x, a in rows[-1][0]]

            def clear(yy):
                return min(Shape(polygon=box((x, yy), size, a)).distance(b) for x, a in row for b in below) >= gap
            # The first height above the row before at which every box of this row is clear of it.
            yy = rows[-1][1] + 0.01
            while not clear(yy):
                yy += 0.0005
            y = bisect(yy - 0.0005, yy, clear)
        rows.append((row, y))
    corners = [p for row, yy in rows for x, ang in row for p in box((x, yy), size, ang)]
    x_lo, y_lo = min(p[0] for p in corners), min(p[1] for p in corners)
    x_hi, y_hi = max(p[0] for p in corners), max(p[1] for p in corners)
    a = Arena("boxes-85", r5(x_hi - x_lo + 2 * gap), r5(y_hi - y_lo + 2 * gap))
    for row, yy in rows:
        for x, ang in row:
            a.rect((x - x_lo + gap, yy - y_lo + gap), size, ang)
    for p in roomiest_points(a, 0.25):  # among the boxes, not at the rows' ends
        a.start(r5(p[0]), r5(p[1]), 15 * rng.randrange(24))
    return a


@arena("A corridor 5 m long and 15 cm wide (3 robot diameters), closed at both ends, with niches 12 cm wide and "
       "10 cm deep every 50 cm, alternately on either side.")
def corridor_niches():
    a = Arena("corridor-niches", 5.0, 0.35)
    south, north, half = 0.1, 0.25, 0.06
    for side, y, back in ((1, north, 0.35), (0, south, 0.0)):
        niches = [0.5 * k for k in range(1, 10) if k % 2 == side]
        x = 0.0
        for c in niches:
            a.wall((x, y), (c - half, y))
            a.wall((c - half, y), (c - half, back))
            a.wall((c + half, y), (c + half, back))
            x = c + half
        a.wall((x, y), (5.0, y))
    for s in ((0.25, 0.175, 0), (4.75, 0.175, 180), (1.75, 0.175, 0), (3.25, 0.175, 180),
              (1.25, 0.175, 180), (3.75, 0.175, 0), (2.25, 0.175, 180), (2.75, 0.175, 0)):
        a.start(*s)
    return a


@arena("A closed box 80 x 60 cm of thin walls with one exit 10 cm wide (two robot diameters) in the middle of one "
       "side, between two free wall ends; robots 0 to 2 start inside.")
def closed_box():
    a = Arena("closed-box", 1.6, 1.2)
    x0, y0, x1, y1 = 0.4, 0.3, 1.2, 0.9
    a.polyline([(0.75, y0), (x0, y0), (x0, y1), (x1, y1), (x1, y0), (0.85, y0)])
    a.region("box", "trap", rect=((0.8, 0.6), (0.8, 0.6)))
    for s in ((0.6, 0.7, 0), (1.0, 0.5, 135), (0.92, 0.36, 270), (0.8, 0.12, 90),
              (0.55, 0.45, 45), (1.05, 0.78, 200), (0.2, 1.0, 300), (1.4, 0.6, 90)):
        a.start(*s)
    return a


@arena("A closed box 50 cm square with walls 2 cm thick and one exit 10 cm wide at a corner; robots 0 and 1 start "
       "inside.")
def closed_box_corner():
    a = Arena("closed-box-corner", 1.2, 1.0)
    a.rect((0.6, 0.24), (0.54, 0.02))  # south
    a.rect((0.34, 0.51), (0.02, 0.52))  # west
    a.rect((0.86, 0.51), (0.02, 0.52))  # east
    a.rect((0.55, 0.76), (0.4, 0.02))  # north, 10 cm short of the east wall
    a.region("box", "trap", rect=((0.6, 0.5), (0.5, 0.5)))
    for s in ((0.43, 0.33, 225), (0.7, 0.6, 45), (1.05, 0.9, 200), (0.15, 0.5, 0)):
        a.start(*s)
    return a


@arena("Thin walls 50 cm long leaving a wall at 15, 20 and 25 degrees (wedges), along the south wall and along a free "
       "wall; robot 0 starts in the 20 degree wedge facing its apex, robots 1 and 2 heading along walls into wedges.")
def shallow_branches():
    a = Arena("shallow-branches", 2.0, 1.2)
    length = 0.5
    ends = {}
    for x0, angle in ((0.2, 15), (0.8, 20), (1.4, 25)):
        ends[angle] = add((x0, 0.0), rot((length, 0.0), angle))
        a.wall((x0, 0.0), ends[angle])
    a.wall((0.3, 0.8), (1.7, 0.8))
    a.wall((1.0, 0.8), add((1.0, 0.8), rot((-length, 0.0), 15)))  # south side, opening west
    a.wall((1.6, 0.8), add((1.6, 0.8), rot((-length, 0.0), 25)))
    a.wall((0.5, 0.8), add((0.5, 0.8), rot((length, 0.0), 20)))  # north side, opening east
    e = ends[20]
    a.region("wedge-20", "trap", polygon=[(0.8, 0.0), (r5(e[0]), r5(e[1])), (r5(e[0]), 0.0)])
    inside = add((0.8, 0.0), rot((0.3, 0.0), 10))
    a.start(inside[0], inside[1], 190)
    for s in ((1.93, 0.06, 180), (0.36, 0.755, 0), (1.5, 0.45, 150),
              (0.15, 1.05, 0), (1.85, 1.05, 180), (0.15, 0.3, 90), (1.75, 0.5, 200)):
        a.start(*s)
    return a


@arena("Two corridors 15 cm wide (3 robot diameters) crossing at right angles, each arm 60 cm long and closed at its "
       "end; a robot starts near the end of each arm, facing the crossing.")
def cross():
    a = Arena("cross", 1.5, 1.5)
    c, half, arm = 0.75, 0.075, 0.6
    end = half + arm
    for sx in (1, -1):
        for sy in (1, -1):
            a.polyline([(c + sx * half, c + sy * end), (c + sx * half, c + sy * half), (c + sx * end, c + sy * half)])
    for sx, sy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
        tip = (c + sx * end, c + sy * end)  # the arm's end, across which its end wall stands
        a.wall((tip[0] + sy * half, tip[1] + sx * half), (tip[0] - sy * half, tip[1] - sx * half))
    for distance in (0.1, 0.3):
        for angle in (90, 270, 0, 180):  # north, south, east, west arm
            p = add((c, c), rot((end - distance, 0.0), angle))
            a.start(p[0], p[1], angle + 180)
    return a


def ring(a, centre, outer, inner, sides):
    for p, q in loop(regular(centre, outer, sides)):
        a.wall(p, q)
    a.polygon(regular(centre, inner, sides))


@arena("A round ring track 15 cm wide (3 robot diameters); robots 0 and 2 face clockwise, 1 and 3 counter-clockwise.")
def ring_track():
    a = Arena("ring-track", 1.4, 1.4)
    c = (0.7, 0.7)
    ring(a, c, 0.6, 0.45, 48)
    for k in range(8):
        angle = 90 * k if k < 4 else 45 + 90 * (k - 4)
        clockwise = k % 2 == 0 if k < 4 else k % 2 == 1
        p = add(c, rot((0.525, 0.0), angle))
        a.start(p[0], p[1], angle - 90 if clockwise else angle + 90)
    return a


@arena("A room 2.4 x 1.8 m with six things 40 cm or more apart: three round pillars, two boxes and a free thin wall.")
def sparse_room():
    a = Arena("sparse-room", 2.4, 1.8)
    a.pillar((0.5, 0.5), 0.03)
    a.pillar((1.65, 1.3), 0.08)
    a.pillar((1.94, 0.75), 0.05)
    a.rect((1.35, 0.5), (0.3, 0.1), 20)
    a.rect((0.52, 1.28), (0.15, 0.15), 45)
    wall = (add((1.05, 1.05), rot((-0.2, 0.0), 60)), add((1.05, 1.05), rot((0.2, 0.0), 60)))
    a.wall(*wall)
    things = a.shapes + [None]
    for k, s in enumerate(things):
        d = a.width
        if s is None:
            d = min(min(wall[0][0], wall[1][0]), min(wall[0][1], wall[1][1]),
                    a.width - max(wall[0][0], wall[1][0]), a.height - max(wall[0][1], wall[1][1]))
        else:
            d = min(frame_distance(s, a.width, a.height), s.distance_to_segment(*wall))
        for t in things[k + 1:]:
            if s is not None and t is not None:
                d = min(d, s.distance(t))
        if d < 0.4:
            raise SystemExit(f"sparse-room: thing {k} is {d:.3f} m from another or a wall")
    for s in ((0.2, 0.2, 30), (2.2, 1.6, 210), (0.2, 1.6, 300), (2.2, 0.2, 120),
              (1.2, 0.9, 0), (0.9, 1.6, 180), (2.2, 1.0, 270), (0.3, 0.95, 90)):
        a.start(*s)
    return a


# --- posts, and a corridor between rooms --------------------------------------------------------------------------

@arena("187 posts 1 cm across on an exact square grid of 10 cm: 9 cm (1.8 robot diameters) between neighbours.")
def posts_10cm():
    a = Arena("posts-10cm", 1.8, 1.2)
    for i in range(1, 18):
        for j in range(1, 12):
            a.pillar((0.1 * i, 0.1 * j), POST_RADIUS)
    for s in ((0.25, 0.25, 0), (1.55, 0.95, 180), (0.25, 0.95, 270), (1.55, 0.25, 135),
              (0.85, 0.55, 45), (1.15, 0.65, 225), (0.55, 0.85, 90), (1.35, 0.45, 0)):
        a.start(*s)
    return a


@arena("144 posts 1 cm across on a 12 x 12 grid of 12 cm, each moved by up to 1 cm: 9 to 13 cm between neighbours.")
def posts_12cm():
    rng = random.Random(12)
    a = Arena("posts-12cm", 1.56, 1.56)
    for i in range(1, 13):
        for j in range(1, 13):
            off = rot((rng.uniform(0, 0.01), 0.0), rng.uniform(0, 360))
            a.pillar((0.12 * i + off[0], 0.12 * j + off[1]), POST_RADIUS)
    for s in ((0.18, 0.18, 45), (1.38, 1.38, 225), (0.18, 1.38, 315), (1.38, 0.18, 135),
              (0.78, 0.42, 90), (0.78, 1.14, 270), (0.42, 0.78, 0), (1.14, 0.78, 180)):
        a.start(*s)
    return a


@arena("Posts 1 cm across on an exact square grid of 15 cm turned 30 degrees to the walls: 14 cm between neighbours.")
def posts_15cm_turned():
    a = Arena("posts-15cm-turned", 2.0, 1.5)
    c, pitch, turn, band = (1.0, 0.75), 0.15, 30, 0.07
    for i in range(-12, 13):
        for j in range(-12, 13):
            p = add(c, rot((pitch * i, pitch * j), turn))
            if band <= p[0] <= a.width - band and band <= p[1] <= a.height - band:
                a.pillar(p, POST_RADIUS)
    cells = [add(c, rot((pitch * (i + 0.5), pitch * (j + 0.5)), turn)) for i in range(-12, 12) for j in range(-12, 12)]
    for target, heading in (((0.3, 0.3), 30), ((1.7, 1.2), 210), ((0.3, 1.2), 300), ((1.7, 0.3), 120),
                            ((0.75, 0.75), 75), ((1.25, 0.75), 0), ((1.0, 0.35), 90), ((1.0, 1.15), 255)):
        p = min(cells, key=lambda q: norm(sub(q, target)))
        a.start(p[0], p[1], heading)
    return a


@arena("Two rooms 90 cm square joined by a straight corridor 10 cm wide (two robot diameters) and 50 cm long; robots "
       "0 and 1 start inside the corridor.")
def rooms_corridor_10cm():
    a = Arena("rooms-corridor-10cm", 2.3, 0.9)
    for x in (0.9, 1.4):
        a.wall((x, 0.0), (x, 0.4))
        a.wall((x, 0.5), (x, 0.9))
    a.wall((0.9, 0.4), (1.4, 0.4))
    a.wall((0.9, 0.5), (1.4, 0.5))
    a.region("corridor", "trap", rect=((1.15, 0.45), (0.5, 0.1)))
    a.region("west", "room", rect=((0.425, 0.45), (0.85, 0.9)))
    a.region("east", "room", rect=((1.875, 0.45), (0.85, 0.9)))
    for s in ((1.05, 0.45, 0), (1.25, 0.45, 90), (0.4, 0.3, 20), (1.9, 0.6, 200),
              (0.2, 0.8, 0), (2.1, 0.1, 180), (0.6, 0.7, 300), (1.7, 0.2, 120)):
        a.start(*s)
    return a


# --- the ring kind, of other sizes --------------------------------------------------------------------------------

@arena("A round ring track 10 cm wide (two robot diameters); every robot faces clockwise.")
def ring_narrow():
    a = Arena("ring-narrow", 1.0, 1.0)
    c = (0.5, 0.5)
    ring(a, c, 0.45, 0.35, 48)
    for angle in (0, 90, 180, 270):
        p = add(c, rot((0.4, 0.0), angle))
        a.start(p[0], p[1], angle - 90)
    return a


@arena("A square ring track 12 cm wide (2.4 robot diameters) with right-angled corners; every robot faces "
       "counter-clockwise.")
def ring_square():
    a = Arena("ring-square", 1.2, 1.2)
    a.polyline([(0.1, 0.1), (1.1, 0.1), (1.1, 1.1), (0.1, 1.1), (0.1, 0.1)])
    a.rect((0.6, 0.6), (0.76, 0.76))
    for s in ((0.6, 0.16, 0), (1.04, 0.6, 90), (0.6, 1.04, 180), (0.16, 0.6, 270),
              (0.35, 0.16, 0), (1.04, 0.35, 90), (0.85, 1.04, 180), (0.16, 0.85, 270)):
        a.start(*s)
    return a


def stadium(left, right, radius, per_half):
    """A stadium's outline: half circles about `left` and `right` whose 2 x per_half sides are `radius` from their
    centre, joined by straights; the same shape at another radius has sides parallel to these."""
    step = 180.0 / per_half
    r = radius / math.cos(math.radians(step / 2))
    points = [add(right, rot((r, 0.0), -90 + (k + 0.5) * step)) for k in range(per_half)]
    points += [add(left, rot((r, 0.0), 90 + (k + 0.5) * step)) for k in range(per_half)]
    return points


@arena("A stadium-shaped ring track 20 cm wide (4 robot diameters), straights 1 m long; robots 0 and 2 face "
       "counter-clockwise, 1 and 3 clockwise.")
def ring_oval():
    a = Arena("ring-oval", 2.0, 1.0)
    left, right = (0.5, 0.5), (1.5, 0.5)
    for p, q in loop(stadium(left, right, 0.45, 24)):
        a.wall(p, q)
    a.polygon(stadium(left, right, 0.25, 24))
    centre_line = 0.35
    a.start(1.0, 0.5 - centre_line, 0)  # south straight, counter-clockwise
    a.start(1.0, 0.5 + centre_line, 0)  # north straight, clockwise
    a.start(1.5 + centre_line, 0.5, 90)  # east end, counter-clockwise
    a.start(0.5 - centre_line, 0.5, 90)  # west end, clockwise
    a.start(0.6, 0.5 - centre_line, 0)
    a.start(1.4, 0.5 + centre_line, 0)
    p = add(right, rot((centre_line, 0.0), -45))
    a.start(p[0], p[1], 45)  # counter-clockwise
    p = add(left, rot((centre_line, 0.0), 135))
    a.start(p[0], p[1], 45)  # clockwise
    return a


@arena("A round ring track 30 cm wide (6 robot diameters); robots 0 and 2 face clockwise, 1 and 3 counter-clockwise.")
def ring_wide():
    a = Arena("ring-wide", 1.8, 1.8)
    c = (0.9, 0.9)
    ring(a, c, 0.8, 0.5, 64)
    for k, (angle, radius) in enumerate(((0, 0.65), (90, 0.65), (180, 0.65), (270, 0.65),
                                         (45, 0.58), (135, 0.72), (225, 0.6), (315, 0.7))):
        p = add(c, rot((radius, 0.0), angle))
        clockwise = k % 2 == 0 if k < 4 else k % 2 == 1
        a.start(p[0], p[1], angle - 90 if clockwise else angle + 90)
    return a


# --- the clutter kind ---------------------------------------------------------------------------------------------

def clutter(name, width, height, count, across, gap, wall_gap, slats, starts, seed):
    rng = random.Random(seed)
    a = Arena(name, width, height)
    spots = [(1, 1), (7, 3), (1, 3), (7, 1), (3, 3), (5, 1), (3, 1), (5, 3)][:starts]
    for i, j in spots:
        x = width * i / 8 + rng.uniform(-0.03, 0.03)
        y = height * j / 4 + rng.uniform(-0.03, 0.03)
        a.start(round(x, 3), round(y, 3), 5 * rng.randrange(72))
    kinds = ["box", "triangle", "pillar"] + (["slat"] if slats else [])
    placed, tries = 0, 0
    while placed < count:
        tries += 1
        if tries > 200000:
            raise SystemExit(f"{name}: only {placed} of {count} obstacles fit")
        kind, size = rng.choice(kinds), rng.uniform(*across)
        centre = (r5(rng.uniform(0, width)), r5(rng.uniform(0, height)))
        angle = rng.uniform(0, 360)
        if kind == "pillar":
            shape = Shape(centre=(r5(centre[0]), r5(centre[1])), radius=r5(size / 2))
        elif kind == "box":
            other = size * rng.uniform(0.4, 1.0)
            shape = Shape(polygon=box(centre, (size, other), round(angle, 3)))  # size is its longer side
        elif kind == "slat":
            length = max(size, 0.06)
            shape = Shape(polygon=box(centre, (length, 0.01), round(angle, 3)))
        else:  # a triangle in a circle `size` across, no corner sharper than 30 degrees
            while True:
                turns = sorted(rng.uniform(0, 360) for _ in range(3))
                arcs = [turns[1] - turns[0], turns[2] - turns[1], 360 - turns[2] + turns[0]]
                if min(arcs) >= 60:
                    break
            shape = Shape(polygon=[(r5(p[0]), r5(p[1])) for p in
                                   (add(centre, rot((size / 2, 0.0), t)) for t in turns)])
        if frame_distance(shape, width, height) < wall_gap:
            continue
        if any(shape.distance(s) < gap for s in a.shapes):
            continue
        if any(shape.distance_to_point(s[:2]) < ROBOT_RADIUS + 0.05 for s in a.starts):
            continue
        if kind == "pillar":
            a.pillar(shape.centre, shape.radius)
        elif kind == "triangle":
            a.polygon(shape.polygon)
        else:
            a.rect(centre, (size, other) if kind == "box" else (max(size, 0.06), 0.01), angle)
        placed += 1
    return a


@arena("A room 1.0 m square with 12 small obstacles of varied sizes and turns, at least 9 cm apart.")
def clutter_small():
    return clutter("clutter-small", 1.0, 1.0, 12, (0.03, 0.10), 0.09, 0.08, False, 4, 101)


@arena("A room 1.6 x 1.2 m with 30 small obstacles of varied sizes and turns, at least 8 cm apart.")
def clutter_medium():
    return clutter("clutter-medium", 1.6, 1.2, 30, (0.02, 0.12), 0.08, 0.08, True, 8, 102)


@arena("A room 2.4 x 1.8 m with 60 small obstacles of varied sizes and turns, at least 8 cm apart.")
def clutter_large():
    return clutter("clutter-large", 2.4, 1.8, 60, (0.02, 0.15), 0.08, 0.08, True, 8, 103)


@arena("A room 1.4 m square with 45 small obstacles of varied sizes and turns, at least 6.5 cm (1.3 robot "
       "diameters) apart.")
def clutter_dense():
    return clutter("clutter-dense", 1.4, 1.4, 45, (0.02, 0.08), 0.065, 0.07, False, 8, 104)


def main():
    args = sys.argv[1:]
    folder = os.path.dirname(os.path.abspath(__file__))
    if args[:1] == ["-o"] and len(args) > 1:
        folder, args = args[1], args[2:]
    made = set()
    for make, comment in ARENAS:
        name = make.__name__.replace("_", "-")
        if args and name not in args:
            continue
        a = make()
        a.check_starts()
        made.add(a.name)
        path = os.path.join(folder, a.name + ".json")
        temporary = path + ".tmp"
        with open(temporary, "w", encoding="ascii") as out:
            out.write(a.text(comment))
        os.replace(temporary, path)
        print(f"{a.name}: {a.width} x {a.height} m, {len(a.walls)} walls, {len(a.pillars)} pillars, "
              f"{len(a.blocks)} blocks, {len(a.starts)} starts")
    unknown = set(args) - made
    if unknown:
        raise SystemExit("no arena called " + ", ".join(sorted(unknown)))


if __name__ == "__main__":
    main()
