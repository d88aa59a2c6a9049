# Helpers of the tool's end-to-end test scripts (sourced). Each waits up to 30 s, and gives up
# as soon as the process it waits on has ended.

# endpoint_in FILE PID: prints the first tcp://127.0.0.1:PORT that FILE shows.
endpoint_in() {
  local file=$1 pid=$2 e
  for _ in $(seq 1 3000); do
    e=$(grep -o 'tcp://127.0.0.1:[0-9]*' "$file" 2>/dev/null | head -1)
    [ -n "$e" ] && { echo "$e"; return 0; }
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.01
  done
  return 1
}

# has_data FILE PID: returns once FILE is not empty.
has_data() {
  local file=$1 pid=$2
  for _ in $(seq 1 3000); do
    [ -s "$file" ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.01
  done
  return 1
}
