#!/usr/bin/python3
"""Independent reference of conference tickets, recording tickets and CB tokens.

Reads one request per line from the standard input and answers each with one line.
A request is an operation and key=value pairs; byte and text values are hex, numbers
decimal. Answers are "OK key=value ..." or "FAIL <reason>".

  make1  kind=conf|zov version= h1= h2= config= ingredient= default_iv= <body fields>
  make2  kind=conf|zov h1= h2= shared=<URL-safe Base64 text, hex> iv= selector= <body fields>
  read   kind=conf|zov ticket=<text, hex> config= ingredient= default_iv= shared= now=
  tmake  site= conf= user= version= key=
  tcheck token=<text, hex> site= conf= user= version= key=
Body fields: numbers value1..value6 confid siteid userid recordid timestamp lifetime
byvalue1..byvalue3, byte strings password licence url random callin; conf64= writes the
8-byte conference id form; extra= appends bytes after the body (make2); nopad=1 adds no
padding, notrailer=1 leaves out the conference trailer (make2).
"""
import base64
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

NUMBERS = ("value1", "value2", "value3", "value4", "value5", "value6", "confid", "siteid", "userid",
           "recordid", "timestamp", "lifetime", "byvalue1", "byvalue2", "byvalue3", "h1", "h2",
           "version", "selector", "site", "conf", "user", "now", "conf64", "nopad", "notrailer")
TEXTS = ("password", "licence", "url", "random", "callin", "config", "ingredient", "default_iv",
         "shared", "iv", "ticket", "key", "token", "extra")


def parse(line):
    words = line.split()
    args = {}
    for word in words[1:]:
        name, _, value = word.partition("=")
        if name == "kind":
            args[name] = value.encode()
        else:
            args[name] = int(value) if name in NUMBERS else bytes.fromhex(value)
    return words[0], args


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def conf_body(a, trailer):
    out = u32(a.get("value1", 0)) + u32(len(a.get("password", b""))) + a.get("password", b"")
    out += u32(len(a.get("licence", b""))) + a.get("licence", b"")
    out += u32(a.get("value2", 0)) + u32(a.get("value3", 0))
    out += struct.pack(">Q", a["conf64"]) if "conf64" in a else u32(a.get("confid", 0))
    out += u32(a.get("siteid", 0)) + u32(a.get("userid", 0)) + u32(a.get("value4", 0))
    out += bytes([a.get("byvalue1", 0)]) + u32(a.get("timestamp", 0)) + u32(a.get("lifetime", 0))
    out += bytes([a.get("byvalue2", 0), a.get("byvalue3", 0), len(a.get("url", b""))]) + a.get("url", b"")
    out += u32(a.get("value5", 0)) + u32(len(a.get("random", b""))) + a.get("random", b"")
    if trailer:
        if a.get("value6", 0):
            out += u32(a["value6"])
        out += bytes([len(a.get("callin", b""))]) + a.get("callin", b"")
    return out


def zov_body(a):
    out = u32(a.get("value1", 0)) + u32(len(a.get("password", b""))) + a.get("password", b"")
    out += u32(len(a.get("licence", b""))) + a.get("licence", b"")
    out += u32(a.get("recordid", 0)) + u32(a.get("userid", 0)) + u32(a.get("value2", 0)) + u32(a.get("value3", 0))
    out += bytes([a.get("byvalue1", 0)]) + u32(a.get("timestamp", 0)) + u32(a.get("lifetime", 0))
    out += bytes([a.get("byvalue2", 0), len(a.get("url", b""))]) + a.get("url", b"")
    out += u32(a.get("value5", 0)) + u32(a.get("value4", 0)) + u32(len(a.get("random", b""))) + a.get("random", b"")
    return out


def v1_key(a):
    return hashlib.md5(a["ingredient"]).digest() + hashlib.md5(a["config"]).digest()


def v2_keys(a):
    shared = base64.b64decode(a["shared"].replace(b"-", b"+").replace(b"_", b"/"), validate=True)
    if len(shared) != 32:
        raise ValueError("shared key is not 32 bytes")
    aes = hmac.new(shared, b"1", hashlib.sha256).digest()
    return aes, hmac.new(shared, aes + b"2", hashlib.sha256).digest()


def cbc(key, iv, data, encrypt):
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = cipher.encryptor() if encrypt else cipher.decryptor()
    return op.update(data) + op.finalize()


def pad(data, size):
    p = size - len(data)
    return data + bytes([p]) * p


def make1(a):
    body = conf_body(a, False) if a["kind"] == b"conf" else zov_body(a)
    plain = body + hashlib.md5(body).digest()
    plain = pad(plain, (len(plain) // 16 + 1) * 16)
    ct = cbc(v1_key(a), a["default_iv"], plain, True)
    record = bytes([a["version"]]) + u32(a.get("h1", 0)) + u32(a.get("h2", 0)) + u32(len(ct)) + ct
    return "OK ticket=" + base64.b64encode(record).hex()


def make2(a):
    conf = a["kind"] == b"conf"
    body = (conf_body(a, not a.get("notrailer")) if conf else zov_body(a)) + a.get("extra", b"")
    enc_key, mac_key = v2_keys(a)
    # nopad=1 leaves a body of whole blocks without padding (its last byte must read as 0).
    plain = body if a.get("nopad") else pad(body, (len(body) // 16 + 1) * 16)
    ct = cbc(enc_key, a["iv"], plain, True)
    selector = a.get("selector", 1) if conf else 3
    sealed = bytes([selector]) + a["iv"] + ct
    sealed += hmac.new(mac_key, sealed, hashlib.sha256).digest()
    record = bytes([2]) + u32(a.get("h1", 0)) + u32(a.get("h2", 0)) + u32(len(sealed)) + sealed
    return "OK ticket=" + base64.b64encode(record).hex()


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("cut short")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]


def expired(now, timestamp, lifetime):
    def signed(v):
        v &= 0xFFFFFFFF
        return v - (1 << 32) if v & 0x80000000 else v
    return signed(now - timestamp) > signed(4 * lifetime)


def parse_body(kind, data, now):
    r = Reader(data)
    f = {"value1": r.u32()}
    f["password"] = r.take(r.u32())
    if r.u32() != 0:
        raise ValueError("licence")
    if kind == b"conf":
        for name in ("value2", "value3", "confid", "siteid", "userid", "value4"):
            f[name] = r.u32()
        f["byvalue1"], f["timestamp"], f["lifetime"] = r.u8(), r.u32(), r.u32()
        f["byvalue2"], f["byvalue3"] = r.u8(), r.u8()
        f["url"] = r.take(r.u8())
        f["value5"] = r.u32()
        if expired(now, f["timestamp"], f["lifetime"]):
            raise ValueError("expired")
    else:
        for name in ("recordid", "userid", "value2", "value3"):
            f[name] = r.u32()
        f["byvalue1"], f["timestamp"], f["lifetime"], f["byvalue2"] = r.u8(), r.u32(), r.u32(), r.u8()
        if expired(now, f["timestamp"], f["lifetime"]):
            raise ValueError("expired")
        f["url"] = r.take(r.u8())
        f["value5"], f["value4"] = r.u32(), r.u32()
    f["random"] = r.take(r.u32())
    return f, r.pos


def read(a):
    text = a["ticket"]
    for suffix in (b".wav", b".smi", b".sa", b".rm"):
        if text.endswith(suffix):
            text = text[:-len(suffix)]
            break
    raw = base64.b64decode(text.replace(b"-", b"+").replace(b"_", b"/"), validate=True)
    r = Reader(raw)
    version, h1, h2, length = r.u8(), r.u32(), r.u32(), r.u32()
    enc = r.take(length)
    if version == 2:
        enc_key, mac_key = v2_keys(a)
        if not hmac.compare_digest(hmac.new(mac_key, enc[:-32], hashlib.sha256).digest(), enc[-32:]):
            raise ValueError("mac")
        plain = cbc(enc_key, enc[1:17], enc[17:-32], False)
        p = plain[-1]
        if p > 16 or (p and plain[len(plain) - p:] != bytes([p]) * p):
            raise ValueError("padding")
        plain = plain[:len(plain) - p]
        fields, used = parse_body(a["kind"], plain, a["now"])
        rest = plain[used:]
        if a["kind"] == b"conf" and rest:
            # [value6 when not 0][length][id]; value6 alone when exactly 4 bytes are left
            if len(rest) == 1 + rest[0]:
                fields["callin"] = rest[1:]
            elif len(rest) >= 5 and len(rest) == 5 + rest[4]:
                fields["value6"], fields["callin"] = struct.unpack(">I", rest[:4])[0], rest[5:]
            elif len(rest) == 4:
                fields["value6"] = struct.unpack(">I", rest)[0]
            else:
                raise ValueError("trailer")
    else:
        plain = cbc(v1_key(a), a["default_iv"], enc, False)
        fields, used = parse_body(a["kind"], plain[:-16], a["now"])
        if hashlib.md5(plain[:used]).digest() != plain[used:used + 16]:
            raise ValueError("digest")
    out = ["OK", "version=%d" % version, "h1=%d" % h1, "h2=%d" % h2]
    for name, value in sorted(fields.items()):
        out.append("%s=%s" % (name, value.hex() if isinstance(value, bytes) else value))
    return " ".join(out)


def token_record(a):
    data = ("%d_%d_%d" % (a["site"], a["conf"], a["user"])).encode()
    head = b"G1\xff\xff" + struct.pack(">i", a["version"])
    return head + hmac.new(a["key"], head + data, hashlib.sha256).digest()


def tmake(a):
    return "OK token=" + base64.b64encode(token_record(a)).hex()


def tcheck(a):
    raw = base64.b64decode(a["token"].replace(b"-", b"+").replace(b"_", b"/"), validate=True)
    return "OK" if hmac.compare_digest(raw, token_record(a)) else "FAIL token"


OPS = {"make1": make1, "make2": make2, "read": read, "tmake": tmake, "tcheck": tcheck}

for line in sys.stdin:
    if not line.strip():
        continue
    try:
        op, args = parse(line)
        print(OPS[op](args))
    except Exception as error:  # every refusal is one answer line
        print("FAIL " + str(error).replace("\n", " "))
    sys.stdout.flush()
