#!/usr/bin/python3
"""Fetches the ssd detector's network and stages it as ONNX and as weights.

The network is the SSD-MobileNetV2 (Open Images, 24 classes) that npm's
@mediapipe/objectron package ships inside its packed assets file. This script
fetches the package with `npm pack`, cuts the TFLite file out of the assets at
the offsets the package's loader script lists, checks its sha256, converts it
to ONNX with tflite_to_onnx.py and to the host detector's weights file with
tflite_to_weights.py, and writes both with their digests ("<file>.sha256")
into the destination folder. The back-end runs the weights file; the ONNX
file is the reference that tests and benchmarks run with OpenCV dnn.

The checked TFLite file and the converted files are cached under
${XDG_CACHE_HOME:-~/.cache}/social-distance-monitor/, so later builds neither
fetch nor convert again (a changed converter converts the cached TFLite file
again, without fetching).

--fixed-size writes instead the graph converted for the TFLite file's own
300 x 300 input only (tflite_to_onnx.py --fixed-size), not cached: the
reference that tests check the shipped, size-independent graph against.

The weights file is always named ssd_mobilenetv2_oidv4.weights; ONNX_NAME names
the ONNX file.

Usage: fetch_ssd_model.py [--fixed-size] DEST_DIR [ONNX_NAME]
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

PACKAGE = "@mediapipe/objectron@0.4.1675468480"
ASSETS = "package/objectron_solution_packed_assets.data"
LOADER = "package/objectron_solution_packed_assets_loader.js"
TFLITE_NAME = "object_detection_ssd_mobilenetv2_oidv4_fp16.tflite"
TFLITE_SIZE = 9987728
TFLITE_SHA256 = "d0a5255bf8c4f5a0bc4240741a76c41d5e939f7655078f945f50ab53a9375da6"
DEFAULT_ONNX_NAME = "ssd_mobilenetv2_oidv4.onnx"
WEIGHTS_NAME = "ssd_mobilenetv2_oidv4.weights"


class FetchError(Exception):
    pass


def sha256_of(data):
    return hashlib.sha256(data).hexdigest()


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "social-distance-monitor")


def write_atomic(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".tmp-")
    try:
        os.fchmod(fd, 0o644)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def asset_range(loader_text, name):
    """(start, end) of `name` in the packed assets, from the loader's file list."""
    match = re.search(r"loadPackage\((\{.*?\})\)", loader_text, re.S)
    if not match:
        raise FetchError("the package's loader script lists no packed files")
    try:
        files = json.loads(match.group(1))["files"]
    except (ValueError, KeyError) as e:
        raise FetchError("cannot read the loader's file list: %s" % e)
    for entry in files:
        if entry.get("filename", "").rsplit("/", 1)[-1] == name:
            return int(entry["start"]), int(entry["end"])
    raise FetchError("the packed assets hold no %s" % name)


def fetch_tflite():
    """Runs npm pack in a temporary folder and returns the checked TFLite bytes."""
    npm = shutil.which("npm")
    if npm is None:
        raise FetchError("npm is not installed (scripts/install-deps.sh installs it)")
    with tempfile.TemporaryDirectory(prefix="sdm-ssd-") as tmp:
        proc = subprocess.run([npm, "pack", PACKAGE, "--fetch-retries=2"], cwd=tmp,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        tarballs = [f for f in os.listdir(tmp) if f.endswith(".tgz")]
        if proc.returncode != 0 or len(tarballs) != 1:
            # npm's first lines say what failed (code, reason); the rest is a stack.
            reason = "; ".join(line.strip() for line in proc.stderr.splitlines()[:4])
            raise FetchError("npm could not fetch %s (is the npm registry reachable?): %s"
                             % (PACKAGE, reason))
        with tarfile.open(os.path.join(tmp, tarballs[0]), "r:gz") as tar:
            try:
                loader = tar.extractfile(LOADER).read().decode("utf-8", "replace")
                assets = tar.extractfile(ASSETS).read()
            except (KeyError, AttributeError):
                raise FetchError("%s lacks %s or %s" % (PACKAGE, LOADER, ASSETS))
    start, end = asset_range(loader, TFLITE_NAME)
    if not (0 <= start < end <= len(assets)):
        raise FetchError("%s lies outside the packed assets (%d..%d of %d bytes)"
                         % (TFLITE_NAME, start, end, len(assets)))
    data = assets[start:end]
    check_tflite(data, "%s from %s" % (TFLITE_NAME, PACKAGE))
    return data


def check_tflite(data, what):
    digest = sha256_of(data)
    if len(data) != TFLITE_SIZE or digest != TFLITE_SHA256:
        raise FetchError("%s: %d bytes, sha256 %s; expected %d bytes, sha256 %s"
                         % (what, len(data), digest, TFLITE_SIZE, TFLITE_SHA256))


def cached_tflite(cache):
    path = os.path.join(cache, TFLITE_NAME)
    if os.path.exists(path):
        with open(path, "rb") as f:
            data = f.read()
        try:
            check_tflite(data, path)
            return data
        except FetchError as e:
            sys.stderr.write("fetch_ssd_model: cached file is damaged, fetching again: %s\n" % e)
    data = fetch_tflite()
    write_atomic(path, data)
    return data


def cached_conversion(cache, prefix, suffix, scripts, convert):
    """The bytes that convert() makes of the TFLite file, cached as prefix-<digest of the
    scripts>suffix beside their own digest: made again only when the TFLite file or one
    of the scripts changes; conversions by older scripts are removed."""
    digest = hashlib.sha256()
    for name in scripts:
        with open(os.path.join(HERE, name), "rb") as f:
            digest.update(f.read())
    path = os.path.join(cache, "%s-%s%s" % (prefix, digest.hexdigest()[:16], suffix))
    digest_path = path + ".sha256"
    if os.path.exists(path) and os.path.exists(digest_path):
        with open(path, "rb") as f:
            data = f.read()
        with open(digest_path) as f:
            if f.read().split()[:1] == [sha256_of(data)]:
                return data
    import tflite_to_onnx  # needs onnx and numpy, only when converting
    try:
        data = convert(cached_tflite(cache))
    except tflite_to_onnx.ConversionError as e:
        raise FetchError("cannot convert %s: %s" % (TFLITE_NAME, e))
    write_atomic(path, data)
    write_atomic(digest_path, (sha256_of(data) + "\n").encode())
    for name in os.listdir(cache):
        stale = os.path.join(cache, name)
        if name.startswith(prefix + "-") and not stale.startswith(path):
            os.unlink(stale)
    return data


def cached_onnx(cache):
    """The ONNX bytes, converted again only when the TFLite file or converter changes."""
    def convert(tflite):
        import tflite_to_onnx
        return tflite_to_onnx.convert_bytes(tflite).SerializeToString()
    # The digest of one script is what the cached file's name has always held.
    return cached_conversion(cache, "ssd_mobilenetv2_oidv4", ".onnx", ["tflite_to_onnx.py"],
                             convert)


def cached_weights(cache):
    """The weights file's bytes, written again only when the TFLite file or exporter changes."""
    def convert(tflite):
        import tflite_to_weights
        return tflite_to_weights.export_bytes(tflite)
    return cached_conversion(cache, "ssd_mobilenetv2_oidv4_weights", "",
                             ["tflite_to_onnx.py", "tflite_to_weights.py"], convert)


def fixed_size_onnx(cache):
    """The ONNX bytes of the graph for the TFLite file's own input size only (not cached):
    the reference that the shipped, size-independent conversion is checked against."""
    import tflite_to_onnx
    try:
        model = tflite_to_onnx.convert_bytes(cached_tflite(cache), fixed_size=True)
    except tflite_to_onnx.ConversionError as e:
        raise FetchError("cannot convert %s: %s" % (TFLITE_NAME, e))
    return model.SerializeToString()


def main(argv):
    fixed_size = len(argv) > 1 and argv[1] == "--fixed-size"
    if fixed_size:
        argv = argv[:1] + argv[2:]
    if len(argv) not in (2, 3):
        sys.stderr.write("usage: fetch_ssd_model.py [--fixed-size] DEST_DIR [ONNX_NAME]\n")
        return 2
    dest = argv[1]
    name = argv[2] if len(argv) == 3 else DEFAULT_ONNX_NAME
    try:
        files = [(name, fixed_size_onnx(cache_dir()) if fixed_size else cached_onnx(cache_dir()))]
        if not fixed_size:
            files.append((WEIGHTS_NAME, cached_weights(cache_dir())))
        for file_name, data in files:
            target = os.path.join(dest, file_name)
            write_atomic(target, data)
            write_atomic(target + ".sha256", ("%s  %s\n" % (sha256_of(data), file_name)).encode())
    except (FetchError, OSError) as e:
        sys.stderr.write("fetch_ssd_model: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
