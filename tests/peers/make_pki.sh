#!/bin/sh
# Makes the test PKI in OUTDIR with the openssl command line.
#
# Usage: make_pki.sh OUTDIR
#
# Files (certificates and keys in PEM; every key is an unencrypted PKCS#8
# EC P-256 key, "-----BEGIN PRIVATE KEY-----"):
#   ca.pem, ca.key                     test CA
#   trust-bundle.pem                   the test CA alone, for SSL_CERT_FILE
#   server.pem, server.key             "localhost", SAN DNS:localhost,
#                                      IP:127.0.0.1, IP:::1, signed by the test CA
#   client.pem, client.key             client identity signed by the test CA
#   client-other.key                   a key that does not belong to client.pem
#   selfsigned.pem, selfsigned.key     self-signed server certificate for localhost
#   untrusted-ca.pem, untrusted-ca.key a second CA that nobody trusts
#   untrusted.pem, untrusted.key       server certificate for localhost from it
#   untrusted-client.pem, untrusted-client.key
#                                      client certificate from it
#   expired.pem, expired.key           server certificate for localhost from the
#                                      test CA, valid only in 2020
#   otherhost.pem, otherhost.key       server certificate for "other.invalid"
#                                      from the test CA
#   client-expired.pem, client-expired.key
#                                      client identity from the test CA, valid
#                                      only in 2020
#   client-future.pem, client-future.key
#                                      client identity from the test CA, valid
#                                      only from 2090 on
#   client-weak.pem, client-weak.key   self-signed client identity with an RSA
#                                      key of 768 bits (PKCS#8): it parses and
#                                      matches, but TLS libraries refuse a key
#                                      that short
# Prints the names of the files it made, one a line.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
out=$1
mkdir -p "$out"
cd "$out"
work=.ca-work
rm -rf "$work"
mkdir -p "$work/new"

newkey() {
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
}

# A CA certificate: name, subject.
make_ca() {
    newkey "$1.key"
    openssl req -new -x509 -key "$1.key" -out "$1.pem" -days 3650 -subj "$2" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -addext "subjectKeyIdentifier=hash"
}

# OpenSSL 3.0's x509 command cannot back-date a certificate, so every signing
# goes through "openssl ca", which takes explicit start and end dates.
cat >"$work/ca.cnf" <<'EOF'
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = .ca-work
database = $dir/index.txt
new_certs_dir = $dir/new
serial = $dir/serial
default_md = sha256
policy = any_policy
unique_subject = no
copy_extensions = none
[ any_policy ]
commonName = supplied
EOF

# A leaf certificate: name, common name, issuer, extended key usage
# (serverAuth or clientAuth), SAN (may be empty), start date, end date (both
# YYYYMMDDHHMMSSZ).
make_leaf() {
    name=$1 cn=$2 issuer=$3 usage=$4 san=$5 start=$6 end=$7
    newkey "$name.key"
    openssl req -new -key "$name.key" -out "$work/$name.csr" -subj "/CN=$cn"
    : >"$work/index.txt"
    openssl rand -hex 16 >"$work/serial"
    ext="$work/$name.ext"
    cat >"$ext" <<EOF
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = $usage
authorityKeyIdentifier = keyid
EOF
    if [ -n "$san" ]; then
        echo "subjectAltName = $san" >>"$ext"
    fi
    openssl ca -batch -notext -config "$work/ca.cnf" -cert "$issuer.pem" \
        -keyfile "$issuer.key" -in "$work/$name.csr" -out "$name.pem" \
        -startdate "$start" -enddate "$end" -extfile "$ext" 2>/dev/null
}

now=$(date -u +%Y%m%d%H%M%SZ)
# One day back so that a clock a little behind still accepts the certificates.
from=$(date -u -d '1 day ago' +%Y%m%d%H%M%SZ 2>/dev/null || echo "$now")
until=20991231235959Z
localhost_san="DNS:localhost,IP:127.0.0.1,IP:::1"

make_ca ca "/CN=Ventorelle Test CA"
make_ca untrusted-ca "/CN=Ventorelle Untrusted CA"
cp ca.pem trust-bundle.pem

make_leaf server localhost ca serverAuth "$localhost_san" "$from" "$until"
make_leaf client ventorelle-test-client ca clientAuth "" "$from" "$until"
make_leaf untrusted localhost untrusted-ca serverAuth "$localhost_san" "$from" "$until"
make_leaf untrusted-client ventorelle-test-client untrusted-ca clientAuth "" "$from" "$until"
make_leaf expired localhost ca serverAuth "$localhost_san" 20200101000000Z 20201231235959Z
make_leaf otherhost other.invalid ca serverAuth "DNS:other.invalid" "$from" "$until"
make_leaf client-expired ventorelle-test-client ca clientAuth "" 20200101000000Z 20201231235959Z
make_leaf client-future ventorelle-test-client ca clientAuth "" 20900101000000Z "$until"
newkey client-other.key

newkey selfsigned.key
openssl req -new -x509 -key selfsigned.key -out selfsigned.pem -days 3650 -subj "/CN=localhost" \
    -addext "subjectAltName=$localhost_san" -addext "extendedKeyUsage=serverAuth"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:768 -out client-weak.key 2>/dev/null
openssl req -new -x509 -key client-weak.key -out client-weak.pem -days 3650 \
    -subj "/CN=ventorelle-weak-client"

rm -rf "$work"
chmod 600 ./*.key
ls -1 ./*.pem ./*.key | sed 's|^\./||'
