#!/usr/bin/env bash
# An API origin shaped like production: Debian's nginx in front of an upstream HTTPS server,
# terminating TLS with the test certificate, speaking HTTP/2 and HTTP/1.1 on one loopback port,
# compressing JSON and text (gzip, and brotli when Debian's module is installed).
#
#   nginx-origin.sh DIR PORT UPSTREAM PKI_DIR
#
# DIR is the prefix (config, logs, temp files; created if missing), PORT the loopback port it
# listens on, UPSTREAM an origin such as https://127.0.0.1:8444, PKI_DIR the folder with
# server.pem and server.key. The script writes DIR/nginx.conf and becomes nginx itself (exec,
# in the foreground), so its PID is nginx's master process: SIGTERM stops it, workers included.
# DIR/access.log has one line per request:
#   connection connection_requests protocol status request_length bytes_sent body_bytes_sent
#   content_encoding client "request line"
# where client is "engine" for the shell's HTTP engine (its User-Agent), else "other".
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: nginx-origin.sh DIR PORT UPSTREAM PKI_DIR" >&2
  exit 2
fi
dir="$1" port="$2" upstream="$3" pki="$4"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
mkdir -p "$dir/temp"
dir="$(cd "$dir" && pwd)"

brotli=""
brotli_module=/usr/lib/nginx/modules/ngx_http_brotli_filter_module.so
if [ -f "$brotli_module" ]; then
  brotli="load_module $brotli_module;"
fi
# As root the workers would otherwise run as nobody, who cannot write the prefix.
user=""
if [ "$(id -u)" -eq 0 ]; then user="user root root;"; fi

compressed_types="application/json application/problem+json text/plain text/css text/csv
      application/javascript application/xml"

cat >"$dir/nginx.conf" <<CONF
$brotli
$user
daemon off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  # Requests the shell's engine sent, told from the webview's own by the engine's User-Agent.
  map \$http_user_agent \$client_kind {
    ~^ZorviDesktopWrapper/ engine;
    default other;
  }
  log_format origin '\$connection \$connection_requests \$server_protocol \$status '
                    '\$request_length \$bytes_sent \$body_bytes_sent '
                    '\$sent_http_content_encoding \$client_kind "\$request"';
  access_log $dir/access.log origin;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  client_max_body_size 0;
  keepalive_requests 100000;
  http2_max_concurrent_streams 256;

  gzip on;
  gzip_proxied any;
  gzip_vary on;
  gzip_min_length 256;
  gzip_comp_level 5;
  gzip_types $compressed_types;
$(if [ -n "$brotli" ]; then
  printf '  brotli on;\n  brotli_comp_level 5;\n  brotli_min_length 256;\n'
  printf '  brotli_types %s;\n' "$compressed_types"
fi)

  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {
      # A connection per request to the upstream: a test server's worker threads would
      # otherwise sit on idle kept-alive connections while a burst waits for them.
      proxy_pass $upstream;
      proxy_http_version 1.1;
      proxy_set_header Host \$http_host;
      # The upstream answers plainly; compressing is this server's work.
      proxy_set_header Accept-Encoding "";
      proxy_ssl_server_name off;
      proxy_ssl_verify off;
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_read_timeout 300s;
    }
  }
}
CONF

exec "$nginx_bin" -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log"
