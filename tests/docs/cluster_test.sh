#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# docs/cluster.md's sweeps, run as written on this machine with small numbers: the GNU parallel block with this
# machine as its only host (--sshlogin :), and the Slurm array script once per task with SLURM_ARRAY_TASK_ID set,
# as Slurm would. Each sweep's --summarize table must be the table of one --seeds batch over the same seeds, and
# --summarize must refuse a file of another sweep. Exits 77 (skipped) without GNU parallel.
# Usage: cluster_test.sh DOCS_FILE BIN_DIR
set -uo pipefail
doc=$(realpath "$1")
PATH="$(realpath "$2"):$PATH"
command -v parallel >/dev/null || { echo "GNU parallel is not installed (Debian: parallel): skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failed=0
fail() {
    echo "FAILED: $*" >&2
    failed=$((failed + 1))
}

# The sh block after the comment that names this test and MARKER.
block() {
    awk -v marker="$1" 'index($0, "<!-- tested: tests/docs/cluster_test.sh") && index($0, marker) { found = 1; next }
                        found && /^```sh$/ { inside = 1; next }
                        inside && /^```$/ { exit }
                        inside { print }' "$doc"
}
# The table of a batch or a summary: from its heading to "N runs, F failed" (the lines above differ: files, wall
# clock).
table() { sed -n '/^seed robot/,/ runs, [0-9]* failed$/p' "$1"; }

# The reference: one batch over seeds 1-6, as the sweeps below run them.
proxsteer-sim --seeds 1-6 --seconds 0.5 --robots 4 --arena corridor -- proxsteer --each >batch.txt 2>&1 ||
    fail "the reference batch: $(cat batch.txt)"
[ "$(table batch.txt | grep -c ' ok$')" -eq 24 ] || fail "the reference batch has not 24 rows ok: $(cat batch.txt)"

# GNU parallel, this machine as its only host.
mkdir parallel && cd parallel || exit 1
script=$(block "runs this block")
[ -n "$script" ] || fail "no block for GNU parallel in $doc"
script=$(sed 's/^tasks=20 per_task=50 seconds=120 /tasks=3 per_task=2 seconds=0.5 /; s/^hosts=alpha,beta,gamma /hosts=: /' \
    <<<"$script")
grep -q '^tasks=3 per_task=2 seconds=0.5 ' <<<"$script" && grep -q '^hosts=: ' <<<"$script" ||
    fail "the parallel block's first lines are not as this test sets them: $script"
bash -euo pipefail -c "$script" >summary.txt 2>&1 || fail "the parallel block failed: $(cat summary.txt)"
[ "$(ls sweep-*.jsonl 2>/dev/null | wc -l)" -eq 3 ] || fail "the parallel block left not 3 files: $(ls)"
grep -q "^arena 'corridor', 4 robots, 6 seeds (1-6) from 3 files, 0.5 s each" summary.txt ||
    fail "the parallel summary's heading: $(head -2 summary.txt)"
[ "$(table summary.txt)" = "$(table ../batch.txt)" ] ||
    fail "the parallel summary differs from the batch: $(diff <(table summary.txt) <(table ../batch.txt))"
cd ..

# The Slurm array script, each task as Slurm would run it.
mkdir slurm && cd slurm || exit 1
script=$(block "runs this script")
[ -n "$script" ] || fail "no Slurm script in $doc"
script=$(sed 's/^per_task=50 seconds=120 /per_task=2 seconds=0.5 /' <<<"$script")
grep -q '^per_task=2 seconds=0.5 ' <<<"$script" || fail "the Slurm script's settings are not as this test sets them"
for task in 0 1 2; do
    SLURM_ARRAY_TASK_ID=$task SLURM_CPUS_PER_TASK=2 bash -c "$script" >"sweep-$task.out" 2>&1 ||
        fail "Slurm task $task: $(cat "sweep-$task.out")"
done
proxsteer-sim --summarize sweep-*.jsonl >summary.txt 2>&1 || fail "the Slurm summary: $(cat summary.txt)"
[ "$(table summary.txt)" = "$(table ../batch.txt)" ] ||
    fail "the Slurm summary differs from the batch: $(diff <(table summary.txt) <(table ../batch.txt))"
# A file of another sweep (other seconds) is refused, naming it and the field.
proxsteer-sim --seeds 7 --seconds 0.3 --robots 4 --arena corridor --json other.jsonl -- proxsteer --each >/dev/null 2>&1
status=0
proxsteer-sim --summarize sweep-*.jsonl other.jsonl >refused.txt 2>&1 || status=$?
[ "$status" -eq 2 ] && grep -q "'other.jsonl' line 1: 'seconds' is 0.3, but 'sweep-0.jsonl' line 1 has 0.5" refused.txt ||
    fail "a file of another sweep: status $status, $(cat refused.txt)"
cd ..

if [ "$failed" -ne 0 ]; then
    echo "$failed checks failed" >&2
    exit 1
fi
echo "cluster checks passed: the parallel and Slurm sweeps' summaries equal the batch's table"
