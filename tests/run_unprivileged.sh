#!/bin/sh
# Runs a test program as "nobody" (for tests run as root): the program is copied first to a fresh directory that
# user can reach, since the build directory may lie under one it cannot enter.
set -eu
program=$1
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT INT TERM
chmod 755 "$dir"
cp "$program" "$dir/"
status=0
setpriv --reuid=65534 --regid=65534 --clear-groups "$dir/$(basename "$program")" "$@" || status=$?
exit "$status"
