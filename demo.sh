#!/usr/bin/env bash
# The main job: runs the whole system on this machine in a demo root.
exec "$(dirname "$0")/demo/run.sh" "$@"
