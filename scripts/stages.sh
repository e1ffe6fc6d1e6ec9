# The stages of a run and their wall times; scripts/test.sh sources this file.
#
# stages_plan NAME...: the stages the run goes through, in order.
# stage NAME: ends the stage that runs, noting its time, and begins NAME,
# which must be the next one planned.
# stages_report STATUS HEADING: prints the time of each stage that ran,
# names the one the run stopped in when STATUS is not 0 (a failure or an
# interrupt), then the stages that did not run and the time in all. The
# caller runs it on every way out (a trap on EXIT), so that a failed run
# says how far it got.

_stages_planned=() _stages_timed=() _stage_name="" _stage_start=$SECONDS

stages_plan() {
  _stages_planned=("$@")
}

_stage_end() {
  if [[ -n "$_stage_name" ]]; then
    _stages_timed+=("$(printf '%6d s  %s' $((SECONDS - _stage_start)) "$_stage_name")")
  fi
  _stage_name=""
}

stage() {
  local next=${_stages_planned[${#_stages_timed[@]} + (${#_stage_name} > 0)]:-}
  if [[ "$1" != "$next" ]]; then
    echo "stage \"$1\" is not the next one planned (\"$next\")" >&2
    return 1
  fi
  _stage_end
  _stage_name=$1 _stage_start=$SECONDS
  echo "== $1"
}

stages_report() {
  local status=$1 heading=$2 stopped_in=$_stage_name i
  _stage_end
  echo "== $heading"
  if ((${#_stages_timed[@]})); then printf '%s\n' "${_stages_timed[@]}"; fi
  if [[ "$status" != 0 && -n "$stopped_in" ]]; then
    echo "    stopped in: $stopped_in (exit status $status)"
  elif [[ "$status" != 0 ]]; then
    echo "    stopped before the first stage (exit status $status)"
  fi
  for ((i = ${#_stages_timed[@]}; i < ${#_stages_planned[@]}; i++)); do
    echo "       not run: ${_stages_planned[i]}"
  done
  printf '%6d s  in all\n' "$SECONDS"
}
