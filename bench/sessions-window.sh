#!/usr/bin/env bash
# The inside of bench/run-sessions, in its own mount namespace.
set -euo pipefail
seconds=$1
sessions=$2
tool=$MICWATCH_UNDER_TEST
mount --make-rprivate /
mount -t tmpfs -o mode=755 tmpfs /run/user
work=$(mktemp -d /tmp/micwatch-sessions-bench.XXXXXX)
chmod 711 "$work"
started=()
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# CPU time in ns of every thread of a process, or of a list of processes.
cpu() {
  local total=0 pid task ns
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*/schedstat; do
      read -r ns _ <"$task" 2>/dev/null || continue
      total=$((total + ns))
    done
  done
  echo "$total"
}

# NS of CPU over the window, in microseconds per survey.
per_survey() { awk -v ns="$1" -v s="$seconds" 'BEGIN { printf "%.1f", ns / 1000 / (s / 1.5) }'; }

# as_user UID COMMAND...: the command as that user, in its session; the
# shell itself becomes it (exec), so that `as_user ... &` gives its pid.
as_user() {
  local uid=$1
  shift
  exec env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR=/run/user/$uid HOME="$work/home-$uid" \
    setpriv --reuid="$uid" --regid="$uid" --clear-groups -- "$@"
}

servers=()
start_session() {
  local uid=$1
  mkdir -m 700 /run/user/"$uid"
  mkdir "$work/home-$uid"
  chown "$uid:$uid" /run/user/"$uid" "$work/home-$uid"
  as_user "$uid" pulseaudio -n --daemonize=no --exit-idle-time=-1 --load=module-native-protocol-unix \
    --load="module-null-source source_name=mic" >/dev/null 2>&1 &
  servers+=($!)
  started+=($!)
  for _ in $(seq 100); do (as_user "$uid" pactl info >/dev/null 2>&1) && break; sleep 0.1; done
  as_user "$uid" parecord --device=mic /dev/null &
  started+=($!)
}

# window LABEL [ENV...]: the tool in watch mode for the window, after 5 s to
# settle; CPU per survey (1.5 s apart) of the tool and of the servers.
window() {
  local label=$1
  shift
  sleep $((seconds + 10)) | "$@" "$tool" >/dev/null &
  local pid=$!
  sleep 5
  local tool0 servers0 tool1 servers1
  tool0=$(cpu "$pid")
  servers0=$(cpu "${servers[@]}")
  sleep "$seconds"
  tool1=$(cpu "$pid")
  servers1=$(cpu "${servers[@]}")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  printf '%-44s tool %7.1f us/survey   servers %7.1f us/survey\n' "$label" \
    "$(per_survey $((tool1 - tool0)))" "$(per_survey $((servers1 - servers0)))"
}

idle() {
  local servers0 servers1
  servers0=$(cpu "${servers[@]}")
  sleep "$seconds"
  servers1=$(cpu "${servers[@]}")
  printf '%-44s                           servers %7.1f us/survey\n' "$1" \
    "$(per_survey $((servers1 - servers0)))"
}

no_env=(env -u XDG_RUNTIME_DIR -u PULSE_SERVER -u PULSE_RUNTIME_PATH -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR)
echo "windows of $seconds s, a survey every 1.5 s; the tool's CPU is every thread's"
window "as a user, no server" "${no_env[@]}" setpriv --reuid=65534 --regid=65534 --clear-groups --
window "as root, no session" "${no_env[@]}"
for n in $(seq "$sessions"); do start_session $((61100 + n)); done
idle "no tool ($sessions sessions, a recorder each)"
window "as a user, its own session" env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR=/run/user/61101 \
  HOME="$work/home-61101" setpriv --reuid=61101 --regid=61101 --clear-groups --
window "as root, $sessions sessions" "${no_env[@]}"
