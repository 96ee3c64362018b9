#!/usr/bin/env bash
# Builds the fuzz targets and runs each for 20 seconds (all five at once,
# about two minutes of fuzzing in all), from the committed corpus.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash fuzz/run.sh 20
