#!/usr/bin/env bash
# Checks that every C and C++ file tracked by git is formatted with the
# repository's .clang-format. Lists the files that are not and says how to
# fix them; exits 1 then.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null 2>&1; then
  echo "check_format: clang-format is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
unformatted=()
for f in "${files[@]}"; do
  if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
    unformatted+=("$f")
  fi
done

if [ "${#unformatted[@]}" -ne 0 ]; then
  {
    echo "FORMAT CHECK FAILED: ${#unformatted[@]} of ${#files[@]} tracked C/C++ files are not"
    echo "formatted with the repository's .clang-format ($(clang-format --version)):"
    printf '  %s\n' "${unformatted[@]}"
    echo "Fix with:"
    echo "  clang-format -i ${unformatted[*]}"
  } >&2
  exit 1
fi
echo "check_format: ${#files[@]} tracked C/C++ files are formatted"
