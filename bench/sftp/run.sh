#!/bin/sh
# Builds and runs the SFTP bench against the test sshd named by DEVOPS_TEST_ENV.
# Needs sshpass (Debian package) for the OpenSSH side.
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DDEVOPS_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" bench_sftp
"$build/bench/bench_sftp" "${DEVOPS_TEST_ENV:?set DEVOPS_TEST_ENV}" "${1:-64}" "${2:-3}"
