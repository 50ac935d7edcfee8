#!/usr/bin/env bash
# Fails when the core reaches for what only GNU and Linux offer. The core is what a Mac
# build compiles unchanged: the targets tarnwick_core, tarnwick_update and
# tarnwick_doctor_core, never anything of platform/gtk. Two looks at a finished build:
# - the undefined symbols of the core's object files (nm -u) against a list of calls that
#   only glibc or Linux have;
# - the core's sources and every header of the project they include (from the compiler's
#   dependency records) against flags and names only glibc or Linux define.
# Compiling the core with strict POSIX feature macros cannot do this: libc++'s own headers
# need GNU extensions on glibc.
#   scripts/portable_core_check.sh <build folder>
set -euo pipefail
build=$(cd "${1:?usage: portable_core_check.sh <build folder>}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
core_targets=(tarnwick_core tarnwick_update tarnwick_doctor_core)

# Calls glibc or Linux have and POSIX and Darwin do not (or not alike).
gnu_calls=(
  accept4 canonicalize_file_name clone clone3 close_range copy_file_range dup3
  epoll_create epoll_create1 epoll_ctl epoll_pwait epoll_wait eventfd execvpe fallocate
  fanotify_init fanotify_mark get_nprocs get_nprocs_conf getauxval getdents getdents64
  getrandom getresgid getresuid gettid inotify_add_watch inotify_init inotify_init1
  io_uring_enter io_uring_register io_uring_setup memfd_create mempcpy memrchr mremap
  name_to_handle_at open_by_handle_at pidfd_open pidfd_send_signal pipe2 prctl
  pthread_getaffinity_np pthread_getattr_np pthread_setaffinity_np pthread_timedjoin_np
  pthread_tryjoin_np rawmemchr renameat2 sched_getaffinity sched_setaffinity
  __sched_cpucount secure_getenv sendfile setns signalfd splice statx strchrnul
  sync_file_range syscall tee timerfd_create timerfd_gettime timerfd_settime unshare
  vmsplice
)
# Flags and names whose presence or value differs between systems.
gnu_flags=(
  O_PATH O_TMPFILE O_NOATIME O_DIRECT O_LARGEFILE SOCK_CLOEXEC SOCK_NONBLOCK MSG_NOSIGNAL
  MSG_MORE POSIX_SPAWN_SETSID POSIX_SPAWN_USEVFORK AT_EMPTY_PATH AT_NO_AUTOMOUNT
  RENAME_NOREPLACE RENAME_EXCHANGE MAP_POPULATE MAP_NORESERVE MAP_HUGETLB CLONE_FILES
  CLONE_NEWNS EFD_CLOEXEC TFD_CLOEXEC SFD_CLOEXEC IN_CLOEXEC MFD_CLOEXEC PR_SET_PDEATHSIG
  PR_SET_NAME dirent64 cpu_set_t CPU_COUNT _GNU_SOURCE
)

objects=()
for target in "${core_targets[@]}"; do
  while IFS= read -r -d '' o; do objects+=("$o"); done \
    < <(find "$build" -path "*/CMakeFiles/$target.dir/*" -name '*.o' -print0)
done
if [ ${#objects[@]} -eq 0 ]; then
  echo "portable_core_check: no object files of the core under $build" >&2
  exit 1
fi

status=0
for o in "${objects[@]}"; do
  found=$(nm -u --format=just-symbols "$o" | grep -xF -f <(printf '%s\n' "${gnu_calls[@]}") || true)
  if [ -n "$found" ]; then
    echo "portable_core_check: ${o#"$build"/} calls what only GNU or Linux has: $(echo $found)" >&2
    status=1
  fi
done

# The project's files the core's objects were compiled from, headers included.
sources=$(cd "$build" && for o in "${objects[@]}"; do ninja -t deps "${o#"$build"/}"; done |
  sed -n 's/^    //p' | while IFS= read -r f; do
    case $f in /*) ;; *) f="$build/$f" ;; esac
    realpath -m "$f"
  done | grep "^$source_dir/" | grep -v "^$build/" | sort -u)
if [ -z "$sources" ]; then
  echo "portable_core_check: no dependency records for the core's objects in $build" >&2
  exit 1
fi
while IFS= read -r f; do
  rel=${f#"$source_dir"/}
  case $rel in
    platform/gtk/*)
      echo "portable_core_check: the core is compiled from $rel, a file of the Linux backend" >&2
      status=1 ;;
  esac
  hits=$(grep -nwF -f <(printf '%s\n' "${gnu_flags[@]}") "$f" | grep -v '^[0-9]*: *//' || true)
  if [ -n "$hits" ]; then
    while IFS= read -r h; do
      echo "portable_core_check: $rel:$h (only GNU or Linux has it, or gives it its own value)" >&2
    done <<<"$hits"
    status=1
  fi
done <<<"$sources"

[ $status -eq 0 ] && echo "portable_core_check: ${#objects[@]} objects of the core call nothing GNU-only and use no GNU-only flags"
exit $status
