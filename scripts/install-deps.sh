#!/usr/bin/env bash
# Installs the Debian 12 packages kavo needs, in sets:
#   --build  what building kavod and kavoctl needs (scripts/run-node.sh asks
#            for this set only);
#   --test   the build set and what the tests, the package, the fuzz targets
#            and the lock analysis need (scripts/test.sh); some of these
#            (prometheus, nginx, etcd) start a service when Debian installs
#            them on a host that runs systemd;
#   --bench  the test set and wrk.
# Without an option, the test set. For a build or CI machine, not for a node
# host, which needs only the kavo package (docs/operations.md). Idempotent:
# asks apt only for what is missing, and updates the package lists only when
# something is.
set -euo pipefail

build=(
  build-essential cmake pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libfmt-dev prometheus-cpp-dev libcli11-dev zlib1g-dev
)
test=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  prometheus util-linux iproute2 procps curl etcd-server etcd-client nftables
  systemd dpkg-dev file openssl nginx-light python3 python3-jsonschema python3-yaml
  help2man lintian mmdebstrap
  chromium chromium-driver python3-selenium
  etcd-server etcd-client nftables
)

set_name=test
case "${1:-}" in
  --build) set_name=build ;;
  --test | "") set_name=test ;;
  --bench) set_name=bench ;;
  *)
    echo "usage: $0 [--build|--test|--bench]" >&2
    exit 2
    ;;
esac

packages=("${build[@]}")
if [[ $set_name != build ]]; then
  packages+=("${test[@]}")
  # npm installs the OpenAPI validator the tests use; a Node.js from
  # elsewhere may already carry it.
  if ! command -v npm >/dev/null; then
    packages+=(npm)
  fi
fi
if [[ $set_name == bench ]]; then
  # The load script's nginx answers without its Server line.
  packages+=(wrk libnginx-mod-http-headers-more-filter)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
echo "installing the $set_name set's missing packages: ${missing[*]}" >&2
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
