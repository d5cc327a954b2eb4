#!/usr/bin/env bash
# The inside of bench/run-sessions, in its own mount namespace.
set -euo pipefail
seconds=$1
sessions=$2
gone=$3
rounds=$4
tool=$MICWATCH_UNDER_TEST
mount --make-rprivate /
mount -t tmpfs -o mode=755 tmpfs /run/user
work=$(mktemp -d /tmp/micwatch-sessions-bench.XXXXXX)
chmod 711 "$work"
started=()
cleanup() {
  local at
  for ((at = ${#started[@]} - 1; at >= 0; --at)); do kill "${started[at]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  umount "$work/none" "$work/gone" 2>/dev/null || true
  umount /etc/passwd 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Each row's seconds are measured over its rounds, one window a round, the
# rows' windows taken in turn so that what drifts on the machine meanwhile
# falls on every row alike.
window_seconds=$((seconds / rounds))
surveys=$(awk -v s="$window_seconds" 'BEGIN { printf "%.0f", s / 1.5 }')

# Uids that no passwd entry names and nothing runs as, from a range the
# tests' own made-up users stay out of.
# (A process may end between the listing and the reading: awk then fails.)
in_use=" $({ awk '/^Uid:/ { print $2 " " $3 }' /proc/[0-9]*/status 2>/dev/null || true; } | tr '\n' ' ') "
uids=()
for uid in $(seq 60100 60999); do
  [ "${#uids[@]}" -lt $((sessions + gone)) ] || break
  getent passwd "$uid" >/dev/null && continue
  [[ $in_use == *" $uid "* ]] && continue
  uids+=("$uid")
done
[ "${#uids[@]}" -eq $((sessions + gone)) ] || { echo "run-sessions: not enough unused uids" >&2; exit 1; }
live_uids=("${uids[@]:0:sessions}")
gone_uids=("${uids[@]:sessions}")

# A root run starts a session's worker only for a user the user database
# names: the users are named in this namespace only, by a copy of
# /etc/passwd mounted over the machine's.
cp /etc/passwd "$work/passwd"
for uid in "${uids[@]}"; do
  mkdir "$work/home-$uid"
  chown "$uid:$uid" "$work/home-$uid"
  echo "micwatch-bench-$uid:x:$uid:$uid::$work/home-$uid:/usr/sbin/nologin" >>"$work/passwd"
done
chmod 644 "$work/passwd"
mount --bind "$work/passwd" /etc/passwd

# What a window's tool sees as /run/user: "live" is the namespace's own, with
# the live sessions; "none" an empty one; "gone" one with only the sessions
# whose server has gone. Each is a tmpfs, as /run/user is.
mkdir "$work/none" "$work/gone"
mount -t tmpfs -o mode=755 tmpfs "$work/none"
mount -t tmpfs -o mode=755 tmpfs "$work/gone"
in_view() {
  local view=$1
  shift
  if [ "$view" = live ]; then exec "$@"; fi
  # shellcheck disable=SC2016
  exec unshare --mount sh -c 'mount --bind "$0" /run/user && exec "$@"' "$work/$view" "$@"
}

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

# Context switches (each a wake-up, or a preemption) of every thread of a
# process.
switches() {
  { cat /proc/"$1"/task/*/status 2>/dev/null || true; } |
    awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

# The pids whose parent is PID: a root run's workers.
children() {
  { awk -v parent="$1" '/^PPid:/ { if ($2 == parent) { split(FILENAME, part, "/"); print part[3] }; nextfile }' \
    /proc/[0-9]*/status 2>/dev/null || true; } | sort -n
}

# A line of /proc/PID/smaps_rollup, in kB.
memory() { awk -v key="$2:" '$1 == key { print $2 }' /proc/"$1"/smaps_rollup 2>/dev/null || echo 0; }

# NS of CPU over SURVEYS surveys, in microseconds per survey.
per_survey() { awk -v ns="$1" -v s="$2" 'BEGIN { printf "%.1f", ns / 1000 / s }'; }
per() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", n / s }'; }

# as_user UID COMMAND...: the command as that user, in its session; the
# shell itself becomes it (exec), so that `as_user ... &` gives its pid.
as_user() {
  local uid=$1
  shift
  exec env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR="/run/user/$uid" HOME="$work/home-$uid" \
    setpriv --reuid="$uid" --regid="$uid" --clear-groups -- "$@"
}

runtime_dir() {
  mkdir -m 700 "$1"
  chown "$2:$2" "$1"
}

servers=()
start_session() {
  local uid=$1
  runtime_dir /run/user/"$uid" "$uid"
  as_user "$uid" pulseaudio -n --daemonize=no --exit-idle-time=-1 --load=module-native-protocol-unix \
    --load="module-null-source source_name=mic" >/dev/null 2>&1 &
  servers+=($!)
  started+=($!)
  for _ in $(seq 100); do (as_user "$uid" pactl info >/dev/null 2>&1) && break; sleep 0.1; done
  as_user "$uid" parecord --device=mic /dev/null >/dev/null 2>&1 &
  started+=($!)
}

# A session whose server has gone: the user's runtime directory with its
# socket file left behind, nobody listening on it.
gone_session() {
  local uid=$1 dir=$work/gone/$1
  runtime_dir "$dir" "$uid"
  (as_user "$uid" mkdir -m 700 "$dir/pulse")
  (as_user "$uid" python3 -c "import socket; socket.socket(socket.AF_UNIX).bind('$dir/pulse/native')")
}

# What the rows measured, summed over their rounds, by key: CPU in ns, context
# switches, surveys; and each round's total CPU, by key and round.
declare -A tool_ns workers_ns servers_ns switched counted round_ns pss rss worker_lines workers_changed
max_worker_pss=0

# window KEY ROUND VIEW [ENV...]: the tool in watch mode for a window, after
# 5 s to settle. Taken at the window's start and end: the CPU of every
# thread of the tool and of each process whose parent it is (its workers,
# which live through the window as the sessions stay), the servers' CPU and
# the tool's context switches; at its end the tool's Pss and Rss and each
# worker's.
window() {
  local key=$1 round=$2 view=$3
  shift 3
  sleep $((window_seconds + 10)) | in_view "$view" "$@" "$tool" >/dev/null &
  local pid=$!
  sleep 5
  local -A worker0=() wakes0=()
  local tool0 servers0 switches0 child before after
  before=$(children "$pid" | tr '\n' ' ')
  for child in $before; do
    worker0[$child]=$(cpu "$child")
    wakes0[$child]=$(switches "$child")
  done
  tool0=$(cpu "$pid")
  switches0=$(switches "$pid")
  servers0=$(cpu "${servers[@]}")
  sleep "$window_seconds"
  local tool1 servers1 switches1 workers=0 lines=""
  tool1=$(cpu "$pid")
  switches1=$(switches "$pid")
  servers1=$(cpu "${servers[@]}")
  after=$(children "$pid" | tr '\n' ' ')
  for child in $after; do
    local spent woke kb
    spent=$(($(cpu "$child") - ${worker0[$child]:-0}))
    woke=$(($(switches "$child") - ${wakes0[$child]:-0}))
    kb=$(memory "$child" Pss)
    [ "$kb" -le "$max_worker_pss" ] || max_worker_pss=$kb
    workers=$((workers + spent))
    lines+=$(printf '    worker %-7s %s (comm %s): cpu %6.1f us/survey, switches %4.1f/survey, Pss %5s kB, Rss %5s kB' \
      "$child" "$(tr '\0' '\n' <"/proc/$child/cmdline" 2>/dev/null | awk 'NR == 1')" \
      "$(cat /proc/"$child"/comm 2>/dev/null)" "$(per_survey "$spent" "$surveys")" \
      "$(per "$woke" "$surveys")" "$kb" "$(memory "$child" Rss)")$'\n'
  done
  [ "$before" = "$after" ] || workers_changed[$key]="workers at a window's start: ${before:-none}; at its end: ${after:-none}"
  pss[$key]=$(memory "$pid" Pss)
  rss[$key]=$(memory "$pid" Rss)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  tool_ns[$key]=$((${tool_ns[$key]:-0} + tool1 - tool0))
  workers_ns[$key]=$((${workers_ns[$key]:-0} + workers))
  servers_ns[$key]=$((${servers_ns[$key]:-0} + servers1 - servers0))
  switched[$key]=$((${switched[$key]:-0} + switches1 - switches0))
  counted[$key]=$((${counted[$key]:-0} + surveys))
  round_ns[$key,$round]=$((tool1 - tool0 + workers))
  worker_lines[$key]=$lines
  printf '  round %s %-14s %8s us/survey\n' "$round" "$key" "$(per_survey $((tool1 - tool0 + workers)) "$surveys")"
}

# examined HOW SECONDS LABEL VIEW [ENV...]: the tool in watch mode, its
# process and its first worker, if it has one, each looked at for SECONDS
# seconds, HOW being strace (`strace -c -f`: the system calls, per survey) or
# perf (`perf record` sampling CPU time 40,000 times a second, with perf's
# own overhead: where the time of a survey goes, in us per survey).
examined=""
perf_rate=40000
examined() {
  local how=$1 for=$2 label=$3 view=$4
  shift 4
  sleep $((for + 15)) | in_view "$view" "$@" "$tool" >/dev/null &
  local pid=$! worker count lookers=() who
  sleep 5
  worker=$(children "$pid" | awk 'NR == 1')
  count=$(awk -v s="$for" 'BEGIN { printf "%.0f", s / 1.5 }')
  rm -f "$work"/process.* "$work"/worker.*
  for who in process worker; do
    local at=$pid
    [ "$who" = process ] || at=$worker
    [ -n "$at" ] || continue
    if [ "$how" = strace ]; then
      timeout -s INT "$for" strace -c -f -p "$at" -o "$work/$who.strace" 2>/dev/null &
    else
      perf record -q -e cpu-clock -F "$perf_rate" -g -p "$at" -o "$work/$who.perf" -- sleep "$for" >/dev/null 2>&1 &
    fi
    lookers+=($!)
  done
  wait "${lookers[@]}" 2>/dev/null || true
  sleep 1
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for who in process worker; do
    if [ -f "$work/$who.strace" ]; then
      examined+=$'\n'"system calls of $label, its $who, over $for s ($count surveys), per survey:"$'\n'
      examined+=$(awk -v n="$count" '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { printf "    %-20s %7.1f\n", $NF, $4 / n; all += $4 }
          END { printf "    %-20s %7.1f\n", "(all)", all / n }' "$work/$who.strace" | sort -k2 -rn)$'\n'
    elif [ -f "$work/$who.perf" ]; then
      local samples
      samples=$(perf report -i "$work/$who.perf" --stdio 2>/dev/null | awk '/^# Samples:/ && !n { n = $3 } END { print n + 0 }')
      # A sample's share, in us per survey.
      local scale
      scale=$(awk -v n="${samples:-0}" -v r="$perf_rate" -v s="$count" 'BEGIN { printf "%f", n * 1e6 / r / s / 100 }')
      examined+=$'\n'"CPU of $label, its $who, sampled over $for s ($count surveys): $(awk -v x="$scale" 'BEGIN { printf "%.0f", x * 100 }') us per survey; by object, by function (itself), by system call (with what it calls), in us per survey:"$'\n'
      examined+=$(perf report -i "$work/$who.perf" --no-children --sort dso -g none -q --stdio 2>/dev/null |
        awk -v x="$scale" 'NF >= 2 && ++n <= 5 { sub("%", "", $1); printf "    %7.1f  %s\n", $1 * x, $2 }')$'\n'
      examined+=$(perf report -i "$work/$who.perf" --no-children --sort sym -g none -q --stdio 2>/dev/null |
        awk -v x="$scale" 'NF >= 3 && ++n <= 12 { sub("%", "", $1); $2 = ""
          printf "    %7.1f %s\n", $1 * x, substr(substr($0, index($0, $3)), 1, 100) }')$'\n'
      examined+=$(perf report -i "$work/$who.perf" --children --sort sym -g none -q --stdio 2>/dev/null |
        awk -v x="$scale" '$NF ~ /^__x64_sys_/ && ++n <= 10 { sub("%", "", $1); printf "    %7.1f  %s\n", $1 * x, $NF }')$'\n'
    fi
  done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
verdict() { awk -v x="$1" -v most="$2" 'BEGIN { print (x + 0 <= most + 0 ? "met" : "NOT met") }'; }
us() { per_survey "${1:-0}" "$2"; }
total_us() { us $((${tool_ns[$1]} + ${workers_ns[$1]})) "${counted[$1]}"; }
round_us() { us "${round_ns[$1,$2]}" "$surveys"; }

no_env=(env -u XDG_RUNTIME_DIR -u PULSE_SERVER -u PULSE_RUNTIME_PATH -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR)
own_env() {
  echo env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR=/run/user/"$1" HOME="$work/home-$1" \
    setpriv --reuid="$1" --regid="$1" --clear-groups --
}
declare -A labels=([user_none]="as a user, no server" [root_none]="as root, no session"
  [root_gone]="as root, $gone gone sessions" [root_live]="as root, $sessions sessions")
keys=(user_none root_none)
[ "$gone" -eq 0 ] || keys+=(root_gone)
for uid in "${live_uids[@]}"; do
  keys+=("own_$uid")
  labels[own_$uid]="as user $uid, its own session"
done
keys+=(root_live)

for uid in "${gone_uids[@]}"; do gone_session "$uid"; done
for uid in "${live_uids[@]}"; do start_session "$uid"; done
servers0=$(cpu "${servers[@]}")
sleep "$window_seconds"
servers1=$(cpu "${servers[@]}")
idle_servers=$(us $((servers1 - servers0)) "$surveys")

echo "$rounds rounds of ${window_seconds}-s windows ($surveys surveys each, one every 1.5 s), each after 5 s to settle:"
# run_row KEY ROUND: the row's window in that round.
run_row() {
  case $1 in
    user_none) window user_none "$2" none "${no_env[@]}" setpriv --reuid=65534 --regid=65534 --clear-groups -- ;;
    root_none) window root_none "$2" none "${no_env[@]}" ;;
    root_gone) window root_gone "$2" gone "${no_env[@]}" ;;
    root_live) window root_live "$2" live "${no_env[@]}" ;;
    own_*)
      # shellcheck disable=SC2046
      window "$1" "$2" live $(own_env "${1#own_}")
      ;;
  esac
}
# Each round starts one row further on, so that no row always follows the
# same other.
for round in $(seq "$rounds"); do
  for at in $(seq 0 $((${#keys[@]} - 1))); do
    run_row "${keys[(at + round - 1) % ${#keys[@]}]}" "$round"
  done
done

echo
echo "over all rounds, in us per survey: tool is every thread of the tool's process; workers every"
echo "thread of each process whose parent it is; servers the $sessions PulseAudio servers (each with a"
echo "recorder); switches the tool's context switches per survey; Pss, Rss the tool's, in kB, at the"
echo "end of its last window"
printf '%-36s %8s %8s %8s %8s %8s %7s %7s\n' run tool workers total servers switches Pss Rss
printf '%-36s %8s %8s %8s %8s\n' "no tool ($sessions sessions, a recorder each)" - - - "$idle_servers"
for key in "${keys[@]}"; do
  printf '%-36s %8s %8s %8s %8s %8s %7s %7s\n' "${labels[$key]}" "$(us "${tool_ns[$key]}" "${counted[$key]}")" \
    "$(us "${workers_ns[$key]}" "${counted[$key]}")" "$(total_us "$key")" \
    "$(us "${servers_ns[$key]}" "${counted[$key]}")" "$(per "${switched[$key]}" "${counted[$key]}")" \
    "${pss[$key]}" "${rss[$key]}"
  printf '%s' "${worker_lines[$key]}"
  [ -z "${workers_changed[$key]:-}" ] || echo "    ${workers_changed[$key]}"
done

# The users' own runs' mean: the unit a session is set against.
own_ns=0
for uid in "${live_uids[@]}"; do own_ns=$((own_ns + ${tool_ns[own_$uid]} + ${workers_ns[own_$uid]})); done
own=$(us $((own_ns / sessions)) "${counted[own_${live_uids[0]}]}")
# each_round EXPRESSION: the expression's value in each round, where a, b, c
# are root_none, root_live and root_gone's figures, u the user's no-server
# run and o the users' own runs' mean, in us per survey.
each_round() {
  local round values=""
  for round in $(seq "$rounds"); do
    local o_ns=0 uid
    for uid in "${live_uids[@]}"; do o_ns=$((o_ns + ${round_ns[own_$uid,$round]})); done
    values+=$(awk -v a="$(round_us root_none "$round")" -v b="$(round_us root_live "$round")" \
      -v c="$(if [ "$gone" -gt 0 ]; then round_us root_gone "$round"; else echo 0; fi)" -v u="$(round_us user_none "$round")" \
      -v o="$(us $((o_ns / sessions)) "$surveys")" -v n="$sessions" -v g="$gone" "BEGIN { printf \"%.2f \", $1 }")
  done
  echo "${values% }"
}

echo
echo "goals (each round's figure after it):"
r=$(ratio "$(total_us root_none)" "$(total_us user_none)")
echo "  root run with no session / user's run with no server: $(total_us root_none) / $(total_us user_none) = $r" \
  "(at most 1.20: $(verdict "$r" 1.2); rounds: $(each_round 'a / u'))"
per_session=$(awk -v a="$(total_us root_live)" -v b="$(total_us root_none)" -v n="$sessions" \
  'BEGIN { printf "%.1f", (a - b) / n }')
r=$(ratio "$per_session" "$own")
echo "  each live session: ($(total_us root_live) - $(total_us root_none)) / $sessions = $per_session us per survey;" \
  "/ a user's own run ($own, its users' mean) = $r (at most 1.20: $(verdict "$r" 1.2);" \
  "rounds: $(each_round '(b - a) / n / o'))"
if [ "$gone" -gt 0 ]; then
  per_gone=$(awk -v a="$(total_us root_gone)" -v b="$(total_us root_none)" -v n="$gone" \
    'BEGIN { printf "%.1f", (a - b) / n }')
  r=$(ratio "$per_gone" "$own")
  echo "  each gone session: ($(total_us root_gone) - $(total_us root_none)) / $gone = $per_gone us per survey;" \
    "/ a user's own run ($own) = $r (at most 0.10: $(verdict "$r" 0.1); rounds: $(each_round '(c - a) / g / o'));" \
    "/ a user's run with no server ($(total_us user_none)) = $(ratio "$per_gone" "$(total_us user_none)")" \
    "(rounds: $(each_round '(c - a) / g / u'))"
fi
echo "  a worker's Pss, the most over every round's end: $max_worker_pss kB (at most 1536 kB:" \
  "$(verdict "$max_worker_pss" 1536)); the root parent's: Pss ${pss[root_live]} kB, Rss ${rss[root_live]} kB"
echo "  cadence: the root parent's context switches per survey $(per "${switched[root_live]}" "${counted[root_live]}")" \
  "(one for its own wake-up, one more for each wait on the workers' answers); each user's own run's:" \
  "$(for uid in "${live_uids[@]}"; do per "${switched[own_$uid]}" "${counted[own_$uid]}"; echo -n ' '; done)"

# The same runs again, each looked at as asked.
look() {
  local how=$1 for=$2
  [ -n "$for" ] || return 0
  examined "$how" "$for" "a user's run with no server" none "${no_env[@]}" setpriv --reuid=65534 --regid=65534 --clear-groups --
  examined "$how" "$for" "the root run with no session" none "${no_env[@]}"
  [ "$gone" -eq 0 ] || examined "$how" "$for" "the root run with $gone gone sessions" gone "${no_env[@]}"
  examined "$how" "$for" "the root run with $sessions sessions" live "${no_env[@]}"
  # shellcheck disable=SC2046
  examined "$how" "$for" "user ${live_uids[0]}'s own run" live $(own_env "${live_uids[0]}")
}
look strace "${SESSIONS_STRACE:-}"
look perf "${SESSIONS_PERF:-}"
printf '%s' "$examined"
