#!/bin/sh
# Installs the Debian packages that the build and the tests need, when run as root and
# any is missing.
set -e
PACKAGES="cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
  zlib1g-dev libssl-dev python3 python3-pytest socat iproute2 curl procps
  chromium chromium-driver python3-selenium busybox wrk
  python3-cryptography"
PACKAGES="$PACKAGES nftables"  # address translation and loss between the test namespaces
PACKAGES="$PACKAGES python3-aiosmtpd python3-pyftpdlib"  # the mail and backup peers
PACKAGES="$PACKAGES tftpd-hpa python3-crcmod"  # the firmware download's TFTP peers; tests start in.tftpd
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "missing Debian packages:$missing (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# No daemon of a package may start and serve the host (tftpd-hpa's would take port 69):
# while installing, the service policy refuses every start.
policy=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  policy=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
apt-get update
apt-get install -y $missing
