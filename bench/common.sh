# Shared by the HTTP benchmark scripts (sourced, not run): the build's
# application binary, a scratch folder removed at exit, and the application
# (its pid in $app, once started) stopped at exit.
#   source bench/common.sh [BUILD_DIR]     (default build/release)
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
build=${1:-build/release}
binary="$build/app/torvel_social_distance"
[ -x "$binary" ] || {
  echo "no $binary: run make build first" >&2
  exit 1
}

work=$(mktemp -d)
cleanup() {
  [ -n "${app:-}" ] && kill -TERM "$app" 2>/dev/null && wait "$app" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
