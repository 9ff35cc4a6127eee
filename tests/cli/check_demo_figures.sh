#!/usr/bin/env bash
# The demo figures the README and docs/cli.md quote, measured again by the commands they
# name: the quick start's score block must be what scripts/score-run.py prints for the
# quick start's run, and the plate counts of "Engines and thresholds" what it counts.
#   check_demo_figures.sh QUARROW_EXE SOURCE_DIR PYTHON
set -euo pipefail
exe=$1 src=$2 python=$3
cd "$src"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

score() {  # score OPTIONS...: the score block of an analyze run over the demo scenes
    "$exe" analyze --no-progress --engine-dir data/demo "$@" data/demo > "$tmp/run.jsonl" 2>/dev/null
    "$python" scripts/score-run.py --truth data/demo/truth.tsv "$tmp/run.jsonl"
}
exact() { sed -n 's/.*plates read exactly \([0-9]*\) of.*/\1/p'; }

score > "$tmp/default.txt"
sed 's/^/    /' "$tmp/default.txt" > "$tmp/block.txt"
if ! grep -qFx -f "$tmp/block.txt" README.md ||
    [ "$(grep -cFx -f "$tmp/block.txt" README.md)" -ne "$(wc -l < "$tmp/block.txt")" ]; then
    echo "README.md's quick start does not show the score the run gives:"
    cat "$tmp/block.txt"
    fail=1
fi
plain=$(exact < "$tmp/default.txt")
bare=$(score --plate-margin 0 | exact)
rows=$(score --one-row | exact)
sentence="reads $plain of the 40 plates exactly,
$bare in the bare boxes (\`--plate-margin 0\`) and $rows with \`--one-row\`"
if ! tr '\n' ' ' < docs/cli.md | grep -qF "$(tr '\n' ' ' <<< "$sentence")"; then
    echo "docs/cli.md should say: $sentence"
    fail=1
fi
exit $fail
