#!/bin/sh
# Pulls one update profile with rsync.
#
#   cwrsync.sh SOURCE DEST COPY_DEST RSYNC_DIR LOG_FILE RULES_FILE EXTRA_OPTIONS
#
# SOURCE is user@host::path of the update server; DEST receives the files;
# COPY_DEST (when it is another existing folder) is where unchanged files are
# copied from; RSYNC_DIR may hold an rsync of its own; LOG_FILE gets rsync's
# log; RULES_FILE (when it exists) holds filter rules; EXTRA_OPTIONS are
# rsync options separated by blanks (checked by the program before).
#
# Exit status: 0 done; 255 (-1) the server could not be reached or broke
# off; 253 (-3) some files were not transferred; else rsync's own status.
set -u

if [ $# -ne 7 ]; then
  echo "usage: cwrsync.sh SOURCE DEST COPY_DEST RSYNC_DIR LOG_FILE RULES_FILE EXTRA_OPTIONS" >&2
  exit 1
fi
src=$1
dest=$2
copy_dest=$3
tool_dir=$4
log_file=$5
rules=$6
extra=$7

rsync_bin=rsync
if [ -n "$tool_dir" ] && [ -x "${tool_dir%/}/rsync" ]; then
  rsync_bin=${tool_dir%/}/rsync
fi

mkdir -p "$dest" || exit 1
mkdir -p "$(dirname "$log_file")" 2>/dev/null

set -- -rtz "--log-file=$log_file"
if [ -f "$rules" ]; then
  set -- "$@" "--filter=merge $rules"
fi
if [ -n "$copy_dest" ] && [ -d "$copy_dest" ] && [ "${copy_dest%/}" != "${dest%/}" ]; then
  set -- "$@" "--copy-dest=$copy_dest"
fi
set -f
for opt in $extra; do
  set -- "$@" "$opt"
done
set +f

"$rsync_bin" "$@" -- "$src" "$dest"
rc=$?
case $rc in
  0) exit 0 ;;
  5 | 10 | 12 | 30 | 35) exit 255 ;;
  23 | 24) exit 253 ;;
  *) exit "$rc" ;;
esac
