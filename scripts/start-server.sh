#!/usr/bin/env bash
# Builds both programs and starts the server in the foreground. Uploaded
# images land in the directory given as the only argument (default: uploads/
# in the repository). Stop the server with Ctrl-C.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/packages.sh
source "$repo/scripts/packages.sh"
require_packages cmake g++ make

cd "$repo"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null

uploads="${1:-$repo/uploads}"
mkdir -p "$uploads"
uploads="$(cd "$uploads" && pwd)"
echo "Client binary: $repo/build/release/client"
echo "Uploaded images will be stored in: $uploads"
cd "$uploads"
exec "$repo/build/release/server"
