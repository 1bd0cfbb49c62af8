#!/usr/bin/env bats
# The gate's own logic: how scripts/common, in-fresh-root, debian-qa and
# .ci/run judge a tool that failed, stop at a limit or are interrupted, with
# stand-ins first on PATH for the tools, in a copy of the scripts: no
# network, root or user namespace, no pause between tries, and a time limit.
# shellcheck disable=SC2016,SC2030,SC2031 # stand-ins' bodies are another shell's; run sets status
export BATS_TEST_TIMEOUT=30

setup() {
  tree=$BATS_TEST_TMPDIR/tree bin=$BATS_TEST_TMPDIR/bin log=$BATS_TEST_TMPDIR/log roots=$BATS_TEST_TMPDIR/roots
  mkdir -p "$tree" "$bin"
  (cd "$BATS_TEST_DIRNAME/.." && cp -r --parents scripts debian .gitignore .ci/run "$tree/")
  stand_in ensure-packages 'exit 0' "$tree/scripts" && stand_in ensure-subids 'exit "${SUBIDS-0}"' "$tree/scripts"
  stand_in apt-get 'exit 0' # the archive: mmdebstrap's default
  unset LC_ALL && umask 022 # the scripts must set LC_ALL for apt's words, and close secrets' files
  export PATH=$bin:$PATH ARCHIVE_PAUSES="0 0" GATE_GRACE=3
}

# stand_in NAME BODY [DIR]: a command NAME that runs the shell code BODY,
# with `run` the number of this run; runs NAME says how many there were,
# and NAME.args in the test's directory holds every run's arguments.
stand_in() {
  printf '#!/bin/bash\necho x >>"%s.runs"\necho "$*" >>"%s.args"\nrun=$(wc -l <"%s.runs")\n%s\n' \
    "$BATS_TEST_TMPDIR/$1" "$BATS_TEST_TMPDIR/$1" "$BATS_TEST_TMPDIR/$1" "$2" >"${3:-$bin}/$1"
  chmod +x "${3:-$bin}/$1"
}
runs() { wc -l 2>/dev/null <"$BATS_TEST_TMPDIR/$1.runs" || echo 0; }
failed_for() { printf 'for %s: status %s\n%s\n' "$1" "$status" "$output" && false; }
common() { limit bash -c '. "$0/scripts/common" && "$@"' "$tree" "$@"; }
# limit COMMAND...: COMMAND, ended within the test's time limit, without
# bats' own descriptor: what a hang leaves behind cannot hold bats up.
limit() { timeout -k 2 25 "$@" 3>&-; }
within() { # SECONDS COMMAND...
  local end=$((SECONDS + $1))
  until "${@:2}"; do ((SECONDS < end)) && sleep 0.1 || return 1; done
}
# gone PID: whether it has ended (a zombie, unreaped in a fresh root, counts).
gone() { local state; ! read -r _ _ state _ 2>/dev/null <"/proc/$1/stat" || [ "$state" = Z ]; }

fault='echo "E: Failed to fetch http://a/debian/dists/s/main/binary-$arch/Packages.xz  File has unexpected size (1 != 2). Mirror sync in progress?"'
warning='echo "W: Failed to fetch http://a/debian/dists/s/main/binary-$arch/Packages.xz  Could not connect to a"'

@test "guarded tries set-up again only when apt failed to fetch, and only while time is left" {
  # What the tool does on each run | guarded's options | its status | how
  # many runs | what guarded says last.
  while IFS='|' read -r body options want count says; do
    rm -f "$BATS_TEST_TMPDIR/tool.runs" "$log".*
    stand_in tool "arch=amd64; $body"
    read -ra options <<<"$options"
    deadline=''
    [[ ${options[0]-} != deadline:* ]] || { deadline=$((EPOCHSECONDS + ${options[0]#*:})) && options=(); }
    GATE_DEADLINE=$deadline run common guarded "${options[@]}" 10 "$log" tool
    [ "$status" -eq "$want" ] && [ "$(runs tool)" -eq "$count" ] && [[ $output == *"$says"* ]] ||
      failed_for "$body, in $(runs tool) runs"
  done <<CASES
[ \$run -eq 2 ] && exit 0; $fault; exit 3||0|2|
$fault; exit 3||75|3|File has unexpected size (1 != 2). Mirror sync in progress?
$fault; exit 1|deadline:2|75|1|on each of 1 tries
[ \$run -eq 1 ] && { $fault; exit 1; }; exec sleep 60|deadline:8|75|2|on each of 2 tries
$warning; echo 'E: Unable to correct problems'; exit 100||69|1|apt failed to fetch nothing
touch $log.ran; $fault; exit 4|--ran $log.ran|4|1|
echo "E: Failed to fetch http://a/pool/main/r/r/r_1_all.deb  Unable to connect to 127.0.0.1:9:"; exit 100||1|1|apt is offline after set-up
echo "E: Failed to fetch http://a/pool/main/r/r/r_1_all.deb  Could not connect to 127.0.0.1:91 (127.0.0.1)"; exit 100||75|3|the archive's fault
exit 1||69|1|  | (it wrote nothing)
kill -KILL \$\$||69|1|with signal KILL
[ \$run -eq 3 ] && exit 0; $fault; exit 1||0|3|
CASES
  # Each try's log is kept, the last as LOG.
  [ -e "$log.1" ] && [ -e "$log.2" ] && [ ! -e "$log.3" ]
}

@test "a cross-build is not run only for a lasting fault on its own indices" {
  # What apt said in the last try | guarded's status | whether that keeps
  # i386's cross-build from running (0) or fails it (1).
  while IFS='|' read -r said status_of_guarded verdict; do
    printf '%b\n' "$said" >"$log"
    run common not_run_for i386 "$status_of_guarded" "$log"
    [ "$status" -eq "$verdict" ] || failed_for "$said, $status_of_guarded"
  done <<'CASES'
E: Failed to fetch store:/var/lib/apt/lists/partial/a_dists_s_main_binary-i386_Packages.xz  Hash Sum mismatch|75|0
E: Failed to fetch http://a/dists/s/main/binary-i386/by-hash/SHA256/0f  Mirror sync\nW: Failed to fetch http://a/dists/s-updates/main/binary-i386/Packages.xz  Could not connect|75|0
W: Failed to fetch http://a/dists/s/main/binary-i386/Packages.xz  Could not connect\nFail-Stage: build|1|1
E: Failed to fetch http://a/dists/s/main/binary-i386/Packages.xz  Hash Sum mismatch\nW: Failed to fetch http://a/dists/s/main/binary-amd64/Packages.xz  Could not connect|75|1
E: Failed to fetch http://a/pool/main/g/gcc/gcc_1_i386.deb  Hash Sum mismatch|75|1
E: Unable to correct problems, you have held broken packages.|69|1
W: Failed to fetch http://a/dists/s/main/binary-i386/Packages.xz  Could not connect\nE: Unable to correct problems, you have held broken packages.|69|1
CASES
}

@test "past its limit a tool is stopped, with a KILL if it must, and not tried again" {
  run common guarded 1 "$log" sh -c 'echo started; exec sleep 60'
  [ "$status" -eq 124 ]
  [[ $output == *"| started"*"sh: stopped at its limit of 1 s" ]]
  for root in '' --root; do # as root, with env for sudo
    GATE_GRACE=1 run common eval "as_root=(env); guarded $root 1 $log sh -c 'trap \"\" TERM; echo \"E: Failed to fetch x\"; sleep 60'"
    [ "$status" -eq 124 ]
    [[ $output == *"sh: stopped at its limit of 1 s" ]]
  done
  # A script run by another has a shorter grace, so that it is done first.
  [ "$(GATE_GRACE=9 common printenv GATE_GRACE) $(GATE_GRACE=2 common printenv GATE_GRACE)" = "6 2" ]
  # What a tool runs knows the first of its limits: its own, or an outer one.
  common limited 5 "$log" printenv GATE_DEADLINE
  (($(cat "$log") >= EPOCHSECONDS + 3 && $(cat "$log") <= EPOCHSECONDS + 5))
  outer=$((EPOCHSECONDS + 2))
  GATE_DEADLINE=$outer common limited 5 "$log" printenv GATE_DEADLINE
  [ "$(cat "$log")" -eq "$outer" ]
}

@test "a live view shows all that the tool wrote, however soon, and only once" {
  for _ in 1 2 3 4 5; do
    run limit bash -c '. "$0/scripts/common" && shows_live=1 && limited 10 "$1" sh -c "seq 3; exit 4" || told "$1" "sh: $ended"' "$tree" "$log"
    [ "$output" = "$(printf '1\n2\n3\nsh: status 4')" ]
  done
}

# interrupt SIGNAL STATUS SCRIPT...: SCRIPT in a process group of its own,
# as a terminal runs it, and SIGNAL to the group once the stand-in `sleeper`
# (its ID in `sleeper`; with STUBBORN, it ignores TERM) has started, as
# Ctrl-C does; fails unless SCRIPT ends with STATUS and `sleeper` is gone.
# With ERR_TO, standard error goes there.
interrupt() {
  rm -f "$bin/sleeper.pid" && : >"$log"
  # It takes a second to end, as a tool that cleans up does.
  stand_in sleeper "trap '${STUBBORN-sleep 1; exit 143}' TERM; echo \$\$ >\"\$0.pid\"; while :; do sleep 0.1; done"
  # A background job ignores SIGINT; the terminal's foreground job does not.
  setsid env --default-signal "${@:3}" >>"$log" 2>>"${ERR_TO:-$log}" 3>&- &
  within 10 test -s "$bin/sleeper.pid"
  kill "-$1" -- "-$!"
  wait $! && status=0 || status=$?
  output=$(cat "$log") sleeper=$(cat "$bin/sleeper.pid")
  { [ "$status" -eq "$2" ] && gone "$sleeper"; } || failed_for "$1 to ${*:3}"
}

@test "Ctrl-C, TERM or HUP stops what each script runs, and then the script" {
  interrupt INT 130 bash -c '. "$0/scripts/common" && limited 60 "$0/log" bash -c ". \"\$0/scripts/common\" && limited 60 \"\$0/inner\" sleeper" "$0"' "$tree"
  [[ $output == *"interrupted; what it ran is stopped" ]]
  interrupt TERM 143 bash -c '. "$0/scripts/common" && limited 60 "$0/log" sleeper' "$tree"
  interrupt HUP 129 bash -c '. "$0/scripts/common" && limited 60 "$0/log" sleeper' "$tree"
  # What ignores TERM gets a KILL after the grace.
  STUBBORN='' interrupt INT 130 bash -c '. "$0/scripts/common" && waited sleeper' "$tree"
  stand_in in-fresh-root 'exec sleeper' "$tree/scripts"
  interrupt INT 130 bash "$tree/.ci/run"
  [[ $output != *FAILED* ]]
  stand_in sudo 'exit 0' && stand_in mmdebstrap 'exec sleeper' && stand_in dpkg-source 'touch quilten-sorvak_1.0.dsc'
  interrupt INT 130 "$tree/scripts/debian-qa" 12
  [[ $output == *"set-up: the roots"* && $output != *FAILED* ]]
}

@test "TERM to a script that pauses between tries ends it at once" {
  stand_in tool "arch=amd64; $fault; exit 1"
  ARCHIVE_PAUSES="60 60" bash -c '. "$0/scripts/common" && guarded 10 "$1" tool' "$tree" "$log" >"$BATS_TEST_TMPDIR/out" 2>&1 3>&- &
  within 10 grep -q "trying again afresh in 60 s" "$BATS_TEST_TMPDIR/out"
  kill -TERM $!
  within 5 gone $!
  wait $! && status=0 || status=$?
  [ "$status" -eq 143 ] && [ "$(runs tool)" -eq 1 ]
}

# A stand-in for mmdebstrap, following $MMDEBSTRAP_PLAN, one word a run:
# "fault" ("fault-ARCH") fails as apt does on amd64's (ARCH's) index, "mute"
# fails saying nothing, "offline" as apt that met the offline proxy, "warn"
# warns of an unfetched index and makes the root, "late" makes it and then
# fails as apt does. Making a root runs the hooks as mmdebstrap does, ending
# at the first that fails; a `chroot` stand-in runs $IN_SETUP for the
# set-up, $IN_ROOT (else the generated script) for the command, anything
# else as it is. What the root's apt would read is kept in $roots/NAME (NAME
# the tarball's), and mmdebstrap's arguments in $roots/NAME.args.
mmdebstrap_stand_in() {
  stand_in mmdebstrap '
    args=("$@") plan=($MMDEBSTRAP_PLAN) arch=${plan[run - 1]#fault-} fetch="Failed to fetch"
    [ "${LC_ALL-}" = C.UTF-8 ] || fetch="Fehlschlag beim Holen von" # apt in German
    case ${plan[run - 1]} in
      fault*) echo "E: $fetch http://a/dists/s/main/binary-${arch/fault/amd64}/Packages.xz  Mirror sync in progress?"; exit 1 ;;
      mute) exit 1 ;;
      offline) echo "E: Failed to fetch http://a/pool/main/g/gcc/gcc_1_all.deb  Unable to connect to 127.0.0.1:9:"; exit 100 ;;
      warn) echo "W: Failed to fetch http://a/dists/s/main/binary-i386/Packages.xz  Could not connect" ;;
    esac
    root=$(mktemp -d) name=root
    mkdir -p "$root/run" "$root/etc/apt/apt.conf.d" "$root/etc/sudoers.d" && touch "$root/etc/apt/sources.list"
    for option; do
      case $option in
        --aptopt=*) [ "$(stat -c %a "${option#*=}")" = 600 ] && cp "${option#*=}" "$root/etc/apt/apt.conf.d/99mmdebstrap" || exit 1 ;;
        --customize-hook=sync-in*) ;;
        --customize-hook=upload*) eval "set -- ${option#*=}" && { [[ $2 != */kept ]] || [ "$(stat -c %a "$2")" = 600 ]; } && cp "$2" "$root$3" || exit 1 ;;
        --customize-hook=download*) eval "set -- ${option#*=}" && cp "$root$2" "$3" ;;
        --customize-hook=*) sh -c "${option#*=}" hook "$root" || { echo "E: hook failed"; exit 1; } ;;
        *.tar | *.tar.gz) touch "$option" && name=${option##*/} ;;
      esac
    done
    kept=${0%/*}/../roots/${name%%.*}
    mkdir -p "${kept%/*}" && rm -rf "$kept" && cp -r "$root/etc/apt" "$kept"
    printf "%s\n" "${args[@]}" >"$kept.args"
    [ "${plan[run - 1]}" != late ] || { echo "E: Failed to fetch http://a/pool/main/a/a.deb"; exit 1; }'
  stand_in chroot '
    root=$1 && shift
    case $* in
      apt-get* | "bash /run/setup") [ -e "$root/etc/apt/apt.conf.d/99mmdebstrap" ] || { echo "apt without its proxy"; exit 1; }
        [ ! -e "$root/etc/apt/apt.conf.d/99offline" ] ||
        { echo "E: Failed to fetch http://a/pool/main/a/a_1_all.deb  Could not connect to 127.0.0.1:9 (127.0.0.1). - connect (111: Connection refused)"; exit 100; } ;;&
      "bash /run/setup") eval "${IN_SETUP-true}" ;;
      "bash /run/in-fresh-root") cp "$root/run/in-fresh-root" "${0%/*}/../roots/in-fresh-root.run"
        [ -z "${IN_ROOT+set}" ] || exec sh -c "$IN_ROOT"
        sed "s|/src|$root/src|; s|/run/kept|$root/run/kept|g; s|/run/no-answer|$root/run/no-answer|g; s|/etc/|$root/etc/|g" "$root/run/in-fresh-root" | bash ;;
      *) exec "$@" ;;
    esac'
}

# debian_qa_cases: runs debian-qa 12 with stand-ins for its tools, for each
# case on standard input: the stand-ins' settings | debian-qa's status |
# what it says last | its notes, a pattern (an earlier run's are gone).
debian_qa_cases() {
  mmdebstrap_stand_in
  stand_in dpkg-parsechangelog 'echo 1' && stand_in dpkg-source '[ -n "${NO_DSC-}" ] || touch quilten-sorvak_1.0.dsc; exit "${DPKG_SOURCE_EXIT-0}"'
  # sbuild follows $SBUILD_PLAN: NAME=WHAT words for the build into
  # build/debian-qa/12/NAME; WHAT is a status to fail with ("once-N": on
  # the first try only), "lintian-fail", "lintian-outside" (a pass said
  # outside sbuild's summary), "no-buildinfo", "no-deb" or "mute" (passes
  # saying nothing); the packages hold WHAT, and so does .buildinfo, as a
  # build dependency. As offline, it fails when told to update, and lintian
  # fails but with all its tags on.
  stand_in sbuild '
    for o; do case $o in --build-dir=*) dir=${o#*=} ;; --host=*) host=${o#*=} ;; esac; done
    what=" $SBUILD_PLAN "; what=${what#* "${dir##*/}"=}; [ "$what" = " $SBUILD_PLAN " ] && what=ok
    what=${what%% *} summary="| Summary $(printf "%69s" "|")"
    [[ " $* " == *" --no-apt-update --no-apt-upgrade --no-apt-distupgrade "* ]] || what=1
    # Nothing of the caller'"'"'s may reach it, and it runs no other tool.
    nocheck=; [[ " $* " != *" --profiles="*nocheck* ]] || nocheck=nocheck
    [[ -z ${DEB_BUILD_PROFILES-}${SBUILD_CONFIG-}${CXXFLAGS-}${LDFLAGS-} && ${DEB_BUILD_OPTIONS-} == "$nocheck" && $HOME == /var/tmp/debian-qa.* &&
      " $* " == *" --no-run-autopkgtest --no-run-piuparts "* ]] || what=1
    [[ $what != once-* ]] || { [ -e "$dir.tried" ] && what=ok || { touch "$dir.tried"; what=${what#once-}; }; }
    [[ $what != [0-9]* ]] || { printf "%s\n" "E: Failed to fetch http://a/pool/main/g/gtest/libgtest-dev_1_amd64.deb  404" "$summary" "Status: failed"; exit "$what"; }
    [ "$what" != mute ] || exit 0
    a=${host:-$(dpkg --print-architecture)}
    [ "$what" = no-deb ] || echo "$what" | tee "$dir"/quilten-sorvak{,-dbgsym}_1_$a.deb "$dir/quilten-sorvak_1_$a.changes" >/dev/null
    [ "$what" = no-buildinfo ] || printf " %s (= 1),\n" "$what" >"$dir/quilten-sorvak_1_$a.buildinfo"
    lintian=pass
    [[ " $* " == *" --lintian-opts=-I --pedantic --fail-on error,warning,info,pedantic"* && $what != lintian-fail ]] || lintian=fail
    [ "$what" != lintian-outside ] || { echo "Summary of what lintian said:" && echo "Lintian: pass" && lintian=error; }
    echo "$summary"
    [[ " $* " != *" --run-lintian "* ]] || echo "Lintian: $lintian"
    echo "${SBUILD_STATUS-Status: successful}"'
  # Each tool must be given what this run built.
  built='for a; do :; done; [[ -e $a && $a == */debian-qa/12/binary/quilten-sorvak_* ]] || exit 13'
  stand_in piuparts "$built; "'[[ $SUDO_USER == contributor && $LC_ALL == C.UTF-8 && " $* " == *" --basetgz=/var/tmp/debian-qa."*"/minbase.tar.gz "* ]] || exit 14; echo "${PIUPARTS_SAYS-0m1.0s INFO: PASS: All tests.}"; exit "${PIUPARTS_EXIT-0}"'
  stand_in blhc '[[ ${*: -1} == */debian-qa/12/binary.log ]] || exit 13; exit "${BLHC_EXIT-0}"'
  stand_in hardening-check '[[ "$* " == *"/unpacked/usr/bin/quilten "*"/unpacked/usr/bin/sorvak " ]] || exit 13; exit "${HARDENING_CHECK_EXIT-0}"'
  stand_in dpkg-deb '[[ -e $2 && $2 == */debian-qa/12/binary/quilten-sorvak_*.deb ]] || exit 13; mkdir -p "$3/usr/bin"'
  # autopkgtest follows $AUTOPKGTEST_PLAN, a status a run, and writes the
  # summary $AUTOPKGTEST_SAYS, as each test's line; its test bed must be
  # the minimal one.
  stand_in autopkgtest '
    [[ " $* " == *" --tarball testbed.tar "* && -e testbed.tar && $3 == *.dsc && -e $3 && -e $4 && $4 == */debian-qa/12/binary/*.changes ]] || exit 12
    plan=($AUTOPKGTEST_PLAN)
    mkdir -p "$2"
    printf "%b" "${AUTOPKGTEST_SAYS-deterministic PASS\ncommand1 PASS (superficial)\n}" >"$2/summary"
    [ "${plan[run - 1]:-0}" -eq 0 ] || { echo "E: Failed to fetch http://a/pool/main/g/gtest/libgtest-dev_1_amd64.deb  404  Not Found"; exit "${plan[run - 1]}"; }'
  stand_in in-fresh-root 'echo "${REPROTEST_SAYS-Reproduction successful}"; exit "${REPROTEST_EXIT-0}"' "$tree/scripts"
  # As a contributor, with sudo for piuparts.
  stand_in id 'if [ "$1" = -u ]; then echo 1000; else echo contributor; fi'
  # sudo keeps only PATH and what --preserve-env names (and the stand-ins' settings).
  stand_in sudo 'kept=(PATH="$PATH" SUDO_USER=contributor) names=$(compgen -e -X "!PIUPARTS_*")
    while [[ $1 == -* ]]; do
      [[ $1 != --preserve-env=* ]] || names+=" ${1#*=}"
      shift
    done
    for n in ${names//,/ }; do [ -z "${!n+x}" ] || kept+=("$n=${!n}"); done
    [ $# -eq 0 ] || exec env -i "${kept[@]}" "$@"'
  while IFS='|' read -r settings want says noted; do
    rm -f "$BATS_TEST_TMPDIR"/*.runs
    mkdir -p "$tree/build/debian-qa/12" && echo "an earlier run's" >"$tree/build/debian-qa/12/notes"
    eval "run limit env $settings \"\$tree/scripts/debian-qa\" 12"
    notes=$(cat "$tree/build/debian-qa/12/notes" 2>/dev/null || true)
    # Every Debian tool runs once, whatever happened before (hardening-check once more, for its --help).
    # shellcheck disable=SC2053 # the notes' column is a pattern
    { [ "$status" -eq "$want" ] && [[ ${output##*$'\n'} == *"$says"* && $notes == $noted ]] &&
      { [ "$want" -ne 0 ] || [ "$(runs dpkg-source) $(runs autopkgtest) $(runs piuparts) $(runs blhc) $(runs hardening-check) $(runs dpkg-deb)" = "1 1 1 1 2 1" ]; }; } ||
      failed_for "$settings, with the notes: $notes"
  done
}

@test "in-fresh-root: set-up, then the command once, its arguments as given, its status the script's" {
  mmdebstrap_stand_in
  export IN_ROOT='echo "the command ran"; exit 3'
  # The plan | the set-up | the status | runs of mmdebstrap and of the
  # command | said last.
  while IFS='|' read -r plan setup want made commands says; do
    rm -f "$BATS_TEST_TMPDIR"/*.runs
    MMDEBSTRAP_PLAN=$plan IN_SETUP=$setup run limit "$tree/scripts/in-fresh-root" 12 true
    [ "$status" -eq "$want" ] && [ "$(runs mmdebstrap)" -eq "$made" ] && [[ $output == *"$says"* ]] &&
      [ "$(grep -c '^the command ran$' <<<"$output")" -eq "$commands" ] || failed_for "$plan"
  done <<'CASES'
warn|true|3|1|1|error: in a fresh Debian bookworm root, 'true' failed, with status 3
fault warn|true|3|2|1|error: in a fresh Debian bookworm root, 'true' failed, with status 3
late|true|3|1|1|error: and then mmdebstrap failed, with status 1
fault fault fault|true|75|3|0|the fresh Debian bookworm root could not be made; 'true' did not run
mute|true|69|1|0|the fresh Debian bookworm root could not be made; 'true' did not run
ok|exit 75|75|1|0|the set-up failed, with status 75; 'true' did not run
CASES
  # A command that passed, and then a failure of mmdebstrap's, fails.
  rm -f "$BATS_TEST_TMPDIR"/*.runs
  IN_ROOT=true MMDEBSTRAP_PLAN=late run limit "$tree/scripts/in-fresh-root" 12 true
  [[ $status -eq 1 && $output == *"and then mmdebstrap failed, with status 1" ]]
  # The command gets its arguments as they were; after a set-up, apt
  # answers nothing and no proxy is kept; no command line shows one.
  unset IN_ROOT
  export http_proxy=http://user:secret@proxy:3128/ no_proxy=.internal
  run limit "$tree/scripts/in-fresh-root" --setup true 12 sh -c 'printf "<%s>" "$1" "${http_proxy-}${no_proxy-}"' sh $'a\nb'
  [[ $status -eq 0 && $output == *"<a"$'\n'"b><>"* ]]
  ! grep -rq secret "$roots"/root.args "$roots"/in-fresh-root.run "$roots"/root "$BATS_TEST_TMPDIR"/*.args || false
  grep -q -- '^--customize-hook=download /run/set-up ' "$roots"/root.args # all of them
  grep -q '127.0.0.1:9' "$roots"/root/apt.conf.d/99offline
  grep -qx -- --variant=apt "$roots"/root.args && ! grep -q -- '^--include' "$roots"/root.args || false
  # As a user too (useradd, runuser and chown stand in; the real script),
  # with the caller's proxy.
  stand_in useradd 'exit 0' && stand_in chown 'exit 0' && stand_in runuser 'shift 3 && exec "$@"'
  run limit "$tree/scripts/in-fresh-root" --user 12 sh -c 'printf "<%s>" "$1" "$http_proxy"' sh $'a\nb'
  [[ $status -eq 0 && $(tr -d '\r' <<<"$output") == *"<a"$'\n'"b><$http_proxy>"* ]]
  # A signal that ended the command is its own failure, not our interruption.
  for signal in HUP INT TERM; do
    IN_ROOT="kill -$signal \$\$" run limit "$tree/scripts/in-fresh-root" 12 true
    [ "$status" -eq 1 ] || failed_for "a command ended by $signal"
  done
  # Interrupted while the command runs, with standard error gone.
  IN_ROOT='exec sleeper' ERR_TO=/dev/full interrupt TERM 143 "$tree/scripts/in-fresh-root" 12 true
}

@test "debian-qa passes only on its tools' records of success, each tool run once: sbuild and lintian" {
  debian_qa_cases <<'CASES'
X=1|0|: done|
SBUILD_PLAN=binary=lintian-fail|1|sbuild and lintian of the binary packages: no proof that it passed|
SBUILD_PLAN=source=lintian-outside|1|sbuild and lintian of the source package: no proof|
SBUILD_PLAN=binary=once-3|1|sbuild and lintian of the binary packages failed, with status 3|
SBUILD_PLAN=binary=124|1|sbuild and lintian of the binary packages failed, with status 124|
SBUILD_PLAN=binary=mute|1|sbuild and lintian of the binary packages: no proof that it passed|
SBUILD_PLAN=binary=no-deb|1|sbuild of the binary packages: no proof that it passed|
SBUILD_STATUS='Status: successful, or so'|1|sbuild and lintian of the source package: no proof that it passed|
DEB_BUILD_PROFILES=cross DEB_BUILD_OPTIONS=parallel=1 SBUILD_CONFIG=/nonexistent CXXFLAGS=-O0 LDFLAGS=-s|0|: done|
NO_DSC=1|1|dpkg-source: no proof that it passed|
SUBIDS=69|69||
CASES
}

@test "debian-qa: set-up alone fetches, and leaves each root offline; a cross-build not run says so" {
  cat >"$tree/debian/tests/control" <<'CONTROL'
Tests: a
depends: @, @builddeps@,
 valgrind [amd64 i386],

Test-Command: true
Depends:
 @,
# Depends: not-this
 man-db
CONTROL
  debian_qa_cases <<'CASES'
MMDEBSTRAP_PLAN='fault ok'|0|: done|
MMDEBSTRAP_PLAN='fault fault fault'|75|mmdebstrap's buildd root: the archive's fault|
MMDEBSTRAP_PLAN='ok fault-i386 fault-i386 fault-i386'|0|: done|i386 cross-build: not run, for the archive's fault*
MMDEBSTRAP_PLAN='ok fault fault fault'|75|mmdebstrap's cross-i386 root: the archive's fault|
MMDEBSTRAP_PLAN='ok mute'|69|mmdebstrap's cross-i386 root: its set-up failed|
MMDEBSTRAP_PLAN=offline|1|mmdebstrap's buildd root failed, with status 1|
MMDEBSTRAP_PLAN='ok ok ok fault ok fault ok'|0|: done|
http_proxy=http://user:secret@proxy:3128/|0|: done|
CASES
  # What the last run's roots' apt reads: a proxy that answers nothing, and
  # no password on mmdebstrap's command line; how each was made and what it
  # fetched, the tests' Depends from the control file (written above);
  # piuparts' root has no sources.
  arch=$(dpkg --print-architecture) crosses=()
  for host in i386 arm64 amd64; do [ "$host" = "$arch" ] || crosses+=("$host"); done
  for root in buildd testbed "${crosses[@]/#/cross-}"; do
    variant=buildd && { [ "$root" != testbed ] || variant=minbase; }
    grep -qx -- "--variant=$variant" "$roots/$root.args" && grep -qx -- --include=apt-utils "$roots/$root.args" &&
      grep -qx -- --skip=cleanup/apt/lists,cleanup/apt/cache "$roots/$root.args" || failed_for "$root's options"
    for scheme in http https; do grep -q "Acquire::$scheme::Proxy \"http://127.0.0.1:9/\"" "$roots/$root/apt.conf.d/99offline"; done
    [ ! -e "$roots/$root/apt.conf.d/99mmdebstrap" ] && [ -e "$roots/$root/sources.list" ] || false
  done
  [ ! -e "$roots/minbase/sources.list" ] && [ ! -e "$roots/minbase/apt.conf.d/99mmdebstrap" ] || false
  grep -qx -- --variant=minbase "$roots/minbase.args"
  ! grep -rq secret "$roots"/*.args "$BATS_TEST_TMPDIR"/*.args || false
  [ "$(grep -c -- '^--include=' "$roots/testbed.args")" = 1 ] # apt-utils alone
  fetched() { grep -c -- "--customize-hook=chroot \"\$1\" apt-get --download-only -y --no-install-recommends $2\$" "$roots/$1.args"; }
  [ "$(fetched buildd 'build-dep /with/quilten-sorvak_1.0.dsc')$(fetched buildd 'install fakeroot lintian')" = 11 ]
  [ "$(fetched testbed 'build-dep /with/quilten-sorvak_1.0.dsc')$(fetched testbed "satisfy 'build-essential, valgrind \\[amd64 i386\\],man-db'")" = 11 ]
  for host in "${crosses[@]}"; do
    grep -qx -- "--architectures=$arch,$host" "$roots/cross-$host.args"
    [ "$(fetched "cross-$host" "build-dep -a $host -P cross,nocheck /with/quilten-sorvak_1.0.dsc")" = 1 ]
    [ "$(fetched "cross-$host" "satisfy 'crossbuild-essential-$host:native, libc-dev:$host, libstdc++-dev:$host, fakeroot'")" = 1 ]
  done
}

@test "debian-qa passes only on its tools' records of success, each tool run once: the rest" {
  debian_qa_cases <<'CASES'
SBUILD_PLAN=nocheck=no-buildinfo|1|sbuild with the nocheck profile: no proof that it passed|
SBUILD_PLAN=nocheck=libgtest-dev|1|GoogleTest was in the nocheck root|
SBUILD_PLAN=nocheck=other|1|differs when built with nocheck|
SBUILD_PLAN=cross-i386=2|1|i386 cross-build failed, with status 2|
SBUILD_PLAN=cross-i386=no-deb|1|i386 cross-build: no proof that it passed|
PIUPARTS_SAYS=FAIL|1|piuparts: no proof that it passed|
PIUPARTS_EXIT=1|1|piuparts failed, with status 1|
PIUPARTS_SAYS='0m1.0s INFO: PASS: All tests. Almost.'|1|piuparts: no proof that it passed|
AUTOPKGTEST_SAYS='deterministic PASSED\n'|1|autopkgtest: no proof that it passed|
AUTOPKGTEST_PLAN=4|1|autopkgtest failed, with status 4|
AUTOPKGTEST_PLAN=8|1|autopkgtest failed, with status 8|
AUTOPKGTEST_PLAN='16 0'|1|autopkgtest failed, with status 16|
AUTOPKGTEST_PLAN='20 0'|1|autopkgtest failed, with status 20|
AUTOPKGTEST_PLAN=2 AUTOPKGTEST_SAYS='deterministic PASS\nmachine-bound FLAKY non-zero exit status 1\n'|0|: done|autopkgtest: machine-bound: FLAKY: non-zero exit status 1;*
AUTOPKGTEST_PLAN=2 AUTOPKGTEST_SAYS='deterministic FAIL non-zero exit status 1\n'|1|autopkgtest: no proof that it passed|
AUTOPKGTEST_SAYS=|1|autopkgtest: no proof that it passed|
REPROTEST_SAYS='Reproduction failed'|1|reprotest: no proof that it passed|
REPROTEST_SAYS='Reproduction successfully' REPROTEST_EXIT=0|1|reprotest: no proof that it passed|
REPROTEST_EXIT=75|75|reprotest, in a fresh root: the archive's fault|
REPROTEST_EXIT=3|3|reprotest, in a fresh root failed, with status 3|
REPROTEST_EXIT=69|69|reprotest, in a fresh root: its set-up failed|
PIUPARTS_SAYS='0m1.0s INFO: PASS: Installation and purging test.'|1|piuparts: no proof that it passed|
BLHC_EXIT=1|1|blhc failed, with status 1|
HARDENING_CHECK_EXIT=1|1|hardening-check failed, with status 1|
DPKG_SOURCE_EXIT=2|1|dpkg-source failed, with status 2|
CASES
}

@test ".ci/run names each failure by its part's status" {
  stand_in in-fresh-root 'echo "part $run said"; exit $((run == 1 ? 69 : 124))' "$tree/scripts"
  stand_in debian-qa 'mkdir -p "build/debian-qa/$1" && echo "note $1" >"build/debian-qa/$1/notes"; [ "$1" = 12 ] && exit 75; exit 143' "$tree/scripts"
  run limit bash "$tree/.ci/run"
  [[ $status -eq 1 && $output == *"README's commands, as root, C locale ("*"set-up failed, and apt named no archive fault"* && $output == *"package versions: "*"(status 1)"* ]]
  [ "$(grep -c '^part 1 said$' <<<"$output")" -eq 1 ]
  [[ $output == *"Debian 12: Debian's QA (the archive's fault, not this project's)"* ]]
  [[ $output == *"as a user with sudo, C.UTF-8, umask 077 (stopped at a time limit)"* ]]
  [[ $output == *"Debian 13: Debian's QA (it was interrupted)"* && $output == *"==== CI: note 13"* ]]
  # All passed, but a check did not run: the last line says so.
  stand_in in-fresh-root 'exit 0' "$tree/scripts"
  stand_in debian-qa 'mkdir -p "build/debian-qa/$1" && echo "i386 cross-build: not run, for $1" >"build/debian-qa/$1/notes"' "$tree/scripts"
  stand_in dpkg-deb 'release=${2#*debian-qa/} && echo "1.0.0~deb${release%%/*}"'
  run limit bash "$tree/.ci/run"
  [[ $status -eq 0 && ${output##*$'\n'} == "==== CI: all that ran passed in "*" s; not run: Debian 12's i386 cross-build, Debian 13's i386 cross-build" ]]
}

@test "ensure-packages: apt-get is retried only when it failed to fetch, and an unfetched index fails" {
  cp "$BATS_TEST_DIRNAME/../scripts/ensure-packages" "$tree/scripts/"
  stand_in dpkg-query 'exit 1' && stand_in sudo 'while [[ $1 == -* ]]; do shift; done; exec "$@"'
  # apt-get follows $APT_PLAN, a word a run: "fault" fails to fetch (an
  # update without --error-on=any only warns, and leaves no lists).
  stand_in apt-get '
    plan=($APT_PLAN) lists=${0%/*}/../lists
    [ "${LC_ALL-}" = C.UTF-8 ] || { echo "E: Fehlschlag beim Holen von http://a/ 404"; exit 100; }
    case " $* " in
      *" update "*)
        [ "${plan[run - 1]}" = fault ] || { touch "$lists"; exit 0; }
        [[ " $* " == *" --error-on=any "* ]] || { echo "W: Failed to fetch http://a/dists/s/main/binary-amd64/Packages.xz  Mirror sync"; exit 0; }
        echo "E: Failed to fetch http://a/dists/s/main/binary-amd64/Packages.xz  Mirror sync"; exit 100 ;;
      *)
        [ -e "$lists" ] || { echo "E: Package sbuild has no installation candidate"; exit 100; }
        [ "${plan[run - 1]}" != fault ] || { echo "E: Failed to fetch http://a/pool/main/s/sbuild/sbuild_1_all.deb  404"; exit 100; } ;;
    esac'
  while IFS='|' read -r plan want count; do
    rm -f "$BATS_TEST_TMPDIR"/*.runs "$BATS_TEST_TMPDIR/lists"
    APT_PLAN=$plan http_proxy=http://user:secret@proxy:3128/ run limit "$tree/scripts/ensure-packages" sbuild
    [ "$status" -eq "$want" ] && [ "$(runs apt-get)" -eq "$count" ] ||
      failed_for "$plan, in $(runs apt-get) runs"
  done <<'CASES'
ok ok|0|2
fault ok ok|0|3
ok fault ok|0|3
fault fault fault|75|3
CASES
  ! grep -q secret "$BATS_TEST_TMPDIR"/*.args || false # no proxy on a command line
  # Nothing missing, nothing to install.
  stand_in dpkg-query 'echo installed' && rm -f "$BATS_TEST_TMPDIR"/*.runs
  run limit "$tree/scripts/ensure-packages" sbuild
  [[ $status -eq 0 && $(runs apt-get) -eq 0 ]]
}
