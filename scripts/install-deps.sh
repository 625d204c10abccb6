#!/usr/bin/env bash
# Installs the Debian 12 packages kavo needs to build, package, test, fuzz and
# measure: for a build or CI machine, not for a node host, which needs only
# the kavo package (docs/operations.md). Some of these (prometheus, nginx)
# start a service when Debian installs them. Idempotent: asks apt only for
# what is missing, and updates the package lists only when something is.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libfmt-dev prometheus-cpp-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  prometheus util-linux iproute2 procps curl
  systemd dpkg-dev file openssl nginx-light python3 python3-jsonschema python3-yaml
  help2man lintian mmdebstrap
  chromium chromium-driver python3-selenium
)
# npm installs the OpenAPI validator the tests use; a Node.js from elsewhere
# may already carry it.
if ! command -v npm >/dev/null; then
  packages+=(npm)
fi
if [[ "${1:-}" == "--bench" ]]; then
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
echo "installing: ${missing[*]}" >&2
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
