#!/usr/bin/env bash
# A private virtual desktop for tests and headless runs: Xvfb, openbox and PulseAudio with a
# virtual output, a silent microphone fed from it (fake_mic, "USB Fake Microphone") and a 440 Hz
# one (sine_mic, "Sine Headset"); both names pass the microphone picker's filter.
#   KORVANE_VD_DIR=DIR scripts/virtual-desktop.sh start    then: source DIR/env
#   KORVANE_VD_DIR=DIR scripts/virtual-desktop.sh stop
# KORVANE_VD_SIZE=WIDTHxHEIGHT sets the screen's size (1920x1080 unless given).
# KORVANE_VD_RESIZABLE=1 also starts a second X server whose screen changes size (Xorg with the
# dummy driver, 1920x1080 with a 1280x720 mode and room for a second monitor), named in the env
# file as KORVANE_TEST_RESIZABLE_DISPLAY; Xvfb cannot change size.
# Without KORVANE_VD_DIR, start makes a directory under /tmp and prints its path.
# Everything is stopped by process id, never by name: other runs may share the machine.
set -euo pipefail

die() { echo "virtual-desktop: $*" >&2; exit 1; }

# Alive and not a zombie (PID 1 here does not reap orphans).
alive() {
  local stat
  stat=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ -n "$stat" && "$stat" != Z* ]]
}

stop_pid() {
  local pid=$1
  alive "$pid" || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    alive "$pid" || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

stop_all() {
  local dir=$1
  [[ -f "$dir/pids" ]] || return 0
  # Last started, first stopped.
  local pids
  pids=$(tac "$dir/pids" | awk '{print $2}')
  for pid in $pids; do
    stop_pid "$pid"
  done
  rm -f "$dir/pids" "$dir/env"
}

# An X server on the first free display number from $2 on, its command following the name $3.
# Sets display; fails when no number from $2 to $2 + 99 gets a server.
start_server() {
  local dir=$1 first=$2 name=$3 n pid
  shift 3
  for n in $(seq "$first" $((first + 99))); do
    [[ -e "/tmp/.X11-unix/X$n" || -e "/tmp/.X$n-lock" ]] && continue
    "$@" ":$n" >"$dir/$name.log" 2>&1 &
    pid=$!
    # The number is ours once the lock file names our server: another run may have won it.
    for _ in $(seq 100); do
      alive "$pid" || break
      if [[ "$(tr -d ' \n' 2>/dev/null <"/tmp/.X$n-lock")" == "$pid" ]] &&
        DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
        echo "$name $pid" >>"$dir/pids"
        display=":$n"
        return 0
      fi
      sleep 0.1
    done
    stop_pid "$pid"
  done
  return 1
}

start_xvfb() {
  start_server "$1" 90 xvfb Xvfb -screen 0 "${KORVANE_VD_SIZE:-1920x1080}x24" -nolisten tcp ||
    die "no free X display between :90 and :189 (see $1/xvfb.log)"
}

write_xorg_config() {
  cat >"$1" <<'CONF'
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
  Modeline "1280x720" 74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3840 1440
    Modes "1920x1080" "1280x720"
  EndSubSection
EndSection
CONF
}

# Xorg on the dummy driver: a screen that xrandr can resize, and outputs it can switch on and off.
# Xorg starts for root (or a console user) only: for anyone else the tests that resize a screen
# skip, while as root a server that does not start is a failure.
start_resizable() {
  local dir=$1 main=$display
  write_xorg_config "$dir/xorg.conf"
  if start_server "$dir" 190 xorg Xorg -config "$dir/xorg.conf" -noreset -nolisten tcp \
    -logfile "$dir/xorg-server.log" -sharevts -novtswitch; then
    resizable_display=$display
  elif [[ $(id -u) -eq 0 ]]; then
    die "Xorg did not start (see $dir/xorg.log and $dir/xorg-server.log)"
  else
    echo "virtual-desktop: Xorg does not start for this user (see $dir/xorg.log):" \
      "the tests that resize a screen skip" >&2
  fi
  display=$main
}

start_openbox() {
  local dir=$1 pid
  DISPLAY="$display" openbox >"$dir/openbox.log" 2>&1 &
  pid=$!
  echo "openbox $pid" >>"$dir/pids"
  for _ in $(seq 100); do
    DISPLAY="$display" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    alive "$pid" || break
    sleep 0.1
  done
  die "openbox did not start (see $dir/openbox.log)"
}

start_pulse() {
  local dir=$1 xdg=$2
  # Named like a headset, so the microphone picker lists it; module-sine-source takes no source
  # properties of its own.
  echo "update-source-proplist sine_mic device.description='Sine Headset'" >"$dir/sources.pa"
  XDG_RUNTIME_DIR="$xdg" pulseaudio -D -n --exit-idle-time=-1 --disallow-exit \
    --log-target="file:$dir/pulse.log" \
    --load="module-native-protocol-unix auth-anonymous=1" \
    --load="module-null-sink sink_name=virt_out sink_properties=device.description=VirtualOutput rate=48000" \
    --load="module-remap-source source_name=fake_mic master=virt_out.monitor channels=1 source_properties=\"device.description='USB Fake Microphone'\"" \
    --load="module-sine-source source_name=sine_mic rate=48000 frequency=440" \
    --file="$dir/sources.pa" \
    || die "pulseaudio did not start (see $dir/pulse.log)"
  local pid
  pid=$(cat "$xdg/pulse/pid" 2>/dev/null) || die "pulseaudio wrote no pid file"
  echo "pulse $pid" >>"$dir/pids"
  export XDG_RUNTIME_DIR="$xdg" PULSE_SERVER="unix:$xdg/pulse/native"
  for _ in $(seq 50); do
    if pactl info >/dev/null 2>&1; then
      # A fixed default source, whatever the module order made it.
      pactl set-default-source sine_mic
      return 0
    fi
    sleep 0.1
  done
  die "pulseaudio does not answer (see $dir/pulse.log)"
}

start() {
  local dir=${KORVANE_VD_DIR:-}
  local announce=0
  if [[ -z "$dir" ]]; then
    dir=$(mktemp -d /tmp/korvane-vd.XXXXXX)
    announce=1
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [[ -f "$dir/pids" ]] && die "already running in $dir (stop it first)"
  local xdg="$dir/xdg"
  mkdir -p "$xdg"
  chmod 700 "$xdg"
  : >"$dir/pids"
  trap 'stop_all "$dir"' ERR EXIT

  display=""
  start_xvfb "$dir"
  start_openbox "$dir"
  start_pulse "$dir" "$xdg"
  resizable_display=""
  if [[ "${KORVANE_VD_RESIZABLE:-0}" == 1 ]]; then
    start_resizable "$dir"
  fi

  {
    printf 'export DISPLAY=%q\n' "$display"
    printf 'export XDG_RUNTIME_DIR=%q\n' "$xdg"
    printf 'export PULSE_SERVER=%q\n' "unix:$xdg/pulse/native"
    printf 'export KORVANE_TEST_SINE_SOURCE=sine_mic\n'
    printf 'export KORVANE_TEST_FAKE_MIC=fake_mic\n'
    if [[ -n "$resizable_display" ]]; then
      printf 'export KORVANE_TEST_RESIZABLE_DISPLAY=%q\n' "$resizable_display"
    fi
  } >"$dir/env"
  trap - ERR EXIT
  if [[ $announce -eq 1 ]]; then
    echo "$dir"
  fi
}

case "${1:-}" in
  start) start ;;
  stop)
    [[ -n "${KORVANE_VD_DIR:-}" ]] || die "stop needs KORVANE_VD_DIR"
    stop_all "$KORVANE_VD_DIR"
    ;;
  *) echo "usage: KORVANE_VD_DIR=DIR $0 start|stop" >&2; exit 2 ;;
esac
