#!/bin/sh
# The enterprise scanner as the tests see it. It takes its behaviour from the directory named by
# QUELT_FAKE_ESCAN_DIR, which the test sets before it starts the agent:
#   pid       written first: the scanner's process id
#   arg       written: the first argument
#   stdin     written: everything read from standard input, up to its end
#   ready     written once the settings have been read and the INT handling is in place
#   trapped   written when SIGINT arrived; the scanner then dies of SIGINT
#   ignore-int  if present, SIGINT is ignored
#   close-stdin if present, standard input is closed unread
#   leave-stdin if present, standard input is left open and unread
#   hold      while present, the scanner keeps running
#   exit-code   the code to exit with when let go (default 0)
d=${QUELT_FAKE_ESCAN_DIR:?QUELT_FAKE_ESCAN_DIR is not set}
if [ -e "$d/ignore-int" ]; then
  trap '' INT
else
  trap 'echo INT > "$d/trapped"; trap - INT; kill -INT $$' INT
fi
echo $$ > "$d/pid"
printf '%s' "$1" > "$d/arg"
if [ -e "$d/close-stdin" ]; then
  exec 0<&-
elif [ ! -e "$d/leave-stdin" ]; then
  cat > "$d/stdin"
fi
echo "settings read"
echo "scanning" >&2
: > "$d/ready"
while [ -e "$d/hold" ]; do sleep 0.05; done
exit "$(cat "$d/exit-code" 2>/dev/null || echo 0)"
