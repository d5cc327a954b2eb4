# shellcheck shell=bash
# Which sound server this machine runs, judged from its installed packages
# (needs common.sh): what scripts/install-deps may install beside it without
# taking over the user's sound, and the kind of private server scripts/demo
# starts.

# system_sound_server: prints
#   pipewire    pipewire-pulse, pipewire-alsa or pipewire-audio installed, pulseaudio not
#   pulseaudio  pulseaudio installed, none of those
#   none        neither, or both side by side (as on a test machine)
system_sound_server() {
  local pipewire=no pulseaudio=no p
  for p in pipewire-pulse pipewire-alsa pipewire-audio; do
    if package_installed "$p"; then pipewire=yes; fi
  done
  if package_installed pulseaudio; then pulseaudio=yes; fi
  case $pipewire$pulseaudio in
    yesno) echo pipewire ;;
    noyes) echo pulseaudio ;;
    *) echo none ;;
  esac
}
