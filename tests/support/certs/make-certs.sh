#!/bin/sh
# Generates the certificates of the local test panel. Run once; the PEM files are committed so that
# every build and test run uses the same ones. The private keys here are for tests only: nothing
# that trusts this CA may ever ship in a default build.
#
#   test-ca.crt / test-ca.key   the test certificate authority
#   panel.crt / panel.key       leaf for panel.test and web.test (DNS names only, no IP), signed by the CA
#   rogue.crt / rogue.key       self-signed leaf for panel.test, not signed by the CA
set -eu
cd "$(dirname "$0")"

days=7300  # 20 years: the committed files must outlive the repository's tests
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }

newkey test-ca.key
openssl req -x509 -new -key test-ca.key -sha256 -days "$days" -subj "/O=Kivo Test/CN=Kivo Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "subjectKeyIdentifier=hash" \
  -out test-ca.crt

cat >"$tmp/leaf.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:panel.test,DNS:web.test
authorityKeyIdentifier=keyid
subjectKeyIdentifier=hash
EXT
newkey panel.key
openssl req -new -key panel.key -subj "/O=Kivo Test/CN=panel.test" -out "$tmp/panel.csr"
openssl x509 -req -in "$tmp/panel.csr" -CA test-ca.crt -CAkey test-ca.key -CAcreateserial \
  -CAserial "$tmp/ca.srl" -sha256 -days "$days" -extfile "$tmp/leaf.ext" -out panel.crt

newkey rogue.key
openssl req -x509 -new -key rogue.key -sha256 -days "$days" -subj "/O=Rogue/CN=panel.test" \
  -addext "basicConstraints=critical,CA:FALSE" \
  -addext "keyUsage=critical,digitalSignature" \
  -addext "extendedKeyUsage=serverAuth" \
  -addext "subjectAltName=DNS:panel.test" \
  -out rogue.crt

chmod 0644 ./*.crt ./*.key
