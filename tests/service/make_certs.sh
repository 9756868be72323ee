#!/bin/sh
# Makes the certificates of the local test service in the folder $1:
#   ca.pem, ca.key          a test CA
#   server.pem, server.key  a server certificate from that CA for 127.0.0.1, ::1 and localhost
#   other-ca.pem            a second CA that signed nothing here, to test that a wrong CA is refused
set -eu
dir=${1:?usage: make_certs.sh FOLDER}
mkdir -p "$dir"
cd "$dir"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"

# shellcheck disable=SC2086
openssl req -x509 $ec -keyout ca.key -out ca.pem -days 30 -subj "/CN=velmorix test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
# shellcheck disable=SC2086
openssl req -x509 $ec -keyout other-ca.key -out other-ca.pem -days 30 -subj "/CN=velmorix other test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

# shellcheck disable=SC2086
openssl req $ec -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
cat > server.ext <<'END'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost
END
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile server.ext \
  -out server.pem 2>/dev/null
rm -f server.csr server.ext ca.srl other-ca.key
