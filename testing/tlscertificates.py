#!/usr/bin/env python3
"""Makes the certificates, keys, PKCS#12 bundles and PKCS#7 files that the
TLS tests use, with the openssl command (and python3-cryptography for what
openssl refuses to make: a bundle whose key does not match its certificate,
and the raw bytes of an EC public point).

Usage: tlscertificates.py DIRECTORY

Idempotent and safe to run from several processes at once: the files are
made in a fresh directory that is renamed into place; a DIRECTORY that holds
the file "complete-2" is left alone (one made by an older version of this
script, without it, is made again).

What DIRECTORY holds (passwords: "secret" unless said otherwise):
  ca.pem, ca.key            a CA
  server.pem, server.key    RSA, signed by the CA, for DNS "localhost" and
                            IP 127.0.0.1
  loopbackblock.pem/.key    RSA, signed by the CA, for IP 127.0.0.1 and every
                            address of the block 127.84.0.1 to 127.84.0.254
                            (LOOPBACK_BLOCK_PREFIX, LOOPBACK_BLOCK_SIZE): a
                            test's server listens at a fixed port on one of
                            them, taken at random
  selfsigned.pem/.key       self-signed, for "localhost" and 127.0.0.1
  otherca.pem               a second CA, not trusted by the tests
  unknownca.pem/.key        signed by otherca, for "localhost" and 127.0.0.1
  client.pem, client.key    a client certificate signed by the CA
  client.p12                client.pem, client.key and ca.pem
  client-legacy.p12         the same with the old algorithms (-legacy)
  client-nopass.p12         the same without a password ("")
  mismatched.p12            the server's key with client.pem (the key has no
                            certificate of its own)
  dsa.pem, dsa.key          a self-signed DSA certificate
  ec.pem, ec.key            a self-signed EC (P-256) certificate
  three.pem                 ca.pem, otherca.pem and selfsigned.pem
  none.pem                  text without a certificate
  chain.p7b / chain.p7b.pem three.pem as PKCS#7 (DER / PEM)
  data.p7                   a PKCS#7 structure of type data (DER)
  rsa.hash, ec.hash         SHA-1 of server.pem's modulus / ec.pem's point
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

PASSWORD = "secret"
SAN_LOCAL = "subjectAltName=DNS:localhost,IP:127.0.0.1"
LOOPBACK_BLOCK_PREFIX = "127.84.0."
LOOPBACK_BLOCK_SIZE = 254  # the addresses PREFIX1 to PREFIX254
SAN_LOOPBACK_BLOCK = "subjectAltName=IP:127.0.0.1," + ",".join(
    "IP:%s%d" % (LOOPBACK_BLOCK_PREFIX, n) for n in range(1, LOOPBACK_BLOCK_SIZE + 1))
COMPLETE = "complete-2"


def run(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def self_signed(cwd, name, subject, keyopts, ext=None, ca=False):
    args = ["req", "-x509", "-new", "-nodes", *keyopts, "-keyout", name + ".key",
            "-out", name + ".pem", "-days", "3650", "-subj", subject]
    if ca:
        args += ["-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"]
    if ext:
        args += ["-addext", ext]
    run(*args, cwd=cwd)


def signed(cwd, name, subject, ca, serial, ext=None):
    run("req", "-new", "-nodes", "-newkey", "rsa:2048", "-keyout", name + ".key",
        "-out", name + ".csr", "-subj", subject, cwd=cwd)
    extfile = os.path.join(cwd, name + ".ext")
    with open(extfile, "w") as f:
        f.write("basicConstraints=CA:FALSE\n")
        if ext:
            f.write(ext + "\n")
    run("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
        "-set_serial", serial, "-days", "3650", "-extfile", extfile, "-out", name + ".pem",
        cwd=cwd)


def make(cwd):
    rsa = ["-newkey", "rsa:2048"]
    self_signed(cwd, "ca", "/C=GB/O=Qvlink Test/CN=Qvlink Test CA", rsa, ca=True)
    self_signed(cwd, "otherca", "/C=GB/O=Elsewhere/CN=Other CA", rsa, ca=True)
    signed(cwd, "server", "/C=GB/O=Qvlink Test/CN=localhost", "ca", "0x1A2B3C4D5E",
           SAN_LOCAL)
    signed(cwd, "loopbackblock", "/C=GB/O=Qvlink Test/CN=loopback block", "ca", "0x2B3C",
           SAN_LOOPBACK_BLOCK)
    signed(cwd, "unknownca", "/C=GB/O=Elsewhere/CN=localhost", "otherca", "7", SAN_LOCAL)
    signed(cwd, "client", "/C=GB/O=Qvlink Test/OU=Clients/CN=client one", "ca", "0x0F00")
    self_signed(cwd, "selfsigned", "/C=GB/O=Qvlink Test/CN=localhost", rsa, ext=SAN_LOCAL)

    run("genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:2048",
        "-out", "dsa.param", cwd=cwd)
    self_signed(cwd, "dsa", "/C=GB/O=Qvlink Test/CN=dsa", ["-newkey", "dsa:dsa.param"])
    run("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "ec.key", cwd=cwd)
    run("req", "-x509", "-new", "-key", "ec.key", "-out", "ec.pem", "-days", "3650",
        "-subj", "/C=GB/O=Qvlink Test/CN=ec", cwd=cwd)

    export = ["pkcs12", "-export", "-inkey", "client.key", "-in", "client.pem",
              "-certfile", "ca.pem", "-name", "client one"]
    run(*export, "-out", "client.p12", "-passout", "pass:" + PASSWORD, cwd=cwd)
    run(*export, "-legacy", "-out", "client-legacy.p12", "-passout", "pass:" + PASSWORD,
        cwd=cwd)
    run(*export, "-out", "client-nopass.p12", "-passout", "pass:", cwd=cwd)

    with open(os.path.join(cwd, "three.pem"), "w") as out:
        for name in ("ca", "otherca", "selfsigned"):
            with open(os.path.join(cwd, name + ".pem")) as f:
                out.write(f.read())
    with open(os.path.join(cwd, "none.pem"), "w") as f:
        f.write("no certificate here\n")
    run("crl2pkcs7", "-nocrl", "-certfile", "three.pem", "-outform", "DER", "-out", "chain.p7b",
        cwd=cwd)
    run("crl2pkcs7", "-nocrl", "-certfile", "three.pem", "-out", "chain.p7b.pem", cwd=cwd)
    run("cms", "-data_create", "-in", "none.pem", "-outform", "DER", "-out", "data.p7", cwd=cwd)

    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.serialization import pkcs12

    def load_pem(name):
        with open(os.path.join(cwd, name), "rb") as f:
            return f.read()

    client = x509.load_pem_x509_certificate(load_pem("client.pem"))
    server_key = serialization.load_pem_private_key(load_pem("server.key"), None)
    with open(os.path.join(cwd, "mismatched.p12"), "wb") as f:
        # The library refuses to put a certificate beside a key it does not
        # match; as an extra certificate it is taken.
        f.write(pkcs12.serialize_key_and_certificates(
            b"mismatched", server_key, None, [client],
            serialization.BestAvailableEncryption(PASSWORD.encode())))

    ec = x509.load_pem_x509_certificate(load_pem("ec.pem"))
    point = ec.public_key().public_bytes(serialization.Encoding.X962,
                                         serialization.PublicFormat.UncompressedPoint)
    with open(os.path.join(cwd, "ec.hash"), "w") as f:
        f.write(hashlib.sha1(point).hexdigest())

    modulus = subprocess.run(["openssl", "x509", "-noout", "-modulus", "-in", "server.pem"],
                             cwd=cwd, check=True, capture_output=True, text=True).stdout
    modulus = modulus.strip().split("=", 1)[1]
    with open(os.path.join(cwd, "rsa.hash"), "w") as f:
        f.write(hashlib.sha1(bytes.fromhex(modulus)).hexdigest())

    with open(os.path.join(cwd, COMPLETE), "w") as f:
        f.write("done\n")


def main():
    target = os.path.abspath(sys.argv[1])
    if os.path.exists(os.path.join(target, COMPLETE)):
        return 0
    parent = os.path.dirname(target)
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".tlscertificates.", dir=parent)
    try:
        make(work)
        try:
            os.rename(work, target)
        except OSError:
            # Another process got there first (or a stale partial directory
            # is in the way).
            if not os.path.exists(os.path.join(target, COMPLETE)):
                shutil.rmtree(target, ignore_errors=True)
                os.rename(work, target)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
