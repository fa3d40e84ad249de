#!/bin/sh
# Runs PROGRAM (without arguments, in this folder) with FILE as its /etc/resolv.conf; the
# machine's own file is never touched. Needs root.
#
#   private_resolv_conf.sh FILE PROGRAM
#
# It runs again in a new mount namespace whose mounts keep their propagation. No mount made
# there may reach the machine's namespace, yet the mount that holds /etc/resolv.conf cannot
# be made private where / is no mount point (in a chroot). So it makes /dev private (a
# mount everywhere), puts a tmpfs on /dev/shm, binds the whole tree of / below it, makes
# that tree private, and runs the program chrooted there, binding the file over
# /etc/resolv.conf from inside (so that a symbolic link resolves within the private tree).
# Every command is named by its path: the caller may give no PATH. Each step execs the
# next, so PROGRAM keeps this process's id.
set -e
if [ "$1" != --inside ]; then
  exec /usr/bin/unshare --mount --propagation unchanged -- /bin/sh "$0" --inside "$@"
fi
/bin/mount --make-rprivate /dev
/bin/mount -t tmpfs -o mode=700 private-root /dev/shm
/bin/mkdir /dev/shm/root
/bin/mount --rbind / /dev/shm/root
/bin/mount --make-rprivate /dev/shm/root
exec /usr/sbin/chroot /dev/shm/root /bin/sh -c \
  '/bin/mount --bind "$1" /etc/resolv.conf && cd "$2" && exec "$3"' sh "$2" "$PWD" "$3"
