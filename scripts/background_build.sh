# A build that runs beside the stages after it; scripts/test.sh sources
# this file.
#
# background_build_start LOG COMMAND...: starts COMMAND, its output to the
# file LOG, in a process group of its own (so that it can be stopped whole,
# compilers included).
# background_build_wait NAME: waits for it to end, prints its output and
# how long it ran (in all, and after the wait began), and fails as it did.
# background_build_stop: stops it when it still runs; the caller runs it on
# every way out (a trap on EXIT).

_background_pid="" _background_log="" _background_start=0

background_build_start() {
  local flags=$-
  _background_log=$1
  shift
  : >"$_background_log"
  set -m
  "$@" </dev/null >>"$_background_log" 2>&1 &
  _background_pid=$! _background_start=$SECONDS
  [[ "$flags" == *m* ]] || set +m
}

background_build_wait() {
  local name=$1 waited_from=$SECONDS status=0
  wait "$_background_pid" || status=$?
  _background_pid=""
  cat "$_background_log"
  echo "$name: $((SECONDS - _background_start)) s in all, $((SECONDS - waited_from)) s of them after the tests" \
    "it ran beside"
  return "$status"
}

background_build_stop() {
  [[ -n "$_background_pid" ]] || return 0
  kill -TERM -- "-$_background_pid" 2>/dev/null || true
  wait "$_background_pid" 2>/dev/null || true
  _background_pid=""
}
