# Sourced by the emulator benchmarks: nginx serving the same bytes from a
# folder as the baseline, the best of three curl GETs, and the HEAD rate with
# wrk on 8 connections.

# start_nginx WORK_DIR: serves WORK_DIR on a free loopback port; sets
# nginx_port, and nginx_pid_file for the caller's clean-up.
start_nginx() {
  local work=$1
  nginx_pid_file="$work/nginx/nginx.pid"
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$work/nginx"
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $nginx_pid_file;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  sendfile on;
  server { listen 127.0.0.1:$nginx_port; root $work; }
}
CONF
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx"
  sleep 0.2
}

# best_get_rate URL [HEADER]: the best download speed of three GETs, bytes/s.
best_get_rate() {
  local url=$1 header=${2:-X-Bench: 1}
  for _ in 1 2 3; do curl -s -o /dev/null -w '%{speed_download}\n' -H "$header" "$url"; done | sort -n | tail -1
}

# head_rate URL HEADER_NAME HEADER_VALUE: wrk's HEAD rate on 8 connections.
head_rate() {
  local url=$1 name=$2 value=$3
  if command -v wrk > /dev/null; then
    wrk -t 4 -c 8 -d 5s -s /dev/stdin "$url" <<LUA | grep -E "Requests/sec"
wrk.method = "HEAD"
wrk.headers["$name"] = "$value"
LUA
  else
    echo "HEAD rate: wrk is not installed"
  fi
}
