# shellcheck shell=bash
# Sourced by the demo scripts: runs korvo so that a stop meant for the run reaches it once.
#
#   run_passing_signals COMMAND [ARGS...]   sets `status` to the command's exit status
#
# SIGINT, SIGTERM or SIGHUP sent to the whole process group (Ctrl-C, a terminal's hang-up, a
# job runner cancelling the job) reaches the command by itself; one sent to this script's pid
# alone (a supervisor, `kill PID`, `timeout --foreground`) is passed on to it. Never both: a
# second signal is a forced stop to korvo. The witness tells the two apart: a process of the
# group that holds these signals blocked, so that one sent to the group stays pending in it.
# A signal the script was started ignoring (a hang-up under nohup) stays ignored, here and in
# the command.

_pass_witness=""
_pass_child=""
_pass_received=()
declare -A _pass_number=([INT]=2 [HUP]=1 [TERM]=15)

# Disowned, so that the shell reaps it on its own and never reports its end; it ends by
# itself when the script ends, however the script ends.
_pass_start_witness() {
  env --block-signal=INT,TERM,HUP tail --pid=$$ -f /dev/null </dev/null >/dev/null 2>&1 &
  _pass_witness=$!
  disown "$_pass_witness"
}

# True when the witness holds signal $1 pending: it was sent to the group.
_pass_group_had() {
  local key value
  while read -r key value; do
    # An explicit status: the signal's bit, 1 for pending.
    [ "$key" = "ShdPnd:" ] && return $((((16#$value >> (_pass_number[$1] - 1)) & 1) ^ 1))
  done <"/proc/$_pass_witness/status"
  return 1
}

# Passes on what the traps took note of (a trap does no more than that).
_pass_on() {
  local signal
  for signal in "${_pass_received[@]}"; do
    if _pass_group_had "$signal" 2>/dev/null; then
      # A fresh witness, so that the next signal is judged by itself.
      kill -KILL "$_pass_witness" 2>/dev/null
      _pass_start_witness
    else
      kill -s "$signal" "$_pass_child" 2>/dev/null
    fi
  done
  _pass_received=()
}

run_passing_signals() {
  _pass_start_witness
  trap '_pass_received+=(INT)' INT
  trap '_pass_received+=(TERM)' TERM
  trap '_pass_received+=(HUP)' HUP
  # In the background, so that the script takes signals while the command runs; with the
  # standard input and the signal dispositions a command in the foreground would have.
  (
    trap - INT QUIT
    exec "$@"
  ) <&0 &
  _pass_child=$!
  # The wait for the command's end is a pause that a trap cuts short, not the wait builtin: a
  # trap that cuts that short can cost the shell the command's status. The pipe read here has
  # a writer (this shell) and nothing to read, so the read only ever times out or is cut short.
  local pause
  exec {pause}<> <(:)
  while kill -0 "$_pass_child" 2>/dev/null; do
    read -r -t 0.1 -u "$pause" _
    [ ${#_pass_received[@]} -eq 0 ] || _pass_on
  done
  exec {pause}<&-
  wait "$_pass_child"
  # shellcheck disable=SC2034 # the caller's result
  status=$?
  # Signals after the command's end need nothing more: the script reports and ends.
  trap : INT TERM HUP
  kill -KILL "$_pass_witness" 2>/dev/null
  return 0
}
