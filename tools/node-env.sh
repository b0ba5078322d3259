# shellcheck shell=bash
# Sourced by scripts/setup, run, test, package and bench: puts the project's own Node first on PATH.
#
# Why a Node of our own: the page tools in package-lock.json (Vite 8, Vitest 4, jsdom 27) need
# Node ^20.19.0 or >=22.12.0, and Debian 12's own Node is 18, past its end of life: on it Vitest
# and Vite stop with "does not provide an export named 'styleText'". Holding the tools back to
# releases that still run on 18 would leave us on versions nobody maintains. So scripts/setup
# installs the Node 22 pinned in tools/node.lock from the npm registry into tools/node/, and every
# script puts it first on PATH: the dev server, Vitest, CTest's page test, the end-to-end tests
# that start Vite, and CI all run on the same Node whatever else the machine carries.

PATH="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/node/bin:$PATH"
export PATH

# Node's own builds trust only the certificate authorities compiled into them, where Debian's Node
# trusts the system's. Adding the system's keeps npm working on networks whose package proxy signs
# with an authority of its own (installed with update-ca-certificates).
if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r /etc/ssl/certs/ca-certificates.crt ]; then
  export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
fi

# Whether `node` on PATH can run the page tools: ^20.19.0 || >=22.12.0, as they declare.
page_node_supported() {
  local version major minor
  version=$(node --version 2> /dev/null) || return 1
  IFS=. read -r major minor _ <<< "${version#v}"
  [[ $major =~ ^[0-9]+$ && $minor =~ ^[0-9]+$ ]] || return 1
  ((major == 20 && minor >= 19 || major == 22 && minor >= 12 || major > 22))
}
