#!/bin/sh
# Runs a test over private copies of the build's compiled paths that tests write or lock, in the mount namespace
# that unshare made for it (root only):
#
#   unshare --mount --propagation private sh run_with_private_paths.sh <variable dir> <common ini> <command...>
#
# The variable directory becomes an empty tmpfs with a "run" that agents run as "nobody" may write: the updater's
# default lock file lies there, so every enterprise daemon of the test takes a lock no other test sees. The common
# ini's directory becomes a tmpfs holding a copy of what it held, so a test may rewrite the ini. The update script
# and the scanner stay shared: tests only run them, and they take their behaviour from a directory each test names.
set -eu
var_dir=$1
ini_dir=$(dirname "$2")
shift 2
mkdir -p "$var_dir" "$ini_dir"
mount -t tmpfs -o mode=755 tmpfs "$var_dir"
mkdir -m 1777 "$var_dir/run"
# The copy passes through the private variable directory, which stays in sight when the ini's directory is covered.
stage=$var_dir/ini-dir
mkdir "$stage"
cp -a "$ini_dir/." "$stage"
mount -t tmpfs -o mode=755 tmpfs "$ini_dir"
cp -a "$stage/." "$ini_dir"
rm -rf "$stage"
exec "$@"
