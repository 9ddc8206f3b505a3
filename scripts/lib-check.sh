# Sourced by the package and image checks, after they set check_name: their three ways to end a
# line of output, and the stand-in they run the bot against.
say() { echo "$check_name: $*"; }
skip() {
  say "SKIPPED: $*"
  exit 0
}
die() {
  say "FAILED: $*"
  exit 1
}

# start_standin DIR BIN starts BIN (discord-standin) over
# TLS with its throwaway certificate authority under DIR/pki, its output in DIR/standin.out and
# DIR/standin.log, and sets standin_pid, api_url and ca_file; it returns non-zero when the
# stand-in did not come up within 30 s.
start_standin() {
  local dir=$1 bin=$2 api_line=
  "$bin" --tls --pki-dir "$dir/pki" >"$dir/standin.out" 2>"$dir/standin.log" &
  standin_pid=$!
  for _ in $(seq 300); do
    grep -q '^api_url=' "$dir/standin.out" && break
    kill -0 "$standin_pid" 2>/dev/null || break
    sleep 0.1
  done
  read -r api_line <"$dir/standin.out" || true
  api_url=$(sed -n 's/^api_url=\([^ ]*\) .*/\1/p' <<<"$api_line")
  ca_file=$(sed -n 's/.* ca_file=\(.*\)$/\1/p' <<<"$api_line")
  [ -n "$api_url" ] && [ -f "$ca_file" ]
}
