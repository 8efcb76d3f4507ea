#!/usr/bin/python3
"""Writes the seed corpora of the backup fuzz targets: small hostile
archives for fuzz_restore_archive, description and cookie-list variants for
fuzz_backup_metadata and fuzz_backup_cookies. Run from anywhere; the files
land in fuzz/corpus/. Every archive stays a few KiB."""

import io
import json
import struct
import subprocess
import tempfile
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
GOLDEN = HERE.parent / "tests" / "golden"
CORPUS = HERE / "corpus"

META = (GOLDEN / "backup_account_meta.json").read_text()
COOKIES = (GOLDEN / "backup_cookies_export.json").read_text()


def archive(entries, streamed=False):
    """entries: (name bytes, data bytes, options). Names are patched in
    afterwards, since zipfile rewrites some hostile ones."""
    class Pipe:
        def __init__(self):
            self.buf = bytearray()

        def write(self, b):
            self.buf += b
            return len(b)

        def flush(self):
            pass

    sink = Pipe() if streamed else io.BytesIO()
    z = zipfile.ZipFile(sink, "w")
    holders = []
    for i, (name, data, opts) in enumerate(entries):
        holder = ("~%d~" % i).encode().ljust(len(name), b"~") if len(name) >= 3 else name
        holders.append((holder, name))
        info = zipfile.ZipInfo(holder.decode("latin-1"), (1980, 1, 1, 0, 0, 0))
        info.compress_type = opts.get("method", zipfile.ZIP_DEFLATED)
        if "mode" in opts:
            info.create_system = 3
            info.external_attr = opts["mode"] << 16
        with z.open(info, "w") as f:
            f.write(data)
    z.close()
    d = bytearray(sink.buf if streamed else sink.getvalue())
    local = [i for i in range(len(d)) if d[i:i + 4] == b"PK\x03\x04"]
    central = [i for i in range(len(d)) if d[i:i + 4] == b"PK\x01\x02"]
    for i, (_, _, opts) in enumerate(entries):
        lo, ce = local[i], central[i]
        if opts.get("flag"):
            for at in (lo + 6, ce + 8):
                struct.pack_into("<H", d, at, struct.unpack_from("<H", d, at)[0] | opts["flag"])
        if opts.get("bad_crc"):
            for at in (lo + 14, ce + 16):
                struct.pack_into("<I", d, at, struct.unpack_from("<I", d, at)[0] ^ 0x5A5A5A5A)
        if "claimed" in opts:
            struct.pack_into("<I", d, lo + 22, opts["claimed"])
            struct.pack_into("<I", d, ce + 24, opts["claimed"])
        if "method_patch" in opts:
            for at in (lo + 8, ce + 10):
                struct.pack_into("<H", d, at, opts["method_patch"])
    for holder, name in holders:
        d = d.replace(holder, name)
    return bytes(d)


def info_zip(options, pipe=False):
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp) / "EBWebView"
        (src / "Default" / "Empty").mkdir(parents=True)
        (src / "Local State").write_text("zip state")
        (src / "Default" / "data").write_bytes(b"z" * 3000)
        out = Path(tmp) / "out.zip"
        # Written to a pipe, Info-ZIP adds data descriptors.
        command = ("zip -q %s - EBWebView | cat > out.zip" % options if pipe
                   else "zip -q %s out.zip EBWebView" % options)
        subprocess.run(command, shell=True, cwd=tmp, check=True)
        return out.read_bytes()


def restore_seeds():
    meta = (b"account_meta.json", META.encode(), {})
    state = (b"EBWebView/Local State", b"state", {})
    seeds = {
        "good.zip": archive([meta, (b"cookies_export.json", COOKIES.encode(), {}), state,
                             (b"EBWebView/Default/Cookies", b"c" * 500, {})]),
        "dotdot.zip": archive([meta, (b"../x", b"evil", {})]),
        "absolute.zip": archive([meta, (b"/x", b"evil", {})]),
        "drive.zip": archive([meta, (b"C:/x", b"evil", {})]),
        "tree_dotdot.zip": archive([meta, (b"EBWebView/../../x", b"evil", {})]),
        "backslashes.zip": archive([meta, (b"EBWebView\\..\\..\\x", b"evil", {})]),
        "nul.zip": archive([meta, (b"EBWebView/x\0/../../../x", b"evil", {})]),
        "symlink.zip": archive([(b"EBWebView/link", b"../../../outside", {"mode": 0o120777}),
                                (b"EBWebView/link/keep", b"through", {})]),
        "encrypted.zip": archive([meta, (b"EBWebView/a", b"x", {"flag": 1})]),
        "unsupported_method.zip": archive([meta, (b"EBWebView/a", b"xyz", {"method_patch": 14})]),
        "bad_crc.zip": archive([state, (b"EBWebView/a", b"a" * 500, {"bad_crc": True})]),
        "claims_less.zip": archive([(b"EBWebView/a", b"a" * 5000, {"claimed": 100})]),
        "claims_more.zip": archive([(b"EBWebView/a", b"a" * 100, {"claimed": 5000})]),
        # Over the target's 1 MiB limit, honestly and with a header that lies.
        "bomb.zip": archive([(b"EBWebView/bomb", bytes(2 << 20), {})]),
        "bomb_lying.zip": archive([(b"EBWebView/bomb", bytes(2 << 20), {"claimed": 1 << 20})]),
        "limit_then_empty.zip": archive([(b"EBWebView/a", bytes(1 << 20), {}),
                                         (b"EBWebView/b", b"", {})]),
        "too_many_files.zip": archive([(b"EBWebView/f%d" % i, b"", {}) for i in range(65)]),
        "duplicates.zip": archive([(b"EBWebView/Default/Cookies", b"first", {}),
                                   (b"EBWebView/Default/cookies", b"lower", {}),
                                   (b"EBWebView/Default/./Cookies", b"second", {})]),
        "wrong_types.zip": archive([(b"account_meta.json", b'{"version":"2","account_id":1}', {})]),
        "cookies_only.zip": archive([(b"cookies_export.json", COOKIES.encode(), {})]),
        "streamed.zip": archive([state, (b"EBWebView/Default/a", b"a" * 3000, {})], streamed=True),
        "stored_dirs.zip": archive([(b"EBWebView/", b"", {"method": zipfile.ZIP_STORED}),
                                    (b"EBWebView/Default/", b"", {"method": zipfile.ZIP_STORED}),
                                    (b"EBWebView/Default/a", b"stored", {"method": zipfile.ZIP_STORED})]),
        "infozip.zip": info_zip("-r"),
        "infozip_piped.zip": info_zip("-r", pipe=True),
        "infozip_zip64.zip": info_zip("-fz -r"),
    }
    good = seeds["good.zip"]
    seeds["truncated.zip"] = good[:len(good) // 2]
    seeds["truncated_end.zip"] = good[:-10]
    return seeds


def metadata_seeds():
    seeds = {"golden.json": META}

    def variant(name, change):
        m = json.loads(META)
        change(m)
        seeds[name] = json.dumps(m, indent=2, ensure_ascii=False)

    variant("no_auto_wake.json", lambda m: m.pop("auto_wake"))
    variant("cookie_count_text.json", lambda m: m.update(cookie_count="3"))
    variant("folder_null.json", lambda m: m.update(folder_name=None))
    variant("folder_missing.json", lambda m: m.pop("folder_name"))
    variant("version_7.json", lambda m: m.update(version=7, extra={"x": [1, 2]}))
    variant("unknown_kind.json", lambda m: m["proxy"].update(kind="ftp"))
    variant("proxy_password.json", lambda m: m["proxy"].update(password="hunter2"))
    variant("proxy_empty.json", lambda m: m.update(proxy={}))
    variant("negative_version.json", lambda m: m.update(version=-1))
    variant("odd_id.json", lambda m: m.update(account_id="ab/cd!12"))
    seeds["wrong_types.json"] = '{"version":"2","account_id":1}'
    seeds["bom.json"] = "\ufeff" + META
    seeds["duplicate_key.json"] = META.replace('"name"', '"name": "x",\n  "name"', 1)
    return seeds


def cookie_seeds():
    seeds = {"golden.json": COOKIES, "empty.json": "[]"}
    seeds["null_path.json"] = '[{"name":"a","value":"b","domain":"zalo.me","path":null}]'
    seeds["no_domain.json"] = '[{"name":"a","value":"b"}]'
    seeds["odd_same_site.json"] = '[{"name":"a","value":"b","same_site":"strict"}]'
    seeds["huge_expiry.json"] = '[{"name":"a","value":"b","expires_unix":9223372036854775808}]'
    seeds["wrong_types.json"] = '[{"name":1,"value":"b","http_only":"yes"}]'
    seeds["not_array.json"] = '{"name":"a","value":"b"}'
    seeds["bad_utf8.json"] = b'[{"name":"\xff","value":"b"}]'
    return seeds


def write(folder, seeds):
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def main():
    write(CORPUS / "fuzz_restore_archive", restore_seeds())
    write(CORPUS / "fuzz_backup_metadata", metadata_seeds())
    write(CORPUS / "fuzz_backup_cookies", cookie_seeds())


if __name__ == "__main__":
    main()
