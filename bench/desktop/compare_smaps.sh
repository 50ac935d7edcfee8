#!/usr/bin/env bash
# Private memory of two process trees side by side, by process and mapping, from smaps
# files kept by desktop_probe --smaps-dir (COMM.PID.smaps):
#
#   bench/desktop/compare_smaps.sh DIR_A DIR_B [MIN_KIB]
#
# Prints one line per process name and mapping whose Private_Clean + Private_Dirty differ
# by at least MIN_KIB (default 64): the difference, A's and B's KiB, the process and the
# mapping, largest difference first. Processes of the same name are summed; each tree's
# first process (the program itself, whatever its name) is called "ui"; anonymous mappings
# are told apart by their permissions.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 DIR_A DIR_B [MIN_KIB]" >&2; exit 2; }
min=${3:-64}
export LC_ALL=C

by_mapping() {
  local dir=$1 root
  # The program is the tree's oldest process: the one with the lowest pid, short of a
  # wrapped pid counter.
  root=$(ls "$dir" | sed -n 's/.*\.\([0-9][0-9]*\)\.smaps$/\1/p' | sort -n | head -n 1)
  awk -v root="$root" '
    FNR == 1 {
      role = FILENAME; sub(/.*\//, "", role)
      pid = role; sub(/\.smaps$/, "", pid); sub(/.*\./, "", pid)
      sub(/\.[0-9]+\.smaps$/, "", role)
      if (pid == root) role = "ui"
    }
    /^[0-9a-f]+-[0-9a-f]+ / {
      name = ""
      for (i = 6; i <= NF; i++) name = name (i > 6 ? " " : "") $i
      if (name == "") name = "[anon " $2 "]"
      key = role " " name
      next
    }
    /^Private_(Clean|Dirty):/ { kib[key] += $2 }
    END { for (k in kib) printf "%s\t%d\n", k, kib[k] }
  ' "$dir"/*.smaps | sort -t $'\t' -k 1,1
}

both=$(join -t $'\t' -a 1 -a 2 -e 0 -o 0,1.2,2.2 <(by_mapping "$1") <(by_mapping "$2"))
awk -F'\t' -v min="$min" '{ d = $2 - $3; if (d >= min || d <= -min) printf "%+d\t%d\t%d\t%s\n", d, $2, $3, $1 }' \
  <<<"$both" | sort -t $'\t' -k 1,1gr
awk -F'\t' '{ a += $2; b += $3 } END { printf "%+d\t%d\t%d\tall processes and mappings\n", a - b, a, b }' <<<"$both"
