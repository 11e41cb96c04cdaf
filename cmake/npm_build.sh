#!/bin/sh
# Builds the front end for embedding; installs its packages when they are
# missing or older than the lock file.
set -eu
cd "$1"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm run build
