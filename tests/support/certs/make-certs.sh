#!/bin/sh
# Generates the certificates of the local test panel. The PEM files are committed so that every
# build and test run uses the same ones; the script makes only the files that are missing (delete
# one to make it again; a new CA needs new leaves, so deleting test-ca.key remakes them all). The
# private keys here are for tests only: nothing that trusts this CA may ever ship in a default build.
#
#   test-ca.crt / test-ca.key   the test certificate authority
#   panel.crt / panel.key       leaf for panel.test and web.test (DNS names only, no IP), signed by the CA
#   probe.crt / probe.key       leaf for the address 127.0.0.1 (IP name only), signed by the CA: the
#                               demo's egress-probe endpoints
#   rogue.crt / rogue.key       self-signed leaf for panel.test, not signed by the CA
set -eu
cd "$(dirname "$0")"

if [ ! -f test-ca.key ] || [ ! -f test-ca.crt ]; then
  rm -f test-ca.crt test-ca.key panel.crt panel.key probe.crt probe.key
fi

days=7300  # 20 years: the committed files must outlive the repository's tests
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }

if [ ! -f test-ca.key ]; then
  newkey test-ca.key
  openssl req -x509 -new -key test-ca.key -sha256 -days "$days" -subj "/O=Kivo Test/CN=Kivo Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" \
    -out test-ca.crt
fi

# leaf NAME COMMON-NAME SUBJECT-ALT-NAMES: a server leaf signed by the test CA, unless present.
leaf() {
  [ -f "$1.crt" ] && [ -f "$1.key" ] && return 0
  cat >"$tmp/$1.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=$3
authorityKeyIdentifier=keyid
subjectKeyIdentifier=hash
EXT
  newkey "$1.key"
  openssl req -new -key "$1.key" -subj "/O=Kivo Test/CN=$2" -out "$tmp/$1.csr"
  openssl x509 -req -in "$tmp/$1.csr" -CA test-ca.crt -CAkey test-ca.key -CAcreateserial \
    -CAserial "$tmp/ca.srl" -sha256 -days "$days" -extfile "$tmp/$1.ext" -out "$1.crt"
}

leaf panel panel.test "DNS:panel.test,DNS:web.test"
leaf probe 127.0.0.1 "IP:127.0.0.1"

if [ ! -f rogue.key ] || [ ! -f rogue.crt ]; then
  newkey rogue.key
  openssl req -x509 -new -key rogue.key -sha256 -days "$days" -subj "/O=Rogue/CN=panel.test" \
    -addext "basicConstraints=critical,CA:FALSE" \
    -addext "keyUsage=critical,digitalSignature" \
    -addext "extendedKeyUsage=serverAuth" \
    -addext "subjectAltName=DNS:panel.test" \
    -out rogue.crt
fi

chmod 0644 ./*.crt ./*.key
