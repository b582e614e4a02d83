#!/usr/bin/env bash
# Fails when a C++ source of the tree differs from what clang-format makes of it
# with the tree's .clang-format (Debian's clang-format, installed when missing,
# with what the build needs, by scripts/install-deps.sh).
# Lists the files that differ; `clang-format -i <file>` mends one.
set -euo pipefail
cd "$(dirname "$0")/.."

extras=()
command -v clang-format >/dev/null 2>&1 || extras+=(clang-format)
scripts/install-deps.sh "${extras[@]}"

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.h')
else
    mapfile -d '' files < <(find src tests fakeservice bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print0)
fi
[ ${#files[@]} -gt 0 ] || { echo "format-check: no C++ sources found" >&2; exit 1; }

differ=()
for f in "${files[@]}"; do
    clang-format --dry-run -Werror --style=file "$f" >/dev/null 2>&1 || differ+=("$f")
done
if [ ${#differ[@]} -gt 0 ]; then
    echo "format-check: ${#differ[@]} of ${#files[@]} files differ from .clang-format ($(clang-format --version)):"
    printf '  %s\n' "${differ[@]}"
    exit 1
fi
echo "format-check: ${#files[@]} files match .clang-format"
