#!/usr/bin/env bash
# Brings a Debian 12 machine to a state where the whole project builds and
# its tests run: compilers, CMake/Ninja, GoogleTest/Benchmark sources, the
# -dev packages (native and i386) and the tools the test suites use as
# independent judges. Idempotent: when everything is present it only checks.
set -euo pipefail

native_pkgs=(
  g++ g++-multilib cmake ninja-build ccache make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev zlib1g-dev libpcre2-dev libxml2-dev
  binutils python3 libxml2-utils openssl socat microsocks
  python3-pyasn1 python3-cryptography clang lld qemu-user-static pcre2-utils strace iproute2
  libyajl-dev asn1c
)
i386_pkgs=(libssl-dev:i386 zlib1g-dev:i386 libpcre2-dev:i386)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  need_update=1
fi
for p in "${native_pkgs[@]}" "${i386_pkgs[@]}"; do
  name=${p%%:*}; arch=${p#*:}; [ "$arch" = "$p" ] && arch=""
  if [ -n "$arch" ]; then q="$name:$arch"; else q="$name"; fi
  if ! dpkg-query -W -f='${Status}' "$q" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ] || [ "${need_update:-0}" = 1 ]; then
  echo "install-deps: installing ${missing[*]:-(none; architecture added)}"
  export DEBIAN_FRONTEND=noninteractive
  # Another install running at the same time (a second clone's test run)
  # holds the package manager's lock: wait for it rather than fail.
  apt=($SUDO apt-get -o DPkg::Lock::Timeout=900)
  "${apt[@]}" update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
else
  echo "install-deps: everything present"
fi

# The 32-bit build's programs must run. Some kernels (virtual machines among
# them) cannot execute i386 binaries; there they run under qemu's user-mode
# emulator, registered with binfmt_misc.
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf 'int main(void) { return 0; }\n' > "$probe_dir/probe.c"
if gcc -m32 -o "$probe_dir/probe" "$probe_dir/probe.c" 2>/dev/null && ! "$probe_dir/probe" 2>/dev/null; then
  binfmt=/proc/sys/fs/binfmt_misc
  [ -e "$binfmt/register" ] || $SUDO mount -t binfmt_misc binfmt_misc "$binfmt"
  if [ ! -e "$binfmt/qemu-i386" ]; then
    echo "install-deps: this kernel does not run i386 programs; registering qemu-i386-static"
    printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
      | $SUDO tee "$binfmt/register" >/dev/null
  fi
  "$probe_dir/probe" || { echo "install-deps: i386 programs still do not run" >&2; exit 1; }
fi
