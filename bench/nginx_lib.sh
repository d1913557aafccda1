# nginx as a same-run reference for the benchmarks. Source it.
#
# nginx_start DIR PORT SERVER_LINES [HTTP_LINES]: writes DIR/nginx.conf (two
# workers, every temporary path inside DIR, the access log off unless
# HTTP_LINES sets one) with one server on 127.0.0.1:PORT holding
# SERVER_LINES, starts nginx in the foreground of a background job and sets
# nginx_pid.
nginx_start() {
  local dir=$1 port=$2 server=$3 http=${4:-access_log off;}
  mkdir -p "$dir"
  cat > "$dir/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  $http
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port;
    $server
  }
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir" &
  nginx_pid=$!
}
