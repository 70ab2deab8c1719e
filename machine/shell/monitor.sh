#!/bin/sh
# One line: cpuRate:<percent>%,memRate:<percent>%,sysLoad:<1 5 15 minute loads>
# CPU busy share over a short sample of /proc/stat; memory in use from MemAvailable.
LC_ALL=C
export LC_ALL
read -r _ u1 n1 s1 i1 w1 q1 sq1 st1 _ < /proc/stat
sleep 0.5
read -r _ u2 n2 s2 i2 w2 q2 sq2 st2 _ < /proc/stat
awk -v busy=$(( (u2 + n2 + s2 + q2 + sq2 + st2) - (u1 + n1 + s1 + q1 + sq1 + st1) )) \
    -v idle=$(( (i2 + w2) - (i1 + w1) )) '
  /^MemTotal:/ { total = $2 }
  /^MemAvailable:/ { avail = $2 }
  END {
    all = busy + idle
    cpu = all > 0 ? busy * 100 / all : 0
    mem = total > 0 ? (total - avail) * 100 / total : 0
    getline load < "/proc/loadavg"
    split(load, l, " ")
    printf "cpuRate:%.2f%%,memRate:%.2f%%,sysLoad:%s %s %s\n", cpu, mem, l[1], l[2], l[3]
  }' /proc/meminfo
