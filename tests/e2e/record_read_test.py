# SPDX-License-Identifier: MIT
"""--record's file as its readers read it: Python's csv module and pandas, as docs/recording.md shows them.

A recording made by the real proxsteer under the emulated base station (replies of every group type for every
robot, then short replies, with a disk that stops taking rows until 8,000 packets have gone out, so that rows are
dropped and the file gets gap rows), read without options: the columns' types as documented, every row kind there,
the stop packet's rows last.

Usage: record_read_test.py PROXSTEER_STATION PROXSTEER RECORD_STALL (the preloaded library that stalls the disk).
Exit status 77 (skipped) without pandas.
"""

import csv
import os
import re
import subprocess
import sys
import tempfile

SKIPPED = 77

try:
    import pandas as pd
except ImportError as e:
    print(f"skipped: pandas cannot be imported by {sys.executable} ({e}); Debian: apt-get install python3-pandas")
    sys.exit(SKIPPED)

station, proxsteer, stall = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what)


def group_reply(n):
    """Reply n: robot k's group of type 3 + (n + k) % 4, its readings 100 n + 10 k + field (not all zero)."""
    reply = bytearray(64)
    for robot in range(4):
        at = 16 * robot
        reply[at] = 3 + (n + robot) % 4
        for field in range(7):
            value = 100 * n + 10 * robot + field + 1
            reply[at + 1 + 2 * field : at + 3 + 2 * field] = value.to_bytes(2, "little")
        reply[at + 15] = robot + 1
    return "reply " + reply.hex()


with tempfile.TemporaryDirectory(prefix="proxsteer-record-read-") as folder:
    script = os.path.join(folder, "replies.txt")
    recording = os.path.join(folder, "run.csv")
    with open(script, "w") as f:
        # Two cycles of every type for every robot (the speeds change), then 2-byte replies: a line each.
        for n in range(8):
            print(group_reply(n), file=f)
        print("default short 03 00", file=f)
    # The disk takes no row from the 1,000th on until 8,000 command packets have gone out (counted in the packet log
    # the station writes as it goes, under its temporary name), however fast the build runs: by then the rows'
    # queue (4,096 records) is long full, so rows are dropped; then it takes everything. The library that stalls it
    # comes first in the preload (the emulator's own wraps the same call).
    log = os.path.join(folder, "packets.log")
    stalling = ('(while [ "$(cat "$LOGDIR"/.packets.log.* 2>/dev/null | wc -l)" -lt 8000 ]; do sleep 0.1; done; '
                ': >"$RECORD_STALL_UNTIL") & LD_PRELOAD="$STALL:$LD_PRELOAD" exec "$0" "$@"')
    run = subprocess.run(
        [station, "--script", script, "--packets", "14000", "--log", log, "--",
         "/bin/bash", "-c", stalling, proxsteer, "--each", "--record", recording],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240,
        env=dict(os.environ, LOGDIR=folder, STALL=stall, RECORD_STALL_AFTER="1000",
                 RECORD_STALL_UNTIL=os.path.join(folder, "disk-back")))
    check(run.returncode == 3, f"the run ended with status {run.returncode} (3: the recording incomplete):\n"
                               f"{run.stdout[-2000:]}")
    check("exchanges' rows dropped, marked by gap rows" in run.stdout, "rows were dropped while the disk stalled")

    # Python's csv module, as docs/recording.md shows it: robot 1's proximity readings.
    with open(recording, newline="") as f:
        rows = list(csv.DictReader(f))
    proximity = [(float(r["time_s"]), int(r["prox0_counts"])) for r in rows
                 if r["robot"] == "1" and r["kind"] == "group" and r["group"] == "3"]
    check(len(proximity) >= 2, f"robot 1's proximity rows: {len(proximity)}")
    check(all(value > 0 for _, value in proximity), "robot 1's proximity readings are those sent")
    check({r["kind"] for r in rows} == {"command", "stop", "group", "gap"}, "every row kind is there")

    # pandas without options, as docs/recording.md shows it.
    df = pd.read_csv(recording)
    types = df.dtypes.astype(str).to_dict()
    check(types["time_s"] == "float64", f"time_s is {types['time_s']}")
    check(types["robot"] == "int64", f"robot is {types['robot']}: a whole number on every row")
    check(types["kind"] == "object", f"kind is {types['kind']}")
    check(set(df["kind"]) == {"command", "stop", "group", "gap"}, f"the kinds are {sorted(set(df['kind']))}")
    check(set(df["robot"]) == {0, 1, 2, 3}, f"the robots are {sorted(set(df['robot']))}")
    bytes_ = ["right_byte", "left_byte"]
    numbers = [c for c in df.columns if c not in ["kind"] + bytes_]
    for column in numbers:
        check(pd.api.types.is_numeric_dtype(df[column]), f"{column} is {types[column]}, not numbers")
    for column in bytes_:
        values = df[column].dropna()
        check(types[column] == "object" and all(isinstance(v, str) and re.fullmatch(r"0x[0-9a-f]{2}", v)
                                                for v in values),
              f"{column} is written as 0x9e: {values.unique()[:5]}")
        check(values.map(lambda v: int(v, 16)).between(0, 255).all(), f"{column} reads as bytes")
    # No column mixes words and numbers: kind and the bytes are the only text, and only text.
    for column in df.columns:
        kinds = {type(v).__name__ for v in df[column].dropna()}
        check(len(kinds) == 1, f"{column} holds {sorted(kinds)}")

    # The group type apart from the row kind: on group rows alone, 3 to 6.
    groups = df[df.kind == "group"]
    check(df.loc[df.kind != "group", "group"].isna().all(), "group is empty on rows that are not groups")
    check(set(groups["group"].astype(int)) == {3, 4, 5, 6}, f"group types {sorted(set(groups['group']))}")
    # A packet's row per block: its speeds and bytes on command and stop rows alone.
    blocks = df[df.kind.isin(["command", "stop"])]
    check(blocks[bytes_ + ["right_speed_units", "left_speed_units"]].notna().all().all(), "every block has speeds")
    check(df.loc[~df.kind.isin(["command", "stop"]), bytes_].isna().all().all(), "bytes on packet rows alone")
    check((blocks.groupby("time_s").size() == 4).all(), "four blocks per packet")
    check((df.loc[df.kind == "gap"].groupby("time_s").size() == 4).all(), "a gap row per robot")
    # The command speeds over time, one column per robot, as docs/recording.md pivots them.
    speeds = df[df.kind == "command"].pivot(index="time_s", columns="robot", values="right_speed_units")
    check(list(speeds.columns) == [0, 1, 2, 3] and len(speeds) > 100, f"the speeds' table is {speeds.shape}")
    check(speeds.nunique().max() > 1, "the replies changed the speeds")
    # The stop packet last: its four blocks, wheels at 0.
    last = df.tail(4)
    check(list(last["kind"]) == ["stop"] * 4 and list(last["robot"]) == [0, 1, 2, 3], "the stop rows are last")
    check((last[["right_speed_units", "left_speed_units"]] == 0).all().all(), "the stop packet's speeds are 0")
    check(list(last["right_byte"]) == ["0x80"] * 4, "the stop packet's bytes are 0x80")
    check((df["kind"] == "stop").sum() == 4, "one stop packet")

print(f"{len(rows)} rows read; {len(failures)} failed")
sys.exit(1 if failures else 0)
