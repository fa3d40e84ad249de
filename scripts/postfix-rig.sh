#!/usr/bin/env bash
# A private Postfix submission server with Dovecot SASL for tests, kept by one folder.
#
#   scripts/postfix-rig.sh start DIR   start Postfix and Dovecot for DIR; wait until both
#                                      listeners take a TLS login
#   scripts/postfix-rig.sh stop DIR    stop them and remove their state (exit 0 if nothing runs)
#   scripts/postfix-rig.sh env DIR     print DIR/postfix.env
#
# DIR holds what the caller reads: postfix.env, the logs (DIR/log) and the pid files. What
# Postfix's and Dovecot's unprivileged users must open (configuration, queue, sockets,
# Maildir, Dovecot's state) lives in a state folder of its own, /tmp/postfix-rig.XXXXXX
# (mode 755, its path in DIR/state), so that DIR may sit where only root can go, such as a
# clone in /root; stop removes it.
#
# What runs, all of it private to the rig and listening on loopback only:
#   - a Postfix instance of its own (config, queue and data folders, its own master
#     process) with two services: submission (STARTTLS required before AUTH and MAIL) and
#     smtps (TLS from the first byte), both with DIR/../ca/server.pem (made by test-ca.sh
#     when missing), strict_rfc821_envelopes = yes and
#     an empty local_header_rewrite_clients, so that, like a stock Postfix for a client
#     on another host, it adds no Date or Message-ID: the tests see what the client sent;
#     and refusals on demand by the recipient's local part (refused-: 550 and deferred-:
#     451 at RCPT, dot-refused-: 554 at the end of the data) and by the Subject ([refuse-data]:
#     550, [defer-data]: 451 at the end of the data);
#   - Dovecot as an authentication server only (no mail protocols), reached by Postfix
#     through a socket in Postfix's private queue folder, with one user in a passwd-file;
#   - delivery of every accepted message, whatever its domain, to one Maildir,
#     STATE/mail/catchall; nothing is relayed anywhere.
# The machine's own mail set-up (/etc/postfix/main.cf, system services, port 25) is
# neither read for settings nor changed. Postfix's master runs as root, so does this.
#
# DIR/postfix.env holds plain KEY=VALUE lines, one per line, values unquoted:
#   RIG_SMTP_HOST RIG_SMTP_HOST6 (empty without IPv6 on loopback) RIG_SUBMISSION_PORT
#   RIG_SMTPS_PORT RIG_SMTP_USER RIG_SMTP_PASSWORD RIG_MAILDIR RIG_POSTFIX_DIR (the state
#   folder: the queue is its queue/) RIG_CA_DIR RIG_CA_FILE RIG_SCRIPT RIG_MASTER_PID
#   RIG_DOVECOT_PID RIG_LOG
set -euo pipefail

SCRIPT=$(realpath "${BASH_SOURCE[0]}")
SCRIPTS_DIR=$(dirname "$SCRIPT")
readonly SCRIPT SCRIPTS_DIR
readonly HOST=127.0.0.1 HOST6=::1
readonly START_ATTEMPTS=3
readonly START_SECONDS=60
readonly STOP_SECONDS=15
readonly RIG_NAME=postfix-rig
readonly SMTP_USER=submitter
readonly MAIL_OWNER=postfix SETGID_GROUP=postdrop
# Where the state folders go: a place every user can pass through.
readonly STATE_PARENT=/tmp STATE_PREFIX=postfix-rig
# Whose files the delivered mail is: an account with no other rights.
readonly DELIVERY_USER=nobody
# shellcheck source-path=SCRIPTDIR source=rig-common.sh
source "$SCRIPTS_DIR/rig-common.sh"

usage() {
  echo "usage: $0 start|stop|env DIR" >&2
  exit 2
}

# --- checks ---------------------------------------------------------------------------

check_machine() {
  ((EUID == 0)) || fail "Postfix's master process runs as root: run this as root"
  local program
  for program in /usr/sbin/postfix /usr/sbin/postconf /usr/sbin/dovecot; do
    [[ -x $program ]] || fail "$program is missing: install postfix and dovecot-core (scripts/install-deps.sh)"
  done
  local user
  for user in "$MAIL_OWNER" dovecot dovenull "$DELIVERY_USER"; do
    id -u "$user" >/dev/null 2>&1 || fail "the account $user is missing (it comes with postfix and dovecot-core)"
  done
  getent group "$SETGID_GROUP" >/dev/null || fail "the group $SETGID_GROUP is missing (it comes with postfix)"
}

# Postfix's and Dovecot's unprivileged processes open files in the state folder by
# absolute path, so every folder above it must let other users through.
check_reachable() {  # check_reachable STATE
  local user
  for user in "$MAIL_OWNER" "$DELIVERY_USER" dovecot; do
    # Without libfaketime (scripts/faketime-check.sh): another user may not open the
    # semaphore its first process made.
    env -u LD_PRELOAD setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups test -x "$1" ||
      fail "$user cannot reach $1: every folder above it needs search permission for others (chmod o+x)"
  done
}

has_ipv6_loopback() {
  python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null
}

# --- configuration --------------------------------------------------------------------

# write_postfix_config STATE LOG_DIR CA_DIR SUBMISSION_PORT SMTPS_PORT IPV6(0|1)
write_postfix_config() {
  local state=$1 log=$2 ca_dir=$3 submission=$4 smtps=$5 ipv6=$6 uid gid
  uid=$(id -u "$DELIVERY_USER")
  gid=$(id -g "$DELIVERY_USER")
  local protocols=ipv4 interfaces=$HOST networks=127.0.0.0/8
  if ((ipv6)); then
    protocols=all interfaces="$HOST, [$HOST6]" networks="127.0.0.0/8 [$HOST6]/128"
  fi
  # Only what differs from Postfix's built-in defaults, or must not follow the machine.
  cat >"$state/etc/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $state/queue
data_directory = $state/data
mail_owner = $MAIL_OWNER
setgid_group = $SETGID_GROUP
maillog_file = $log/postfix.log
maillog_file_prefixes = $log
myhostname = mail.postfix-rig.test
mydomain = postfix-rig.test
myorigin = \$myhostname
inet_interfaces = $interfaces
inet_protocols = $protocols
mynetworks = $networks
biff = no

# Every domain is ours and lands in one Maildir; nothing goes out.
mydestination =
local_recipient_maps =
alias_maps =
alias_database =
relay_domains =
virtual_mailbox_domains = static:all
virtual_mailbox_base = $state/mail
virtual_mailbox_maps = static:catchall/
virtual_uid_maps = static:$uid
virtual_gid_maps = static:$gid
default_transport = error:this test server delivers to its own Maildir only
relay_transport = \$default_transport

strict_rfc821_envelopes = yes
local_header_rewrite_clients =
smtpd_relay_restrictions = permit_sasl_authenticated, reject
smtpd_client_restrictions = permit_sasl_authenticated, reject
# Refusals on demand, by the recipient's local part and the message's Subject, for the
# tests of what the service does with each: permanent and temporary at RCPT, and at the
# end of the data: header_checks REJECT answers 550, or 451 when its status code is
# 4.x.x (it has no temporary action of its own); a 554 to the final dot comes from the
# end-of-data restrictions, by recipient.
smtpd_recipient_restrictions = check_recipient_access regexp:$state/etc/recipient_access
smtpd_end_of_data_restrictions = check_recipient_access regexp:$state/etc/end_of_data_access
header_checks = regexp:$state/etc/header_checks

smtpd_sasl_type = dovecot
smtpd_sasl_path = private/auth
smtpd_sasl_auth_enable = yes
smtpd_tls_auth_only = yes
smtpd_tls_cert_file = $ca_dir/server.pem
smtpd_tls_key_file = $ca_dir/server.key
smtpd_tls_security_level = encrypt
EOF

  cat >"$state/etc/recipient_access" <<'EOF'
/^refused-[^@]*@/    550 5.1.1 Recipient refused by the rig
/^deferred-[^@]*@/   451 4.7.1 Recipient deferred by the rig
EOF
  cat >"$state/etc/end_of_data_access" <<'EOF'
/^dot-refused-[^@]*@/   554 5.7.1 Message refused at its end by the rig
EOF
  cat >"$state/etc/header_checks" <<'EOF'
/^Subject:.*\[refuse-data\]/   REJECT Message refused by the rig
/^Subject:.*\[defer-data\]/    REJECT 4.7.1 Message deferred by the rig
EOF

  local -a addresses=("$HOST")
  ((ipv6)) && addresses+=("[$HOST6]")
  {
    echo "# service type  private unpriv  chroot  wakeup  maxproc command + args"
    local address
    for address in "${addresses[@]}"; do
      echo "$address:$submission inet n - n - - smtpd"
      echo "  -o syslog_name=postfix/submission"
      echo "$address:$smtps inet n - n - - smtpd"
      echo "  -o syslog_name=postfix/smtps"
      echo "  -o smtpd_tls_wrappermode=yes"
    done
    # The usual internal services, none chrooted: the instance has no chroot jail.
    cat <<'EOF'
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
proxywrite unix -       -       n       -       1       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
virtual   unix  -       n       n       -       -       virtual
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
EOF
  } >"$state/etc/master.cf"
}

# write_dovecot_config STATE LOG_DIR PASSWORD
write_dovecot_config() {
  local state=$1 log=$2 password=$3
  (umask 027 && printf '%s:{PLAIN}%s\n' "$SMTP_USER" "$password" >"$state/dovecot/passwd")
  chgrp dovecot "$state/dovecot/passwd"
  cat >"$state/dovecot/dovecot.conf" <<EOF
# Authentication for the rig's Postfix, nothing else: no mail protocols, no listeners.
instance_name = postfix-rig-$$
base_dir = $state/dovecot/run
state_dir = $state/dovecot/state
log_path = $log/dovecot.log
protocols =
listen = 127.0.0.1
ssl = no
# Postfix asks over a local socket; it has already required TLS of its client.
disable_plaintext_auth = no
auth_mechanisms = plain login
# Tests try wrong passwords on purpose; no penalty delay for them.
auth_failure_delay = 0
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $state/dovecot/passwd
}
userdb {
  driver = static
  args = uid=$DELIVERY_USER gid=$(id -gn "$DELIVERY_USER") home=$state/mail
}
service auth {
  unix_listener $state/queue/private/auth {
    mode = 0660
    user = $MAIL_OWNER
    group = $MAIL_OWNER
  }
}
EOF
}

# --- starting -------------------------------------------------------------------------

# probe HOST CA_FILE USER PASSWORD SUBMISSION SMTPS: each port takes a TLS login as USER
# (the first after STARTTLS, the second with TLS from the first byte) with a certificate
# that verifies for HOST against the test CA.
probe() {
  python3 - "$@" <<'EOF'
import smtplib, ssl, sys
host, ca_file, user, password, submission, smtps = sys.argv[1:7]
context = ssl.create_default_context(cafile=ca_file)
try:
    with smtplib.SMTP(host, int(submission), timeout=10) as plain:
        plain.starttls(context=context)
        plain.login(user, password)
    with smtplib.SMTP_SSL(host, int(smtps), timeout=10, context=context) as wrapped:
        wrapped.login(user, password)
except (OSError, smtplib.SMTPException) as error:
    sys.exit(str(error))
EOF
}

# await_rig DIR CA_FILE PASSWORD SUBMISSION SMTPS DEADLINE
await_rig() {
  local dir=$1 last=""
  while :; do
    recorded_pid "$dir/master.pid" >/dev/null || { echo "$RIG_NAME: Postfix's master ended" >&2; return 1; }
    recorded_pid "$dir/dovecot.pid" >/dev/null || { echo "$RIG_NAME: Dovecot ended" >&2; return 1; }
    last=$(probe "$HOST" "$2" "$SMTP_USER" "$3" "$4" "$5" 2>&1) && return 0
    if ((SECONDS >= $6)); then
      echo "$RIG_NAME: no TLS login by the deadline: $last" >&2
      return 1
    fi
    sleep 0.2
  done
}

write_env_file() {  # write_env_file DIR STATE CA_DIR SUBMISSION SMTPS PASSWORD IPV6
  local host6=""
  (($7)) && host6=$HOST6
  cat >"$1/postfix.env.tmp" <<EOF
RIG_SMTP_HOST=$HOST
RIG_SMTP_HOST6=$host6
RIG_SUBMISSION_PORT=$4
RIG_SMTPS_PORT=$5
RIG_SMTP_USER=$SMTP_USER
RIG_SMTP_PASSWORD=$6
RIG_MAILDIR=$2/mail/catchall
RIG_POSTFIX_DIR=$2
RIG_CA_DIR=$3
RIG_CA_FILE=$3/ca.pem
RIG_SCRIPT=$SCRIPT
RIG_MASTER_PID=$(recorded_pid "$1/master.pid")
RIG_DOVECOT_PID=$(recorded_pid "$1/dovecot.pid")
RIG_LOG=$1/log/postfix.log
EOF
  chmod 600 "$1/postfix.env.tmp"
  mv "$1/postfix.env.tmp" "$1/postfix.env"
}

# One try on fresh ports; leaves nothing running when it fails.
start_attempt() {  # start_attempt DIR STATE CA_DIR DEADLINE IPV6
  local dir=$1 state=$2 ca_dir=$3 deadline=$4 ipv6=$5 submission smtps password
  local -a addresses=("$HOST")
  ((ipv6)) && addresses+=("$HOST6")
  read -r submission smtps <<<"$(free_ports 2 "${addresses[@]}")"
  password=$(openssl rand -hex 12)

  rm -rf "${dir:?}/log" "${state:?}/etc" "${state:?}/queue" "${state:?}/data" "${state:?}/mail" "${state:?}/dovecot"
  mkdir -p "$dir/log" "$state/etc" "$state/queue" "$state/data" "$state/dovecot" "$state/mail"
  chown "$MAIL_OWNER:" "$state/data"
  chmod 700 "$state/data"
  chown "$DELIVERY_USER:$(id -gn "$DELIVERY_USER")" "$state/mail"
  chmod 700 "$state/mail"
  write_postfix_config "$state" "$dir/log" "$ca_dir" "$submission" "$smtps" "$ipv6"
  write_dovecot_config "$state" "$dir/log" "$password"
  (
    # The instance's folders are made by Postfix itself, with its owners and modes.
    # 9>&-: the folder's lock must not outlive this script inside the processes it leaves.
    /usr/sbin/postfix -c "$state/etc" start </dev/null >>"$dir/log/start.log" 2>&1 9>&- ||
      { tail -n 20 "$dir/log/start.log" "$dir/log/postfix.log" >&2 2>/dev/null; exit 1; }
    local master_pid
    read -r master_pid <"$state/queue/pid/master.pid"
    record_pid "$dir/master.pid" "$master_pid"
    # Dovecot stays in the foreground (-F) so its pid is the one started here; setsid keeps
    # it out of reach of the caller's Ctrl-C, as Postfix's master is.
    setsid /usr/sbin/dovecot -F -c "$state/dovecot/dovecot.conf" </dev/null >>"$dir/log/dovecot.console" 2>&1 9>&- &
    record_pid "$dir/dovecot.pid" $!
    await_rig "$dir" "$ca_dir/ca.pem" "$password" "$submission" "$smtps" "$deadline"
  ) || {
    stop_processes "$dir" "$state"
    return 1
  }
  write_env_file "$dir" "$state" "$ca_dir" "$submission" "$smtps" "$password" "$ipv6"
  echo "$RIG_NAME: submission $HOST:$submission (STARTTLS), smtps $HOST:$smtps (TLS), Maildir $state/mail/catchall"
}

start_rig() {
  local dir=$1 state ca_dir ipv6=0 attempt began=$SECONDS deadline=$((SECONDS + START_SECONDS))
  check_machine
  ca_dir=$(realpath -m "$dir/../ca")
  "$SCRIPTS_DIR/test-ca.sh" "$ca_dir"
  stop_rig "$dir"  # a rig left behind by an earlier run in this folder
  state=$(mktemp -d "$STATE_PARENT/$STATE_PREFIX.XXXXXX")
  echo "$state" >"$dir/state"  # at once, so that stop finds it and removes it
  chmod 755 "$state"
  check_reachable "$state"
  has_ipv6_loopback && ipv6=1

  # Another attempt only helps when a port picked as free was taken before Postfix bound
  # it; all attempts share one deadline.
  for ((attempt = 1; attempt <= START_ATTEMPTS && SECONDS < deadline; attempt++)); do
    if start_attempt "$dir" "$state" "$ca_dir" "$deadline" "$ipv6"; then
      echo "$RIG_NAME: started in $((SECONDS - began))s; settings in $dir/postfix.env, state in $state"
      return 0
    fi
    echo "$RIG_NAME: start attempt $attempt failed" >&2
  done
  echo "$RIG_NAME: last lines of the logs in $dir/log:" >&2
  tail -n 30 "$dir"/log/* >&2 || true
  stop_rig "$dir"
  fail "Postfix and Dovecot did not start"
}

# --- stopping -------------------------------------------------------------------------

# recorded_state DIR: the state folder named in DIR/state, if it is one this script made.
recorded_state() {
  local state
  [[ -s $1/state ]] || return 1
  read -r state <"$1/state" || true
  [[ $state =~ ^$STATE_PARENT/$STATE_PREFIX\.[A-Za-z0-9]+$ && -d $state && ! -L $state ]] || return 1
  echo "$state"
}

# Postfix's own stop first (it ends the master and, through it, every Postfix process),
# then Dovecot's master and anything left, each by its recorded pid.
stop_processes() {  # stop_processes DIR STATE
  local dir=$1 state=$2 master_pid
  if [[ ! -s $dir/master.pid && -s $state/queue/pid/master.pid ]]; then  # a start cut short
    read -r master_pid <"$state/queue/pid/master.pid" || true
    if [[ $master_pid =~ ^[0-9]+$ ]]; then record_pid "$dir/master.pid" "$master_pid" || true; fi
  fi
  if master_pid=$(recorded_pid "$dir/master.pid"); then
    mkdir -p "$dir/log"
    /usr/sbin/postfix -c "$state/etc" stop >>"$dir/log/start.log" 2>&1 9>&- || true
    wait_for_exit "$STOP_SECONDS" "$master_pid" || true
  fi
  end_recorded "$dir/master.pid" "$dir/dovecot.pid"
  rm -f "$dir"/*.pid "$dir/postfix.env"
}

# Every process of the rig, then its state folder; the logs in DIR/log stay.
stop_rig() {
  local dir=$1 state
  if state=$(recorded_state "$dir"); then
    stop_processes "$dir" "$state"
    rm -rf "${state:?}"
  else
    end_recorded "$dir/master.pid" "$dir/dovecot.pid"
    rm -f "$dir"/*.pid "$dir/postfix.env"
  fi
  rm -f "$dir/state"
}

# --- commands -------------------------------------------------------------------------

main() {
  (($# == 2)) || usage
  local command=$1 dir
  [[ -n $2 ]] || usage
  dir=$(realpath -m "$2")
  case $command in
    start)
      [[ $dir != *$'\n'* && $dir != *' '* && $dir != *,* ]] ||
        fail "the rig folder's path must not hold spaces, commas or newlines: $dir"
      locked "$dir" start_rig "$dir"
      ;;
    stop)
      [[ -d $dir ]] || exit 0
      locked "$dir" stop_rig "$dir"
      ;;
    env)
      [[ -s $dir/postfix.env ]] || fail "no rig to use in $dir (missing $dir/postfix.env)"
      cat "$dir/postfix.env"
      ;;
    *) usage ;;
  esac
}

main "$@"
