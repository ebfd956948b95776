#!/usr/bin/env bash
# The JSON reader fuzz target alone.
#   tests/fuzz/run_json_fuzz.sh            smoke run, 20 seconds
#   tests/fuzz/run_json_fuzz.sh 3600       a longer run, in seconds
exec "$(dirname "$0")/fuzz.sh" "${1:-20}" json_reader
