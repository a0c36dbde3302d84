#!/bin/sh
# The demo's live view shows what a subscriber to tidewarden/# received: the
# events' count, the last event, each machine's latest state (an event newer
# than the retained state wins), the controller's status, and nothing of a
# line still being written.
#   demo_view_test.sh SOURCE_DIR
set -eu
src=$1
dir=$(mktemp -d /tmp/twview.XXXXXX)
trap 'rm -rf "$dir"' EXIT
state='"facility":"Press 1","id":"0412a001","monitored":true,"condition":2,"name":"Running","colour":"#00e000"'
{
  echo '1 tidewarden/demo/status {"online":true,"ts":"2026-12-17T08:15:00.000Z","version":"1.40","dongle":"","queued":0,"dropped":0}'
  echo "1 tidewarden/demo/0/state {\"ts\":\"2026-12-17T08:15:01.000Z\",\"seq\":1,\"slot\":0,$state,\"lamps\":[\"off\",\"off\",\"on\",\"off\",null],\"signal\":3,\"battery\":3,\"dbm\":-58}"
  echo "0 tidewarden/demo/0/event {\"ts\":\"2026-12-17T08:15:02.117Z\",\"seq\":2,\"slot\":0,${state%%,\"condition\"*},\"condition\":5,\"name\":\"Running slow\",\"colour\":\"#ffff00\",\"lamps\":[\"off\",\"off\",\"slow\",\"off\",null],\"signal\":3,\"battery\":3,\"dbm\":-60,\"changed\":[\"condition\",\"name\"]}"
  echo '0 tidewarden/demo/1/event {"not json'
  printf '0 tidewarden/demo/0/event {"ts":"2026-12-17T08:15:03.000Z","seq":3'
} >"$dir/mqtt.txt"
out=$(python3 "$src/demo/view.py" --root "$dir" --once --mqtt "$dir/mqtt.txt" --broker 127.0.0.1:1883)
check() {
  printf '%s\n' "$out" | grep -qF -- "$1" || { echo "the view lacks: $1"; printf '%s\n' "$out"; exit 1; }
}
check "MQTT broker 127.0.0.1:1883: 1 events and 1 retained states received, controller online"
check "last event: seq 2 at 2026-12-17T08:15:02.117Z, slot 0 changed condition,name"
check "demo/0  Press 1        Running slow     off   off   slow  off   --     seq 2"
echo "demo view: ok"
