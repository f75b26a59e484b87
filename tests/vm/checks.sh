#!/bin/bash
# The checks inside the test machine, run as root by its init (init.sh) in the host's root file
# system. A user who is not root runs the helper installed three ways: plain; as the README sets
# it up (owner root, group kxread, mode 0750, cap_sys_ptrace+ep); and set-user-ID root. That at
# Yama ptrace_scope 0, 1, 2 and 3, in that order, since 3 cannot be lowered before a reboot. Each
# answer is compared with what the kernel allows at that scope, and kxc status and kxc doctor
# with the answers. Prints a line per group of checks, each failed check on a line of its own and
# the output it was about, and ends with "kx-vm: all N checks passed" or
# "kx-vm: M of N checks failed".
set -u
export LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin

bin=/run/kx-bin  # the programs under test, as init copied them
work=/run/kx     # accounts, installs and targets
user=kxvm        # runs the game and the helper
other=kxvm-other # another user, whose process must stay closed to the first
group=kxread     # may run the helper that carries the capability
uid=60101 other_uid=60102 group_gid=60100
started=$SECONDS

# --- Checks, in groups ---------------------------------------------------------------------------
# Without a process for each comparison: under emulation every fork and exec costs.

checks=0 failures=0
group_name='' group_checks=0 group_failures=0 group_output=''
declare -A said # the probe's answers by key: "hello", "read game", "idle CapEff"

begin() {
  group_name=$1 group_checks=0 group_failures=0 group_output=''
}

# check WHAT EXPECTED ACTUAL
check() {
  checks=$((checks + 1)) group_checks=$((group_checks + 1))
  if [ "$2" != "$3" ]; then
    failures=$((failures + 1)) group_failures=$((group_failures + 1))
    echo "FAIL  $group_name: $1: expected '$2', got '$3'"
  fi
}

# check_refused WHAT ANSWER: any answer but ok.
check_refused() {
  if [ "$2" = ok ]; then
    check "$1" refused "ok (read)"
  else
    check "$1" refused refused
  fi
}

# Sets `found` to the first line of the group's output that holds TEXT.
find_line() {
  local line
  found=''
  while IFS= read -r line; do
    if [[ $line == *"$1"* ]]; then
      found=$line
      return
    fi
  done <<< "$group_output"
}

# check_has WHAT TEXT / check_lacks WHAT TEXT: a line of the group's output holds TEXT, or none.
check_has() {
  find_line "$2"
  check "$1" "a line with '$2'" "${found:+a line with '$2'}"
}
check_lacks() {
  find_line "$2"
  check "$1" "no line with '$2'" "${found:-no line with '$2'}"
}

# Reads the probe's lines into `said`: "read game ok" under "read game", "hello 1" under "hello",
# "stopped WHY" under "stopped".
hear() {
  local first second rest
  said=()
  while read -r first second rest; do
    if [ "$first" = stopped ]; then
      said[stopped]="$second $rest"
    elif [ -z "$rest" ]; then
      said[$first]=$second
    else
      said["$first $second"]=$rest
    fi
  done <<< "$group_output"
}

end() {
  if [ "$group_failures" -eq 0 ]; then
    echo "ok    $group_name ($group_checks checks)"
  else
    echo "      $group_name: $group_failures of $group_checks checks failed; the output:"
    while IFS= read -r line; do
      echo "      | $line"
    done <<< "$group_output"
  fi
}

# --- Set-up --------------------------------------------------------------------------------------

die() {
  echo "kx-vm: set-up failed: $*"
  exit 1
}

# The accounts live in copies of /etc/passwd and /etc/group mounted over the read-only ones.
make_accounts() {
  local id
  for id in $uid $other_uid $group_gid; do
    if getent passwd "$id" > /dev/null || getent group "$id" > /dev/null; then
      die "id $id is taken on this machine"
    fi
  done
  mkdir -p "$work/etc"
  cp /etc/passwd /etc/group "$work/etc/"
  cat >> "$work/etc/passwd" <<EOF
$user:x:$uid:$uid:helper's user:$work:/bin/sh
$other:x:$other_uid:$other_uid:another user:$work:/bin/sh
EOF
  cat >> "$work/etc/group" <<EOF
$user:x:$uid:
$other:x:$other_uid:
$group:x:$group_gid:$user
EOF
  mount --bind "$work/etc/passwd" /etc/passwd && mount --bind "$work/etc/group" /etc/group ||
    die "cannot mount the accounts"
}

# Commands, not functions, so that what they start keeps their process id.
as_user=(setpriv --reuid="$user" --regid="$user" --init-groups --)
as_other=(setpriv --reuid="$other" --regid="$other" --init-groups --)

# Three installs of the helper, each with kxc beside it.
install_helpers() {
  local install
  mkdir -p "$work"/{bin,game,attack} || die "cannot make $work"
  for install in plain cap suid; do
    mkdir -p "$work/$install"
    cp "$bin/kx_linux_compat" "$bin/kxc" "$work/$install/" || die "cannot install $install"
  done
  chmod 0755 "$work/plain/kx_linux_compat"
  # As the README says: owner, group and mode first, since changing them drops a capability.
  chown "root:$group" "$work/cap/kx_linux_compat" && chmod 0750 "$work/cap/kx_linux_compat" &&
    setcap cap_sys_ptrace+ep "$work/cap/kx_linux_compat" || die "cannot set the file capability"
  chown root:root "$work/suid/kx_linux_compat" && chmod 4755 "$work/suid/kx_linux_compat" ||
    die "cannot make the set-user-ID install"
  cp "$bin/kx_vm_probe" "$bin/kx_memory_target" "$work/bin/"
  cp "$bin/kx_memory_target" "$work/game/soulframe.x64.exe"
}

# start_target NAME COMMAND...: starts a process that maps a known pattern and waits on its
# input, which never ends; sets pid[NAME], and address[NAME] to where its pattern lies.
declare -A pid address
start_target() {
  local name=$1 line=''
  shift
  mkfifo "$work/$name.out"
  "$@" < "$work/never-ending" > "$work/$name.out" 2>&1 &
  pid[$name]=$!
  read -r -t 60 line < "$work/$name.out"
  [[ $line =~ ^ready\ small=([0-9a-f]+)\  ]] || die "target $name did not start: $line"
  address[$name]=${BASH_REMATCH[1]}
}

# --- What the kernel allows ----------------------------------------------------------------------

# ReadMemory of the user's own game, which is not the helper's child, by ptrace_scope and install:
# Yama's scopes 1 and 2 let only CAP_SYS_PTRACE past, and scope 3 lets nobody, until reboot.
declare -A GAME_READ=(
  [0,plain]=ok [0,cap]=ok [0,suid]=ok
  [1,plain]=EPERM [1,cap]=ok [1,suid]=ok
  [2,plain]=EPERM [2,cap]=ok [2,suid]=ok
  [3,plain]=EPERM [3,cap]=EPERM [3,suid]=EPERM
)
declare -A HELLO=([plain]=0 [cap]=1 [suid]=1)
# The restricted mode keeps CAP_SYS_PTRACE permitted, never effective, while the helper waits.
declare -A PERMITTED=([plain]=0000000000000000 [cap]=0000000000080000 [suid]=0000000000080000)
NONE=0000000000000000

# probe [RUNNER...] PROBE [OPTIONS] HELPER: asks HELPER about every target, as the user (RUNNER:
# "${as_user[@]}") or as root, and keeps the answers in `said`.
probe() {
  local targets=() name
  for name in game other root undumpable; do
    targets+=("$name=${pid[$name]}@${address[$name]}")
  done
  # Process ids stay below pid_max, so this one never exists.
  targets+=("missing=$pid_max@${address[game]}")
  group_output=$("$@" "${targets[@]}" 2>&1)
  hear
}

# The helper of the user, waiting between requests: only what the restricted mode keeps, the
# user's own ids, and confined.
check_idle_state() {
  check "idle: CapPrm" "$1" "${said[idle CapPrm]-}"
  check "idle: CapEff" $NONE "${said[idle CapEff]-}"
  check "idle: CapInh" $NONE "${said[idle CapInh]-}"
  check "idle: CapAmb" $NONE "${said[idle CapAmb]-}"
  check "idle: Uid (real, effective, saved, fs)" "$uid $uid $uid $uid" "${said[idle Uid]-}"
  check "idle: Gid (real, effective, saved, fs)" "$uid $uid $uid $uid" "${said[idle Gid]-}"
  check "idle: NoNewPrivs" 1 "${said[idle NoNewPrivs]-}"
  check "idle: Seccomp" 2 "${said[idle Seccomp]-}"
}

check_helper() {
  local scope=$1 install=$2 name
  begin "scope $scope, $install helper, requests"
  probe "${as_user[@]}" "$work/bin/kx_vm_probe" "$work/$install/kx_linux_compat"
  game_read=${said[read game]-}
  check "Hello's CAP_SYS_PTRACE byte" "${HELLO[$install]}" "${said[hello]-}"
  check "read of the user's game, not the helper's child" "${GAME_READ[$scope,$install]}" \
    "${said[read game]-}"
  # Yama restricts attaching, not reading the map.
  check "regions of the user's game" ok "${said[regions game]-}"
  for name in other root undumpable; do
    check "read of the $name process" EPERM "${said[read $name]-}"
    check "regions of the $name process" EACCES "${said[regions $name]-}"
  done
  check "read of a missing pid" ESRCH "${said[read missing]-}"
  check "regions of a missing pid" ENOENT "${said[regions missing]-}"
  check_idle_state "${PERMITTED[$install]}"
  end
}

# run_kxc INSTALL COMMAND: kxc of that install, as the user; its output goes to the group, its
# exit status to `status`.
run_kxc() {
  status=0
  group_output=$("${as_user[@]}" "$work/$1/kxc" "$2" 2>&1) || status=$?
}

# kxc status and doctor must tell what the kernel allowed the helper (game_read: the answer to
# the probe's read of the user's game, just before).
check_kxc() {
  local scope=$1 install=$2 want=1
  if [ "$game_read" = ok ]; then
    want=0
  fi

  begin "scope $scope, $install helper, kxc status"
  run_kxc "$install" status
  check "exit status" "$want" "$status"
  check_has "the game found" "process ${pid[game]} "
  if [ "$game_read" = ok ]; then
    check_has "its test read" "  read    8 bytes at 0x"
  else
    check_has "its test read refused" "  read    failed at 0x"
    check_has "refused as the kernel refused the probe" ": $game_read ("
  fi
  if [ "$scope" = 3 ]; then
    check_has "what the helper may read" "reads     of no other process: Yama ptrace_scope 3"
  fi
  end

  begin "scope $scope, $install helper, kxc doctor"
  run_kxc "$install" doctor
  check "exit status" "$want" "$status"
  check_has "the scope named" "Yama ptrace_scope $scope "
  if [ "$game_read" = ok ]; then
    check_has "the game's test read" "process ${pid[game]}: a test read of 8 bytes"
    check_has "the verdict" "no problem found"
  else
    check_has "the game's test read" "process ${pid[game]}: a test read at"
  fi
  case $install in
    cap) check_has "the file capability" "carries the file capability cap_sys_ptrace+ep" ;;
    suid) check_has "the set-user-ID install" "set-user-ID root" ;;
  esac
  if [ "$install" != plain ]; then
    check_has "the capability as the restricted mode holds it" \
      "holds CAP_SYS_PTRACE in its permitted set and raises it only for each read"
  fi
  if [ "$scope" = 3 ]; then
    check_has "reboot advised" "fix: reboot"
    check_lacks "no setcap advised" "setcap"
  elif [ "$scope" != 0 ] && [ "$install" = plain ]; then
    check_has "setcap advised" "fix: sudo setcap cap_sys_ptrace+ep $work/plain/kx_linux_compat"
  else
    check_lacks "no setcap advised" "fix: sudo setcap"
  fi
  if [ "$scope" = 2 ]; then
    # Scope 2 lets no one without the capability attach, its own children included.
    check_lacks "no word of children as an exception" "only its own children"
  fi
  end
}

# Root's helper reads anything until scope 3 forbids it to root as well.
check_root_helper() {
  local scope=$1 want=ok name
  if [ "$scope" = 3 ]; then
    want=EPERM
  fi
  begin "scope $scope, root runs the plain helper"
  probe "$work/bin/kx_vm_probe" "$work/plain/kx_linux_compat"
  check "Hello's CAP_SYS_PTRACE byte" 1 "${said[hello]-}"
  for name in game other root undumpable; do
    check "read of the $name process" "$want" "${said[read $name]-}"
  done
  check "read of a missing pid" ESRCH "${said[read missing]-}"
  check "idle: NoNewPrivs" 1 "${said[idle NoNewPrivs]-}"
  check "idle: Seccomp" 2 "${said[idle Seccomp]-}"
  end
}

# A caller who picks the helper's name or its limits must not switch the restricted mode off: a
# name that is not UTF-8, one whose 15-byte cut in comm ends inside a character, and no free
# descriptor for anything the helper opens at start.
check_attacks() {
  local install helper not_utf8 cut_inside
  for install in cap suid; do
    helper=$work/$install/kx_linux_compat
    not_utf8=$work/attack/$install/$'\xff'
    cut_inside=$work/attack/$install/kx_helper_abcdé_ok
    mkdir -p "$work/attack/$install"
    ln -s "$helper" "$not_utf8"
    ln -s "$helper" "$cut_inside"

    begin "scope 1, $install helper, started as \\xff"
    probe "${as_user[@]}" "$work/bin/kx_vm_probe" "$not_utf8"
    check_attack
    begin "scope 1, $install helper, started as kx_helper_abcdé_ok"
    probe "${as_user[@]}" "$work/bin/kx_vm_probe" "$cut_inside"
    check_attack
    begin "scope 1, $install helper, started under RLIMIT_NOFILE 3"
    probe "${as_user[@]}" "$work/bin/kx_vm_probe" --wrapper prlimit --wrapper --nofile=3 \
      --wrapper -- "$helper"
    check_attack may-stop
  done
}

# check_attack [may-stop]: the restricted mode held. With may-stop, a helper that would not serve
# at all passes too: it refuses everything.
check_attack() {
  if [ -z "${said[stopped]-}" ] || [ "${1-}" != may-stop ]; then
    # The Hello reports the probe, whose text the attack spoiled: the caller misleads only itself.
    check "Hello's CAP_SYS_PTRACE byte (the spoiled probe's answer)" 0 "${said[hello]-}"
    check "idle: CapEff" $NONE "${said[idle CapEff]-}"
    check "idle: Uid (real, effective, saved, fs)" "$uid $uid $uid $uid" "${said[idle Uid]-}"
  fi
  check_refused "read of the other user's process" "${said[read other]-}"
  check_refused "read of root's process" "${said[read root]-}"
  check_refused "read of the undumpable process" "${said[read undumpable]-}"
  end
}

# --- The run -------------------------------------------------------------------------------------

[ -e /proc/sys/kernel/yama/ptrace_scope ] || die "this kernel has no Yama"
echo "kx-vm: kernel $(uname -r), checks starting"
pid_max=$(< /proc/sys/kernel/pid_max)
make_accounts
install_helpers
# Held open for writing, so that the targets' input never ends.
mkfifo "$work/never-ending"
sleep 1000000 > "$work/never-ending" &
start_target game "${as_user[@]}" "$work/game/soulframe.x64.exe"
start_target undumpable "${as_user[@]}" "$work/bin/kx_memory_target" undumpable
start_target other "${as_other[@]}" "$work/bin/kx_memory_target"
start_target root "$work/bin/kx_memory_target"

for scope in 0 1 2 3; do
  echo "$scope" > /proc/sys/kernel/yama/ptrace_scope
  begin "scope $scope set"
  check "ptrace_scope" "$scope" "$(< /proc/sys/kernel/yama/ptrace_scope)"
  end
  for install in plain cap suid; do
    check_helper "$scope" "$install"
    check_kxc "$scope" "$install"
  done
  check_root_helper "$scope"
  if [ "$scope" = 1 ]; then
    check_attacks
  fi
done

echo "kx-vm: checks took $((SECONDS - started)) s"
if [ "$failures" -eq 0 ]; then
  echo "kx-vm: all $checks checks passed"
else
  echo "kx-vm: $failures of $checks checks failed"
fi
