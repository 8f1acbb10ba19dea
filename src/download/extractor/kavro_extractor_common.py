"""What the two entry scripts share: the request and the reply, the network rules every engine
request is held to, and the engine's result turned into the formats the program offers.

The engine reaches the network only through the rules below: each request and each redirect
hop must be an http or https link without credentials, not the program's own cloud service and
not a local or private name or address; every name is resolved here and the connection goes only
to the addresses that passed (through a proxy, only the proxy is exempt). A refused hop ends the
run with URL_BLOCKED.
"""
import ipaddress
import json
import os
import socket
import sys
import time
import types
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))

# Only this folder and the runtime's own library: nothing installed beside the system's Python
# (another engine, its plugin packages) can be imported.
sys.path[:] = [HERE] + [
    entry for entry in sys.path
    if entry != HERE and "site-packages" not in entry and "dist-packages" not in entry
]
# The engine looks for plugin packages on every import path and in the user's folders; these
# names are taken first, empty, so none is ever searched for.
for _name in ("yt_dlp_plugins", "yt_dlp_plugins.extractor", "yt_dlp_plugins.postprocessor"):
    _module = types.ModuleType(_name)
    _module.__path__ = []
    sys.modules[_name] = _module

MAX_LINK_BYTES = 8192
MAX_HEADER_VALUE_BYTES = 4096
MAX_FRAGMENTS = 5000
MAX_MANIFEST_BYTES = 1_000_000
ALLOWED_HEADERS = ("origin", "accept", "referer", "user-agent")
LOCAL_SUFFIXES = (".localhost", ".local", ".internal")

_NOT_GLOBAL_V4 = [ipaddress.ip_network(block) for block in (
    "0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "224.0.0.0/3", "169.254.0.0/16",
    "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "192.0.0.0/24", "192.0.2.0/24",
    "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24")]


class Refused(Exception):
    """A request that the network rules do not allow."""

    def __init__(self, code, reason):
        super().__init__(reason)
        self.code = code


class Failed(Exception):
    """A failure of the run with its code and layer."""

    def __init__(self, code, layer, reason):
        super().__init__(reason)
        self.code = code
        self.layer = layer


# The first refusal of the run: whatever the engine makes of it, the run ends with its code.
_refusal = []


def _refuse(code, reason):
    error = Refused(code, reason)
    if not _refusal:
        _refusal.append(error)
    raise error


def is_global_address(text):
    try:
        address = ipaddress.ip_address(text.split("%")[0])
    except ValueError:
        return False
    if address.version == 6 and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    if address.version == 4:
        return not any(address in block for block in _NOT_GLOBAL_V4)
    words = address.packed
    first = int.from_bytes(words[0:2], "big")
    second = int.from_bytes(words[2:4], "big")
    if first & 0xE000 != 0x2000 or first in (0x2002, 0x3FFE):
        return False
    if first == 0x2001 and (second < 0x0200 or second == 0x0DB8):
        return False
    if first == 0x3FFF and second < 0x1000:
        return False
    return True


def _is_tunnel_address(text):
    try:
        address = ipaddress.ip_address(text.split("%")[0])
    except ValueError:
        return False
    if address.version != 6:
        return False
    words = address.packed
    return words[0:2] == b"\x20\x02" or words[0:4] == b"\x20\x01\x00\x00"


def _ip_literal(host):
    try:
        return str(ipaddress.ip_address(host))
    except ValueError:
        return None


def _host_matches_domain(host, domain):
    return host == domain or (host.endswith("." + domain) and len(host) > len(domain) + 1)


def _cloud_host():
    parsed = urllib.parse.urlsplit(os.environ.get("KAVRO_CLOUD_SERVER_URL", ""))
    return (parsed.hostname or "").rstrip(".")


def check_link(link):
    """The link's parts when it may be fetched; raises Refused otherwise."""
    if not isinstance(link, str) or len(link.encode("utf-8", "surrogatepass")) > MAX_LINK_BYTES:
        raise Refused("INVALID_URL", "link too long or not text")
    text = link.strip()
    try:
        parsed = urllib.parse.urlsplit(text)
        host = parsed.hostname
        parsed.port  # noqa: B018 - a bad port raises here
    except ValueError:
        raise Refused("INVALID_URL", "link cannot be parsed")
    if not all(ord(c) < 128 for c in text):
        raise Refused("INVALID_URL", "link is not ASCII")
    if parsed.scheme.lower() not in ("http", "https") or parsed.username is not None \
            or parsed.password is not None:
        raise Refused("URL_BLOCKED", "scheme or credentials not allowed")
    if not host:
        raise Refused("URL_BLOCKED", "link has no host")
    host = host.lower().rstrip(".")
    cloud = _cloud_host()
    if cloud and _host_matches_domain(host, cloud):
        raise Refused("URL_BLOCKED", "the program's own service")
    if host == "localhost" or host.endswith(LOCAL_SUFFIXES) or not any(c in host for c in ".:"):
        raise Refused("URL_BLOCKED", "local name")
    literal = _ip_literal(host.strip("[]"))
    if literal is None and "." in host:
        try:  # every form the system reads as an IPv4 address: 127.1, 0x7f.0.0.1
            literal = socket.inet_ntoa(socket.inet_aton(host))
        except OSError:
            pass
    if literal is not None and not is_global_address(literal):
        raise Refused("URL_BLOCKED", "local or private address")
    if literal is None and not all(c.isalnum() or c in "-." for c in host):
        raise Refused("URL_BLOCKED", "host name not allowed")
    return parsed


def read_proxy(scheme):
    """The proxy of the scheme from its four variables; None for no proxy."""
    for name in (scheme + "_proxy", scheme.upper() + "_PROXY", "all_proxy", "ALL_PROXY"):
        value = os.environ.get(name)
        if value is None:
            continue
        if value == "":
            return None
        return value
    return None


def parse_proxy(text):
    full = text if "://" in text else "http://" + text
    try:
        parsed = urllib.parse.urlsplit(full)
        parsed.port  # noqa: B018
    except ValueError:
        raise Failed("PROXY_ERROR", "network", "proxy address cannot be parsed")
    if parsed.scheme.lower() not in ("http", "https") or not parsed.hostname:
        raise Failed("PROXY_ERROR", "network", "proxy scheme not supported")
    return full, parsed.hostname.lower(), parsed.port or 1080


# --- the network rules around the engine ------------------------------------------------------

_proxy_endpoints = set()
_real_getaddrinfo = socket.getaddrinfo


def _checked_addresses(host, port):
    """Every address of the name when all are public (tunnel addresses dropped)."""
    literal = _ip_literal(host.strip("[]"))
    if literal is not None:
        infos = _real_getaddrinfo(literal, port, 0, socket.SOCK_STREAM)
    else:
        infos = _real_getaddrinfo(host, port, 0, socket.SOCK_STREAM)
    kept = []
    for info in infos:
        address = info[4][0]
        if _is_tunnel_address(address):
            continue
        if not is_global_address(address):
            _refuse("URL_BLOCKED", "name leads to a local or private address")
        kept.append(info)
    if not kept:
        _refuse("URL_BLOCKED", "name has no public address")
    return kept


def _pinned_connection(address, timeout=socket._GLOBAL_DEFAULT_TIMEOUT, source_address=None,
                       **_ignored):
    host, port = address[0], address[1]
    key = (str(host).lower(), int(port))
    if key in _proxy_endpoints:
        infos = _real_getaddrinfo(host, port, 0, socket.SOCK_STREAM)
    else:
        infos = _checked_addresses(str(host), port)
    error = None
    for family, kind, proto, _name, target in infos:
        sock = socket.socket(family, kind, proto)
        try:
            if timeout is not socket._GLOBAL_DEFAULT_TIMEOUT:
                sock.settimeout(timeout)
            if source_address:
                sock.bind(source_address)
            sock.connect(target)
            return sock
        except OSError as failure:
            error = failure
            sock.close()
    raise error or OSError("no address to connect to")


def install_network_rules():
    """Holds every connection and every request of the engine to the rules."""
    import urllib.request

    socket.create_connection = _pinned_connection
    proxies = {}
    for scheme in ("http", "https"):
        text = read_proxy(scheme)
        if text is None:
            continue
        full, host, port = parse_proxy(text)
        proxies[scheme] = full
        _proxy_endpoints.add((host, port))
    urllib.request.getproxies = lambda: dict(proxies)
    urllib.request.proxy_bypass = lambda host: False

    class LinkRules(urllib.request.BaseHandler):
        handler_order = 100  # before the handlers that add headers or open connections

        def http_request(self, request):
            try:
                check_link(request.full_url)
            except Refused as refused:
                _refuse("URL_BLOCKED", str(refused))
            return request

        https_request = http_request

    return LinkRules()


# --- formats ----------------------------------------------------------------------------------

def _integer(value):
    return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 else None


def _checked_headers(headers):
    kept = {}
    for name, value in (headers or {}).items():
        if not isinstance(name, str) or name.lower() not in ALLOWED_HEADERS:
            continue
        if not isinstance(value, str) or len(value.encode("utf-8")) > MAX_HEADER_VALUE_BYTES \
                or "\r" in value or "\n" in value:
            continue
        if name.lower() in ("origin", "referer"):
            try:
                check_link(value)
            except Refused:
                continue
        kept[name] = value
    return kept


def _byte_range(first, length):
    return "bytes=%d-%d" % (first, first + length - 1)


def _dash_fragments(fmt):
    base = fmt.get("fragment_base_url") or fmt.get("url") or ""
    fragments = []
    for fragment in fmt.get("fragments") or []:
        link = fragment.get("url") or urllib.parse.urljoin(base, fragment.get("path") or "")
        entry = {"url": link}
        if isinstance(fragment.get("range"), str):
            entry["range"] = "bytes=" + fragment["range"]
        fragments.append(entry)
    return fragments


def _hls_fragments(ydl, playlist_url):
    """The segments of a finished, unencrypted media playlist (initialisation first); None for a
    live or unreadable one; "encrypted" for one with encrypted segments."""
    try:
        handle = ydl.urlopen(playlist_url)
        body = handle.read(MAX_MANIFEST_BYTES + 1)
        base = handle.geturl()
    except Refused:
        raise
    except Exception:
        return None
    if len(body) > MAX_MANIFEST_BYTES:
        return None
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        return None
    if "#EXT-X-ENDLIST" not in text or "#EXT-X-STREAM-INF" in text:
        return None
    fragments = []
    next_offset = 0
    pending_range = None
    for raw in text.splitlines():
        line = raw.strip()
        if line.startswith("#EXT-X-KEY") or line.startswith("#EXT-X-SESSION-KEY"):
            if "METHOD=NONE" not in line.split(":", 1)[-1].split(","):
                return "encrypted"
        elif line.startswith("#EXT-X-MAP:"):
            attributes = _attributes(line[len("#EXT-X-MAP:"):])
            entry = {"url": urllib.parse.urljoin(base, attributes.get("URI", ""))}
            if "BYTERANGE" in attributes:
                length, _, offset = attributes["BYTERANGE"].partition("@")
                entry["range"] = _byte_range(int(offset or 0), int(length))
            if fragments:
                return None  # a second initialisation part: not one stream any more
            fragments.append(entry)
        elif line.startswith("#EXT-X-BYTERANGE:"):
            length, _, offset = line[len("#EXT-X-BYTERANGE:"):].partition("@")
            first = int(offset) if offset else next_offset
            pending_range = (first, int(length))
            next_offset = first + int(length)
        elif line and not line.startswith("#"):
            entry = {"url": urllib.parse.urljoin(base, line)}
            if pending_range is not None:
                entry["range"] = _byte_range(*pending_range)
                pending_range = None
            fragments.append(entry)
    if not fragments or len(fragments) > MAX_FRAGMENTS:
        return None
    return fragments


def _attributes(text):
    attributes = {}
    for piece in text.split(","):
        name, _, value = piece.partition("=")
        attributes[name.strip()] = value.strip().strip('"')
    return attributes


def _is_audio_only(fmt):
    return fmt.get("vcodec") == "none" and fmt.get("acodec") not in (None, "none")


def _stream_source(ydl, fmt):
    """How to fetch one stream: ("url", link), ("fragments", list), or None to drop it;
    "encrypted" when only encryption stands in the way."""
    protocol = fmt.get("protocol") or ""
    if fmt.get("has_drm"):
        return "encrypted"
    if protocol == "http_dash_segments":
        fragments = _dash_fragments(fmt)
        if not fragments or len(fragments) > MAX_FRAGMENTS:
            return None
        return ("fragments", fragments)
    if protocol.startswith("m3u8"):
        fragments = _hls_fragments(ydl, fmt["url"])
        if fragments is None or fragments == "encrypted":
            return fragments
        return ("fragments", fragments)
    if protocol in ("http", "https", "") and isinstance(fmt.get("url"), str):
        return ("url", fmt["url"])
    return None


def _size_of(fmt):
    return _integer(fmt.get("filesize")) if _integer(fmt.get("filesize")) is not None \
        else _integer(fmt.get("filesize_approx"))


def build_formats(ydl, info):
    formats = info.get("formats") or [info]
    encrypted = False
    audio = None
    for fmt in reversed(formats):
        if _is_audio_only(fmt):
            source = _stream_source(ydl, fmt)
            if isinstance(source, tuple):
                audio = (fmt, source)
                break
    offered = []
    for fmt in formats:
        if _is_audio_only(fmt) or fmt.get("vcodec") == "none" and fmt.get("acodec") == "none":
            continue
        source = _stream_source(ydl, fmt)
        if source == "encrypted":
            encrypted = True
            continue
        if source is None:
            continue
        has_audio = fmt.get("acodec") != "none"
        entry = {
            "url": fmt.get("url") if source[0] == "fragments" else source[1],
            "formatId": fmt.get("format_id"),
            "container": fmt.get("ext"),
            "fps": fmt.get("fps") if isinstance(fmt.get("fps"), (int, float)) else None,
            "videoCodec": fmt.get("vcodec"),
            "audioCodec": fmt.get("acodec"),
            "hasAudio": has_audio,
            "requiresMerge": False,
            "width": _integer(fmt.get("width")),
            "height": _integer(fmt.get("height")),
            "estimatedSize": _size_of(fmt),
            "headers": _checked_headers(fmt.get("http_headers")),
        }
        if source[0] == "fragments":
            entry["fragments"] = source[1]
        if not has_audio and audio is not None:
            audio_format, audio_source = audio
            entry["requiresMerge"] = True
            entry["audioCodec"] = audio_format.get("acodec")
            entry["audioHeaders"] = _checked_headers(audio_format.get("http_headers"))
            if audio_source[0] == "fragments":
                entry["audioFragments"] = audio_source[1]
            else:
                entry["audioUrl"] = audio_source[1]
        offered.append(entry)
    if not offered and encrypted:
        raise Failed("DRM_PROTECTED", "formats", "every format is encrypted")
    return offered


def _published_at(info):
    stamp = info.get("timestamp")
    if isinstance(stamp, (int, float)) and not isinstance(stamp, bool):
        return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(stamp))
    day = info.get("upload_date")
    if isinstance(day, str) and len(day) == 8 and day.isdigit():
        return "%s-%s-%s" % (day[0:4], day[4:6], day[6:8])
    return None


def build_result(ydl, info):
    thumbnail = info.get("thumbnail")
    if isinstance(thumbnail, str):
        try:
            check_link(thumbnail)
        except Refused:
            thumbnail = None
    else:
        thumbnail = None
    duration = info.get("duration")
    return {
        "title": info.get("title") if isinstance(info.get("title"), str) else None,
        "author": info.get("uploader") if isinstance(info.get("uploader"), str) else None,
        "durationSeconds": int(duration) if isinstance(duration, (int, float))
        and not isinstance(duration, bool) and duration >= 0 else None,
        "publishedAt": _published_at(info),
        "extractorName": info.get("extractor_key"),
        "thumbnailUrl": thumbnail,
        "formats": build_formats(ydl, info),
    }


# --- the run ----------------------------------------------------------------------------------

class _StderrLogger:
    def debug(self, message):
        pass

    def warning(self, message):
        print(message, file=sys.stderr)

    def error(self, message):
        print(message, file=sys.stderr)


_CLASSIFIED = (
    ("DRM_PROTECTED", ("drm",)),
    ("LOGIN_REQUIRED", ("sign in", "login", "log in", "logged-in", "cookies")),
    ("CONTENT_PRIVATE", ("private video", "is private")),
    ("PAYWALL", ("members-only", "premium", "purchase")),
    ("REGION_RESTRICTED", ("not available in your country", "geo restrict", "geo-restrict")),
    ("CONTENT_NOT_FOUND", ("http error 404", "404: not found", "has been removed",
                           "does not exist")),
)


def classify(error, public):
    message = str(error).lower()
    for code, words in _CLASSIFIED:
        if any(word in message for word in words):
            return code
    return "PUBLIC_PAGE_PARSE_FAILED" if public else "EXTRACTOR_FAILED"


def reply_failure(code, layer, reason, technical, exception_type, version):
    return {
        "ok": False,
        "errorCode": code,
        "errorLayer": layer,
        "engineVersion": version,
        "reason": reason,
        "technicalReason": technical[:1000] if isinstance(technical, str) else None,
        "exceptionType": exception_type,
    }


def resolve(url, public):
    import yt_dlp
    import yt_dlp.version

    version = yt_dlp.version.__version__
    try:
        check_link(url)
        rules = install_network_rules()
        options = {
            "quiet": True,
            "no_warnings": True,
            "noprogress": True,
            "skip_download": True,
            "noplaylist": True,
            "cachedir": False,
            "logtostderr": True,
            "logger": _StderrLogger(),
            "socket_timeout": 30,
            "force_generic_extractor": public,
        }
        with yt_dlp.YoutubeDL(options) as ydl:
            ydl._opener.add_handler(rules)
            info = ydl.extract_info(url, download=False)
            if info is None:
                raise Failed(classify("", public), "engine", "no media found")
            if info.get("_type") == "playlist":
                entries = [entry for entry in info.get("entries") or [] if entry]
                if not entries:
                    raise Failed(classify("", public), "engine", "no media found")
                info = entries[0]
            result = build_result(ydl, info)
            if not result["formats"]:
                raise Failed(classify("", public), "formats", "no downloadable format")
        return {"ok": True, "result": result}
    except Refused as refused:
        return reply_failure(refused.code, "network", str(refused), str(refused), "Refused",
                             version)
    except Failed as failed:
        if _refusal:
            first = _refusal[0]
            return reply_failure(first.code, "network", str(first), str(failed), "Refused",
                                 version)
        return reply_failure(failed.code, failed.layer, str(failed), str(failed), "Failed",
                             version)
    except Exception as error:  # the engine's own errors, whatever their kind
        if _refusal:
            first = _refusal[0]
            return reply_failure(first.code, "network", str(first), str(error), "Refused",
                                 version)
        return reply_failure(classify(error, public), "engine", "extraction failed", str(error),
                             type(error).__name__, version)


def main(public):
    # Plugins of the engine's old kind sit beside it; the packaged folder holds none.
    if os.path.exists(os.path.join(HERE, "ytdlp_plugins")):
        reply = reply_failure("EXTRACTOR_FAILED", "setup", "unexpected files", None, None, None)
    else:
        try:
            request = json.loads(sys.stdin.buffer.read().decode("utf-8"))
            url = request.get("url") if isinstance(request, dict) else None
        except (ValueError, UnicodeDecodeError):
            url = None
        if not isinstance(url, str):
            reply = reply_failure("INVALID_URL", "request", "no link", None, None, None)
        else:
            reply = resolve(url, public)
    sys.stdout.write(json.dumps(reply, ensure_ascii=False, separators=(",", ":")))
    sys.stdout.flush()
    return 0 if reply.get("ok") else 1


if __name__ == "__main__":
    # The link rule on its own, for tests: one link a line in, "ok" or the code a line out.
    for line in sys.stdin.read().splitlines():
        try:
            check_link(line)
            print("ok")
        except Refused as refused:
            print(refused.code)
