#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual pages as a reader meets them: in the source tree (man -l man/proxsteer.1, or on the web) they name the
# Debian package's folders and this version, with no @NAME@ left to fill; the pages this build made have this
# build's version and nothing unfilled either; proxsteer(1) offers the rule eight under --rule and in EXAMPLES.
# Usage: pages_test.sh SOURCE_DIR BUILT_MAN_DIR VERSION
set -uo pipefail
source_dir=$1 built=$2 version=$3
failed=0
fail() {
    echo "FAILED: $*"
    failed=$((failed + 1))
}
checked=0
for page in "$source_dir"/man/*.1 "$built"/*.1; do
    [ -f "$page" ] || continue
    checked=$((checked + 1))
    if unfilled=$(grep -no '@[A-Z_]*@' "$page"); then
        fail "$page holds $(tr '\n' ' ' <<<"$unfilled")(write the folder as the Debian package has it:" \
             "man/CMakeLists.txt fills in this build's)"
    fi
    grep -q "^\.TH .* \"proxsteer $version\" " "$page" || fail "$page: its .TH line does not name proxsteer $version"
done
[ "$checked" -ge 2 ] || fail "no pages found in $source_dir/man and $built"
# The rule eight under --rule (in the paragraph up to the next option) and in EXAMPLES.
page=$source_dir/man/proxsteer.1
sed -n '/^\.BI \\-\\-rule /,/^\.TP/p' "$page" | grep -q '^\.BR eight\|\beight\b' ||
    fail "$page: --rule does not name the rule eight"
sed -n '/^\.SH EXAMPLES/,/^\.SH /p' "$page" | grep -q '\\-\\-rule eight' ||
    fail "$page: EXAMPLES has no run with --rule eight"
[ "$failed" -eq 0 ] || exit 1
echo "$checked manual pages checked"
