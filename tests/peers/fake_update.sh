#!/bin/sh
# The update script as the tests see it. It takes its behaviour from the directory named by QUELT_FAKE_UPDATE_DIR,
# which the test sets before the agent starts it:
#   pid          written first: the script's process id
#   args         written: the arguments, one a line
#   update.lst   written: a copy of the update list the --lst argument names
#   sleep        if present, the script sleeps that many seconds before answering
#   stderr       if present, written to standard error, byte for byte, before the answer
#   answer       printed as the answer, byte for byte (absent: "\n\n")
#   stdin        written: the bytes read from standard input after the answer, up to its end or two bytes
#   timestamp    written: a copy of the download directory's "timestamp" once the go-ahead has arrived
#   sleep-after  if present, the script sleeps that many seconds after the go-ahead
#   exit-code    the code to exit with (default 0), or "kill" to die of SIGKILL
#   done         written last
d=${QUELT_FAKE_UPDATE_DIR:?QUELT_FAKE_UPDATE_DIR is not set}
echo $$ > "$d/pid"
: > "$d/args"
lst=
dir=
for arg in "$@"; do
  printf '%s\n' "$arg" >> "$d/args"
  case $arg in
    --lst=*) lst=${arg#--lst=} ;;
    --download-dir=*) dir=${arg#--download-dir=} ;;
  esac
done
[ -n "$lst" ] && cp "$lst" "$d/update.lst"
[ -e "$d/sleep" ] && sleep "$(cat "$d/sleep")"
[ -e "$d/stderr" ] && cat "$d/stderr" >&2
if [ -e "$d/answer" ]; then cat "$d/answer"; else printf '\n\n'; fi
dd bs=1 count=2 of="$d/stdin" 2>/dev/null
[ -e "$dir/timestamp" ] && cp "$dir/timestamp" "$d/timestamp"
[ -e "$d/sleep-after" ] && sleep "$(cat "$d/sleep-after")"
: > "$d/done"
code=$(cat "$d/exit-code" 2>/dev/null || echo 0)
[ "$code" = kill ] && kill -KILL $$
exit "$code"
