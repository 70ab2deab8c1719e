#!/bin/sh
# A short description of the host, for people to read.
echo "hostname: $(hostname 2>/dev/null || cat /proc/sys/kernel/hostname)"
if [ -r /etc/os-release ]; then
  . /etc/os-release
  echo "system: ${PRETTY_NAME:-$NAME}"
fi
echo "kernel: $(uname -srm)"
echo "cpus: $(grep -c '^processor' /proc/cpuinfo)"
awk '/^MemTotal:/ { printf "memory: %d MiB\n", $2 / 1024 }' /proc/meminfo
echo "uptime: $(uptime)"
echo
df -hP 2>/dev/null | awk 'NR == 1 || $1 ~ /^\/dev\//'
