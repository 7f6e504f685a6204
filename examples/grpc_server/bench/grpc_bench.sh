#!/usr/bin/env bash
# Runs grpc_bench (see grpc_bench.cpp): grpc_node against the bare gRPC server, for
# the time from exec to the server bound and for health round trips per second, in
# plain text and then with TLS on both sides (certificates made here with openssl).
#
# Usage: bench/grpc_bench.sh [grpc_bench options]   from examples/grpc_server, or
#        GRPC_DIR=build/examples/grpc_server examples/grpc_server/bench/grpc_bench.sh
# GRPC_DIR is the example's build tree (default: build/examples/grpc_server of the
# node's tree).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dir=${GRPC_DIR:-$here/../../../build/examples/grpc_server}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/grpc-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/config.yml" <<'YAML'
velomar:
  swarmKey: benchmark-key
grpcServer:
  listenAddrs:
    - 127.0.0.1:0
YAML
"$dir/bench/grpc_bench" --node "$dir/grpc_node" --config "$tmp/config.yml" \
  --bare "$dir/bench/grpc_bare_server" "$@"

# TLS: a CA and a server certificate for localhost it issued.
(
  cd "$tmp"
  key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${key[@]}" -keyout ca.key -out ca.crt -subj /CN=bench-ca -days 1
  openssl req "${key[@]}" -keyout server.key -out server.csr -subj /CN=localhost
  echo "subjectAltName=DNS:localhost" >server.ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 \
    -extfile server.ext -out server.crt
) >"$tmp/openssl.log" 2>&1 || {
  cat "$tmp/openssl.log" >&2
  exit 1
}
cat >"$tmp/tls.yml" <<YAML
velomar:
  swarmKey: benchmark-key
grpcServer:
  listenAddrs:
    - 127.0.0.1:0
  tls:
    certFile: $tmp/server.crt
    keyFile: $tmp/server.key
YAML
"$dir/bench/grpc_bench" --node "$dir/grpc_node" --config "$tmp/tls.yml" \
  --bare "$dir/bench/grpc_bare_server" --tls "$tmp" "$@"
