#!/usr/bin/env bash
# The file-space error-answer fuzz target alone.
#   tests/fuzz/run_pel_error_fuzz.sh            smoke run, 20 seconds
#   tests/fuzz/run_pel_error_fuzz.sh 3600       a longer run, in seconds
exec "$(dirname "$0")/fuzz.sh" "${1:-20}" pel_error
