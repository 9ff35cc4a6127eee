# Shared by the tool test scripts: sourced after `set -u`, with the script's arguments
# TOOL FIXTURE_DIR SCENARIO. Exit 0 pass, 1 fail, 77 skipped (ONNX fixtures not generated).
tool=$1
fixtures=$2
scenario=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*"; exit 1; }

# expect RC PATTERN -- command...: runs the command, checks its exit status and that its
# combined output matches the extended regular expression PATTERN.
expect() {
    local rc=$1 pattern=$2
    shift 3
    local out
    out=$("$@" 2>&1)
    local got=$?
    echo "\$ $* -> $got"
    echo "$out"
    [ "$got" -eq "$rc" ] || fail "exit status $got, expected $rc"
    echo "$out" | grep -Eq -- "$pattern" || fail "output does not match /$pattern/"
}

need_fixture() {
    [ -f "$fixtures/$1.onnx" ] || { echo "SKIP: ONNX fixture $1 was not generated (no onnx module)"; exit 77; }
}
