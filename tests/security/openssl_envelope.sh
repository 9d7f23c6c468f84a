#!/usr/bin/env bash
# An independent implementation of the server's two envelope formats, built
# only from the openssl command line (PBKDF2 via `openssl kdf`, ChaCha20 via
# `openssl enc -chacha20`, HMAC-SHA256 via `openssl dgst`). The tests run it
# against envelopes the server's code made, and the other way round, so they
# prove the stored format and not only the code's own round trip.
#
#   openssl_envelope.sh encrypt DIR      password, plain.bin
#                                        -> salt.hex nonce.hex tag.hex ciphertext.bin record.json
#   openssl_envelope.sh decrypt DIR      password, salt.hex, nonce.hex, tag.hex, ciphertext.bin
#                                        -> plain.bin (exit 3 when the tag does not match)
#   openssl_envelope.sh key-encrypt DIR  key.hex, plain.bin -> envelope.txt
#   openssl_envelope.sh key-decrypt DIR  key.hex, envelope.txt -> plain.bin (exit 3 on a bad tag)
set -euo pipefail

mode=$1
dir=$2
cd "$dir"

# Bytes on stdin as lower-case hex; hex text as bytes on stdout.
tohex() { od -An -v -tx1 | tr -d ' \n'; }
unhex() { printf '%b' "$(printf '%s' "$1" | sed 's/../\\x&/g')"; }
# HMAC-SHA256 of stdin under a hex key, as hex.
hmac() { openssl dgst -sha256 -mac HMAC -macopt "hexkey:$1" -r | cut -d' ' -f1; }
# ChaCha20 of file $3 with hex key $1, hex nonce $2 and block counter 1: the
# 16-byte IV of openssl is the little-endian counter followed by the nonce.
chacha() { openssl enc -chacha20 -K "$1" -iv "01000000$2" -in "$3"; }
same() { [ "$1" = "$2" ]; }

# Password envelope keys: PBKDF2-HMAC-SHA256, 200000 iterations, 64 bytes;
# MAC key first, encryption key second.
password_keys() {
  local km
  km=$(openssl kdf -keylen 64 -kdfopt digest:SHA256 -kdfopt "pass:$(cat password)" \
         -kdfopt "hexsalt:$1" -kdfopt iter:200000 PBKDF2 | tr -d ':\n' | tr 'A-F' 'a-f')
  mac_key=${km:0:64}
  enc_key=${km:64:64}
}

# Key envelope subkeys: HMAC-SHA256 of the key over two fixed 16-byte labels.
subkeys() {
  enc_sub=$(printf '%s' 'odonix.fk.enc.v1' | hmac "$1")
  mac_sub=$(printf '%s' 'odonix.fk.mac.v1' | hmac "$1")
}

case "$mode" in
  encrypt)
    salt=$(openssl rand -hex 16)
    nonce=$(openssl rand -hex 12)
    password_keys "$salt"
    chacha "$enc_key" "$nonce" plain.bin > ciphertext.bin
    tag=$( { unhex "$salt"; unhex "$nonce"; cat ciphertext.bin; } | hmac "$mac_key")
    printf '%s' "$salt" > salt.hex
    printf '%s' "$nonce" > nonce.hex
    printf '%s' "$tag" > tag.hex
    b64() { openssl base64 -A; }
    printf '{"salt": "%s", "nonce": "%s", "tag": "%s", "data": "%s"}' \
      "$(unhex "$salt" | b64)" "$(unhex "$nonce" | b64)" "$tag" "$(b64 < ciphertext.bin)" > record.json
    ;;
  decrypt)
    salt=$(cat salt.hex)
    nonce=$(cat nonce.hex)
    password_keys "$salt"
    tag=$( { unhex "$salt"; unhex "$nonce"; cat ciphertext.bin; } | hmac "$mac_key")
    same "$tag" "$(cat tag.hex)" || { echo "tag mismatch" >&2; exit 3; }
    chacha "$enc_key" "$nonce" ciphertext.bin > plain.bin
    ;;
  key-encrypt)
    subkeys "$(cat key.hex)"
    nonce=$(openssl rand -hex 12)
    chacha "$enc_sub" "$nonce" plain.bin > ct.bin
    tag=$( { unhex "$nonce"; cat ct.bin; } | hmac "$mac_sub")
    { unhex "$nonce"; cat ct.bin; unhex "$tag"; } | openssl base64 -A > envelope.txt
    ;;
  key-decrypt)
    subkeys "$(cat key.hex)"
    openssl base64 -d -A < envelope.txt > raw.bin
    size=$(stat -c %s raw.bin)
    [ "$size" -ge 44 ] || { echo "ciphertext too short" >&2; exit 3; }
    nonce=$(head -c 12 raw.bin | tohex)
    tail -c +13 raw.bin > rest.bin  # no pipe into head: its early exit would be a SIGPIPE failure
    head -c $((size - 44)) rest.bin > ct.bin
    tag=$( { unhex "$nonce"; cat ct.bin; } | hmac "$mac_sub")
    same "$tag" "$(tail -c 32 raw.bin | tohex)" || { echo "tag mismatch" >&2; exit 3; }
    chacha "$enc_sub" "$nonce" ct.bin > plain.bin
    ;;
  *)
    echo "usage: $0 encrypt|decrypt|key-encrypt|key-decrypt DIR" >&2
    exit 2
    ;;
esac
