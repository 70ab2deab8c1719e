#!/bin/sh
# The processes using the most CPU, busiest first.
ps -eo pid,user,%cpu,%mem,rss,etime,comm --sort=-%cpu 2>/dev/null | head -n 21
