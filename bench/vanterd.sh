#!/usr/bin/env bash
# Whole-process cost of vanterd, as root in a private mount namespace with
# empty panel directories, with a scheduler file of 0, 1000 and 10000
# entries, against /bin/true and against a plain C program doing the same
# file operations (lock, read, atomic write), all in one run, once with the
# state tree on tmpfs and once on ext4 (a scratch directory on the root file
# system bound over /var). Every timed run adds or replaces its entry, so
# each one writes and syncs the file.
#
#   BENCH_BUILD=build/bench bash bench/vanterd.sh      (RUNS=200 by default)
#   EXT4_DIR=/some/ext4/dir bash bench/vanterd.sh     (default: a scratch directory under /var/tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD:-build/bench}
vanterd=$(realpath "${VANTERD:-$build/vanterd}")
if [[ ! -x $vanterd ]]; then
  echo "no $vanterd: build it first (make bench)" >&2
  exit 1
fi
if [[ $(id -u) != 0 ]]; then
  echo "vanterd.sh: needs root for a private mount namespace; skipped"
  exit 0
fi
work=$(mktemp -d)
ext4=$(mktemp -d "${EXT4_DIR:-/var/tmp}/vanterd-bench.XXXXXX")
trap 'rm -rf "$work" "$ext4"' EXIT
if [[ $(stat -f -c %T "$ext4") != ext2/ext3 ]]; then
  echo "vanterd.sh: $ext4 is on $(stat -f -c %T "$ext4"), not ext4; set EXT4_DIR" >&2
  exit 1
fi
cc -O2 -o "$work/baseline" bench/vanterd_baseline.c
mkdir -p "$work/prod"
export work ext4 vanterd RUNS=${RUNS:-200}

unshare -m --propagation private bash -c '
set -euo pipefail
mount -t tmpfs -o mode=0755 tmpfs /usr/local
mkdir /usr/local/orvane
mount --bind "$work/prod" /usr/local/orvane
dir=/var/orvane/taskqueue
file=$dir/servertasks_sched.json

# /var on the file system named by $1, with an empty panel state tree.
var_on() {
  if mountpoint -q /var; then umount -R /var; fi
  if [[ $1 == tmpfs ]]; then
    mount -t tmpfs -o mode=0755 tmpfs /var
  else
    rm -rf "$ext4/var"
    mkdir -m 0755 "$ext4/var"
    mount --bind "$ext4/var" /var
  fi
  mkdir -p -m 0755 /var/orvane
}

# Mean nanoseconds per run of "$@" over $1 runs.
per_run() {
  local n=$1 i t0 t1
  shift
  t0=$(date +%s%N)
  for ((i = 0; i < n; i++)); do "$@" >/dev/null; done
  t1=$(date +%s%N)
  echo $(((t1 - t0) / n))
}

# Mean nanoseconds per run of /bin/true and of "$@" over $1 runs each,
# measured in alternating blocks of ten, so that a change in the machine load
# load during the case weighs on both alike.
per_run_vs_true() {
  local n=$1 i j t0 t1 t_true=0 t_cmd=0
  shift
  for ((i = 0; i < n; i += 10)); do
    t0=$(date +%s%N)
    for ((j = 0; j < 10; j++)); do /bin/true; done
    t1=$(date +%s%N)
    t_true=$((t_true + t1 - t0))
    t0=$(date +%s%N)
    for ((j = 0; j < 10; j++)); do "$@" >/dev/null; done
    t1=$(date +%s%N)
    t_cmd=$((t_cmd + t1 - t0))
  done
  i=$(((n + 9) / 10 * 10))
  echo $((t_true / i)) $((t_cmd / i))
}

# A scheduler file holding $1 entries, all due a day from now.
fill() {
  mkdir -p -m 0700 "$dir"
  awk -v n="$1" -v t="$(($(date +%s) + 86400))" "BEGIN {
    printf \"[\\\"Orvane task scheduler\\\",\\\"1\\\",{\\\"nextid\\\":%d,\\\"waiting_queue\\\":[\", n + 1
    for (i = 1; i <= n; i++)
      printf \"%s{\\\"task\\\":{\\\"_args\\\":[\\\"ftpserver\\\",\\\"x%d\\\"],\\\"_argstring\\\":\\\"ftpserver x%d\\\",\\\"_child_timeout\\\":-1,\\\"_command\\\":\\\"setupservice\\\",\\\"_pid\\\":null,\\\"_retries\\\":1,\\\"_started\\\":null,\\\"_timestamp\\\":%d,\\\"_userdata\\\":{},\\\"_uuid\\\":\\\"TQ:sched:%d\\\"},\\\"time\\\":%d}\", (i > 1 ? \",\" : \"\"), i, i, t, i, t
    printf \"]}]\"
  }" > "$file"
  chmod 0600 "$file"
}

ratio() { awk -v a="$1" -v b="$2" "BEGIN { printf \"%.2f\", a / b }"; }
us() { awk -v a="$1" "BEGIN { printf \"%.0f\", a / 1000 }"; }

runs=$RUNS
echo "runs per case: $runs (fewer for large files); mean wall time per process; each run adds or replaces its entry"
for fs in tmpfs ext4; do
var_on "$fs"
echo "-- /var on $fs ($(stat -f -c %T /var/orvane))"
printf "%-10s %12s %12s %12s %10s %10s\n" entries "/bin/true" "C baseline" vanterd "vs true" "vs C"
declare -A v
for entries in 0 1000 10000; do
  n=$runs
  ((entries >= 10000)) && n=$((runs / 10 > 10 ? runs / 10 : 10))
  fill "$entries"
  base_ns=$(per_run "$n" "$work/baseline" "$dir" "$file")
  fill "$entries"
  read -r true_ns van_ns < <(per_run_vs_true "$n" "$vanterd")
  count=$(grep -o "\"_uuid\"" "$file" | wc -l)
  if ((count != entries + 1)); then
    echo "unexpected: $count entries after the runs, not $((entries + 1))" >&2
    exit 1
  fi
  v[$entries]=$van_ns
  printf "%-10s %10sus %10sus %10sus %9sx %9sx\n" "$entries" "$(us "$true_ns")" "$(us "$base_ns")" "$(us "$van_ns")" \
    "$(ratio "$van_ns" "$true_ns")" "$(ratio "$van_ns" "$base_ns")"
done
g1=$((v[1000] - v[0]))
g10=$((v[10000] - v[0]))
echo "growth: +$(us "$g1")us for 1000 entries, +$(us "$g10")us for 10000 entries;" \
  "10000/1000 growth ratio $(ratio "$g10" "$((g1 > 0 ? g1 : 1))") (10.00 is linear)"
done
'
