"""RFC 6238 codes computed independently of the service, for the tests."""

import base64
import hashlib
import hmac
import struct
import time
import urllib.parse


def secret_of(uri):
    """The raw key of an otpauth:// URI."""
    query = urllib.parse.parse_qs(urllib.parse.urlparse(uri).query)
    b32 = query["secret"][0]
    return base64.b32decode(b32 + "=" * (-len(b32) % 8))


def code(key, step=None, offset=0):
    """The 6-digit code of key for a step (now's, by default), moved by offset steps."""
    if step is None:
        step = int(time.time()) // 30
    digest = hmac.new(key, struct.pack(">Q", step + offset), hashlib.sha1).digest()
    at = digest[-1] & 0x0F
    value = struct.unpack(">I", digest[at:at + 4])[0] & 0x7FFFFFFF
    return f"{value % 1000000:06d}"
