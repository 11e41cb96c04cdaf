#!/bin/sh
# Builds the front end for embedding: installs its packages on first use.
set -eu
cd "$1"
[ -d node_modules ] || npm ci --no-audit --no-fund
npm run build
