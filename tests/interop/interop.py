#!/usr/bin/python3
"""Interoperability driver: voxmorph against readers and writers that no one here wrote.

Run by CTest once per group (``--group NAME``); each group is a table of cases
and prints one PASS or FAIL line per case, ending with status 1 when any case
failed or a tool it needs is missing. ``--markdown`` prints the case tables as
the Markdown of docs/interop.md instead of running anything.

Groups "ours_*" convert a fixture written by tifffile (uncompressed, with known
voxels, resolution and positions) with voxmorph and open the result with one
independent reader. Groups "theirs_*" let one foreign writer produce a TIFF,
convert it with voxmorph to ICS and the ICS back to TIFF, and compare voxels
and geometry at both steps.

What the independent readers can do here: Debian's tifffile reads every tag but
decodes neither LZW nor PackBits, so it checks tags, and voxels only of
uncompressed and Deflate files; ImageJ has its own TIFF decoder; ImageMagick,
vips and PIL decode through libtiff; only libics reads ICS (through the small
ics_probe program, which uses libics alone).
"""

import argparse
import fractions
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import traceback
import zlib

try:
    import numpy as np
    import tifffile
    from PIL import Image
except ImportError as exc:  # the wrong python3, or the packages are missing
    print(f"interop: missing Python module ({exc}); install python3-numpy, "
          "python3-tifffile and python3-pil and run with /usr/bin/python3", file=sys.stderr)
    sys.exit(1)


# --------------------------------------------------------------------------
# Voxel types and shapes

class VoxelType:
    def __init__(self, name, dtype, spp, sampleformat, ij_depth, vips_format):
        self.name = name
        self.dtype = np.dtype(dtype)
        self.spp = spp
        self.bits = self.dtype.itemsize * 8
        self.photometric = 2 if spp == 3 else 1
        self.sampleformat = sampleformat
        self.ij_depth = ij_depth
        self.vips_format = vips_format
        self.ics_type = {"u1": "uint8", "u2": "uint16", "f4": "real32"}[self.dtype.str[1:]]


TYPES = {t.name: t for t in [
    VoxelType("GRAY8", "<u1", 1, 1, 8, "uchar"),
    VoxelType("GRAY16", "<u2", 1, 1, 16, "ushort"),
    VoxelType("RGB", "<u1", 3, 1, 24, "uchar"),
    VoxelType("RGB16", "<u2", 3, 1, 16, "ushort"),
    VoxelType("float", "<f4", 1, 3, 32, "float"),
]}

# (x, y, z): odd widths catch row-stride faults; "big" spans many strips.
SHAPES = {"2d": (37, 23, 1), "3d": (19, 13, 5), "big": (300, 260, 1), "3d10": (11, 7, 10)}


def make_voxels(vt, shape, seed_text, unit_float=False):
    """Pseudo-random voxels over the whole range of the type, extremes included."""
    x, y, z = shape
    rng = np.random.default_rng(zlib.crc32(seed_text.encode()))
    dims = (z, y, x, 3) if vt.spp == 3 else (z, y, x)
    if vt.dtype.kind == "u":
        top = np.iinfo(vt.dtype).max
        a = rng.integers(0, top + 1, size=dims, dtype=np.int64).astype(vt.dtype)
        a.flat[0], a.flat[-1] = 0, top
    elif unit_float:
        # ImageMagick keeps floats as 16-bit quanta of [0, 1]: give it values it keeps.
        a = (rng.integers(0, 65536, size=dims) / 65535.0).astype(vt.dtype)
    else:
        a = (rng.standard_normal(dims) * 1000).astype(vt.dtype)
        a.flat[:5] = [0.0, -1.5e-30, 3.0e38, -3.0e38, 1.0]
    return a


def ij_slices(vt, a):
    """Voxels as the ImageJ stack of slices that IJProbe hashes, in its byte form."""
    if vt.name == "RGB16":  # ImageJ opens 48-bit RGB as three 16-bit slices per page
        a = a.transpose(0, 3, 1, 2).reshape(-1, a.shape[1], a.shape[2])
    return [np.ascontiguousarray(s).astype(vt.dtype.newbyteorder("<")).tobytes() for s in a]


def ij_md5(vt, a):
    return hashlib.md5(b"".join(ij_slices(vt, a))).hexdigest()


# --------------------------------------------------------------------------
# Tools

class Missing(Exception):
    pass


class CaseFailure(Exception):
    pass


class Tools:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self._ij_ready = None

    def path(self, name):
        p = getattr(self.args, name)
        if not p or p.endswith("NOTFOUND") or not os.path.exists(p):
            raise Missing(f"required tool '{name}' not found ({p or 'not given'})")
        return p

    def run(self, cmd, expect_rc=0, what=None):
        r = subprocess.run(cmd, capture_output=True, text=True, errors="replace", timeout=120)
        if expect_rc is not None and r.returncode != expect_rc:
            raise CaseFailure(f"{what or os.path.basename(cmd[0])} exited {r.returncode} "
                              f"(expected {expect_rc}): {' '.join(cmd)}\n"
                              f"--- stdout\n{r.stdout[-2000:]}\n--- stderr\n{r.stderr[-2000:]}")
        return r

    def voxmorph(self, src, dst, expect_rc=0):
        return self.run([self.path("voxmorph"), src, dst], expect_rc, "voxmorph")

    def ics_probe(self, path):
        raw = path + ".probe.raw"
        r = self.run([self.path("ics_probe"), path, raw], 0, "ics_probe")
        info = json.loads(r.stdout)
        with open(raw, "rb") as f:
            info["data"] = f.read()
        return info

    def imagej(self, paths):
        """Opens every path in one ImageJ run; returns {path: record}."""
        java, jar = self.path("java"), self.path("ij_jar")
        classes = self.path("ij_classes")
        if not os.path.exists(os.path.join(classes, "IJProbe.class")):
            raise Missing(f"IJProbe.class not built in {classes}")
        cmd = [java, "-Djava.awt.headless=true", "-cp", jar + os.pathsep + classes, "IJProbe"] + paths
        r = self.run(cmd, 0, "ImageJ probe")
        out = {}
        for line in r.stdout.splitlines():
            if line.startswith('{"file":'):
                rec = json.loads(line)
                out[rec["file"]] = rec
        for p in paths:
            if p not in out:
                raise CaseFailure(f"ImageJ printed nothing for {p}:\n{r.stdout[-1000:]}\n{r.stderr[-1000:]}")
        return out

    def identify(self, path):
        fmt = "%w %h %z %[colorspace] %x %y %U\\n"
        r = self.run([self.path("identify"), "-format", fmt, path], 0, "identify")
        return [line.split() for line in r.stdout.splitlines() if line.strip()]

    def vipsheader(self, path):
        r = self.run([self.path("vipsheader"), "-a", path], 0, "vipsheader")
        fields = {}
        for line in r.stdout.splitlines()[1:]:
            if ": " in line:
                k, v = line.split(": ", 1)
                fields[k.strip()] = v.strip()
        return fields

    def vips_decode(self, path, shape, vt):
        """Voxels of a TIFF as vips (libtiff) decodes them, via an uncompressed copy."""
        out = os.path.join(os.path.dirname(path), "vipsdec_" + os.path.basename(path))
        self.run([self.path("vips"), "tiffsave", path + "[n=-1]", out, "--compression", "none"], 0, "vips")
        return read_tifffile(out, shape, vt)


# --------------------------------------------------------------------------
# TIFF helpers (tifffile)

def rational(v):
    f = fractions.Fraction(v).limit_denominator(1 << 20)
    return (f.numerator, f.denominator)


def tag_float(tags, code, default=None):
    t = tags.get(code)
    if t is None:
        return default
    v = t.value
    if isinstance(v, tuple) and len(v) == 2:
        return v[0] / v[1] if v[1] else float("inf")
    return float(v)


def tag_scalar(tags, code, default=None):
    t = tags.get(code)
    if t is None:
        return default
    v = t.value
    if isinstance(v, tuple):
        return tuple(int(e) for e in v)
    return int(v)


def read_tifffile(path, shape, vt):
    with tifffile.TiffFile(path) as t:
        pages = [p.asarray() for p in t.pages]
    a = np.stack(pages)
    x, y, z = shape
    want = (z, y, x, 3) if vt.spp == 3 else (z, y, x)
    if a.shape != want:
        raise CaseFailure(f"{path}: tifffile decodes shape {a.shape}, expected {want}")
    return a


def expected_geometry(path):
    """Resolution (pixels per micron, or None) and offset our TIFF reader must take from a file.

    Computed from the tags as tifffile reads them: XPosition, YPosition and
    ZPosition in microns unconverted; resolution only with XResolution and
    YResolution, and on a multi-page file also ZResolution; divisor 25400 for
    inch, 10000 for centimetre, 1 for anything else, an absent unit included.
    """
    with tifffile.TiffFile(path) as t:
        pages = len(t.pages)
        tags = t.pages[0].tags
        xr, yr = tag_float(tags, 282, 0.0), tag_float(tags, 283, 0.0)
        zr = tag_float(tags, 65001, 0.0)
        unit = tag_scalar(tags, 296, 1)
        offset = tuple(np.float32(tag_float(tags, c, 0.0)) for c in (286, 287, 65000))
    res = None
    if xr and yr and (pages == 1 or zr):
        d = np.float32({2: 25400, 3: 10000}.get(unit, 1))
        res = (np.float32(xr) / d, np.float32(yr) / d, np.float32(1) if pages == 1 else np.float32(zr) / d)
    return res, offset


def close(a, b, rel=1e-5, abs_=1e-6):
    return abs(float(a) - float(b)) <= abs_ + rel * abs(float(b))


def expect(cond, msg):
    if not cond:
        raise CaseFailure(msg)


def expect_equal_voxels(got, want, what):
    if got.shape != want.shape or got.dtype != want.dtype:
        raise CaseFailure(f"{what}: shape/type {got.shape} {got.dtype}, expected {want.shape} {want.dtype}")
    if not np.array_equal(got.view(np.uint8), want.view(np.uint8)):
        bad = np.argwhere(got != want)
        raise CaseFailure(f"{what}: voxels differ at {len(bad)} places, first at {bad[0].tolist() if len(bad) else '?'}")


# --------------------------------------------------------------------------
# Fixtures: what voxmorph is given in the "ours" groups

# Geometry of a fixture: resolution in pixels per micron, offset in microns.
# Values whose reciprocals libics prints exactly with six decimals.
CAL = {"res": (4.0, 2.5, 0.5), "offset": (12.5, 3.25, 7.75)}


def write_fixture(path, vt, shape, voxels, geometry):
    """An uncompressed TIFF by tifffile, with the tags our reader takes geometry from."""
    x, y, z = shape
    extratags = []
    kw = {}
    if geometry == "unit1":
        # What tifffile writes by default, and the most our 2-D fixtures can
        # lack: XResolution and YResolution 1 with ResolutionUnit 1 (none).
        kw["resolution"] = (1, 1)
        kw["resolutionunit"] = "NONE"
    if geometry in ("cal", "noz"):
        rx, ry, rz = CAL["res"]
        ox, oy, oz = CAL["offset"]
        kw["resolution"] = (rx * 10000, ry * 10000)
        kw["resolutionunit"] = "CENTIMETER"
        extratags += [(286, 5, 1, rational(ox), False), (287, 5, 1, rational(oy), False)]
        if z > 1:
            extratags.append((65000, 5, 1, rational(oz), False))
            if geometry == "cal":
                extratags.append((65001, 5, 1, rational(rz * 10000), False))
    tifffile.imwrite(path, voxels, photometric="rgb" if vt.spp == 3 else "minisblack",
                     metadata=None, extratags=extratags, **kw)


class OursCase:
    """One fixture converted by voxmorph to one output name."""

    def __init__(self, type_name, shape_name, geometry):
        self.vt = TYPES[type_name]
        self.shape_name = shape_name
        self.shape = SHAPES[shape_name]
        self.geometry = geometry
        self.id = f"{type_name}/{shape_name}/{geometry}"

    def prepare(self, tools, ext="tif"):
        d = os.path.join(tools.work, self.id.replace("/", "_"))
        os.makedirs(d, exist_ok=True)
        self.voxels = make_voxels(self.vt, self.shape, self.id)
        self.src = os.path.join(d, "in.tif")
        write_fixture(self.src, self.vt, self.shape, self.voxels, self.geometry)
        self.res, self.offset = expected_geometry(self.src)
        # The fixture must carry the geometry meant, or both sides could agree on none.
        z = self.shape[2]
        want_res = None
        want_offset = (0.0, 0.0, 0.0)
        if self.geometry in ("cal", "noz"):
            want_offset = CAL["offset"][:2] + ((CAL["offset"][2],) if z > 1 else (0.0,))
        if self.geometry == "cal":
            want_res = CAL["res"][:2] + ((CAL["res"][2],) if z > 1 else (1.0,))
        if self.geometry == "unit1":
            want_res = (1.0, 1.0, 1.0)
        got_res = None if self.res is None else tuple(float(r) for r in self.res)
        if got_res != want_res or tuple(float(o) for o in self.offset) != want_offset:
            raise CaseFailure(f"fixture geometry {got_res} {self.offset}, meant {want_res} {want_offset}")
        self.out = os.path.join(d, "out." + ext)
        tools.voxmorph(self.src, self.out)
        return self


def ours_cases(shapes=("2d", "3d")):
    cases = [OursCase(t, s, "cal") for t in TYPES for s in shapes]
    cases += [OursCase("GRAY8", "3d", "plain"), OursCase("GRAY16", "2d", "unit1"),
              OursCase("GRAY8", "3d", "noz"), OursCase("GRAY16", "big", "cal"),
              OursCase("RGB", "big", "cal")]
    return cases


# --------------------------------------------------------------------------
# Checks of our TIFF output

BASE_TAGS = {254, 256, 257, 258, 259, 262, 266, 273, 274, 277, 278, 279, 284, 286, 287, 297, 339}


def check_our_tiff_tags(path, vt, shape, res, offset, compression=5):
    """Every page carries the full tag set our writer promises, and nothing else."""
    x, y, z = shape
    with tifffile.TiffFile(path) as t:
        expect(len(t.pages) == z, f"{len(t.pages)} pages, expected {z}")
        for i, page in enumerate(t.pages):
            tags = page.tags
            want = set(BASE_TAGS)
            if z > 1:
                want.add(65000)
            if res is not None:
                want |= {282, 283, 296} | ({65001} if z > 1 else set())
            have = {tg.code for tg in tags.values()}
            expect(have == want, f"page {i}: tags {sorted(have)}, expected {sorted(want)}")
            spp = (vt.bits,) * 3 if vt.spp == 3 else vt.bits
            fmt = (vt.sampleformat,) * 3 if vt.spp == 3 else vt.sampleformat
            for code, value in [(256, x), (257, y), (258, spp), (277, vt.spp), (262, vt.photometric),
                                (339, fmt), (266, 1), (284, 1), (274, 1), (259, compression),
                                (254, 2 if z > 1 else 0), (297, (i, z))]:
                got = tag_scalar(tags, code)
                expect(got == value, f"page {i}: tag {code} = {got}, expected {value}")
            for code, value in [(286, offset[0]), (287, offset[1])] + ([(65000, offset[2])] if z > 1 else []):
                got = tag_float(tags, code)
                expect(close(got, value), f"page {i}: position tag {code} = {got}, expected {value}")
            for code in (286, 287, 65000, 282, 283, 65001):
                if code in tags:
                    expect(tags[code].dtype == 5 and tags[code].count == 1,
                           f"page {i}: tag {code} has type {tags[code].dtype} and count {tags[code].count}, "
                           "expected one RATIONAL")
            if res is not None:
                expect(tag_scalar(tags, 296) == 3, f"page {i}: ResolutionUnit {tag_scalar(tags, 296)}, expected 3")
                pairs = [(282, res[0]), (283, res[1])] + ([(65001, res[2])] if z > 1 else [])
                for code, r in pairs:
                    got = tag_float(tags, code)
                    expect(close(got, np.float32(r) * np.float32(10000)),
                           f"page {i}: tag {code} = {got} pixels/cm, expected {r * 10000}")


def tifffile_cases():
    return ours_cases(("2d", "3d", "3d10"))


def group_ours_tifffile(tools):
    for c in tifffile_cases():
        def run(c=c):
            c.prepare(tools)
            check_our_tiff_tags(c.out, c.vt, c.shape, c.res, c.offset)
        yield "voxmorph->tifffile/" + c.id, run


def ij_expect(rec, vt, shape, res, voxels, what):
    x, y, z = shape
    expect(rec["ok"], f"{what}: ImageJ cannot open it: {rec.get('error')}")
    # ImageJ opens one 48-bit RGB page as a three-channel image, and a stack
    # of them as a plain stack of three 16-bit slices per page.
    channels = 3 if vt.name == "RGB16" and z == 1 else 1
    slices = 3 * z if vt.name == "RGB16" else z
    got = (rec["width"], rec["height"], rec["channels"], rec["stack"], rec["bitdepth"])
    want = (x, y, channels, slices, vt.ij_depth)
    expect(got == want, f"{what}: ImageJ (width, height, channels, stack, depth) {got}, expected {want}")
    if vt.name == "RGB16" and z > 1:
        # ImageJ 1.52 decodes only the first page of a compressed 48-bit RGB
        # stack right (LZW stacks by vips and ImageMagick fare the same, and an
        # uncompressed copy of ours reads right), so only that page is compared.
        want = [hashlib.md5(s).hexdigest() for s in ij_slices(vt, voxels[:1])]
        expect(rec["slice_md5"][:3] == want, f"{what}: ImageJ checksums of page 0 {rec['slice_md5'][:3]}, expected {want}")
    else:
        md5 = ij_md5(vt, voxels)
        expect(rec["md5"] == md5, f"{what}: ImageJ pixel checksum {rec['md5']}, expected {md5}")
    to_um = {"\u00b5m": 1.0, "um": 1.0, "micron": 1.0, "microns": 1.0, "mm": 1e3, "cm": 1e4,
             "inch": 25400.0, "in": 25400.0}
    if res is None:
        expect(rec["pixel_width"] == 1.0 and rec["pixel_height"] == 1.0,
               f"{what}: ImageJ calibration {rec['pixel_width']} x {rec['pixel_height']} {rec['unit']}, expected none")
    else:
        factor = to_um.get(rec["unit"])
        expect(factor is not None, f"{what}: ImageJ calibration unit {rec['unit']!r}")
        for got, r in ((rec["pixel_width"], res[0]), (rec["pixel_height"], res[1])):
            expect(close(got * factor, 1.0 / float(r)),
                   f"{what}: ImageJ pixel size {got} {rec['unit']}, expected {1.0 / float(r)} micron")


def group_ours_imagej(tools):
    cases = [c.prepare(tools) for c in ours_cases()]
    probe = tools.imagej([c.out for c in cases])
    for c in cases:
        yield "voxmorph->ImageJ/" + c.id, lambda c=c: ij_expect(
            probe[c.out], c.vt, c.shape, c.res, c.voxels, c.out)


def check_identify(tools, path, vt, shape, res):
    frames = tools.identify(path)
    x, y, z = shape
    expect(len(frames) == z, f"identify reports {len(frames)} pages, expected {z}")
    for i, f in enumerate(frames):
        w, h, depth, space = int(f[0]), int(f[1]), int(f[2]), f[3]
        expect((w, h, depth) == (x, y, vt.bits),
               f"page {i}: identify {w}x{h} depth {depth}, expected {x}x{y} depth {vt.bits}")
        want_space = "sRGB" if vt.spp == 3 else "Gray"
        expect(space == want_space, f"page {i}: identify colorspace {space}, expected {want_space}")
        if res is not None:
            expect(f[6] == "PixelsPerCentimeter" and close(float(f[4]), res[0] * 10000)
                   and close(float(f[5]), res[1] * 10000),
                   f"page {i}: identify resolution {f[4:]}, expected {res[0] * 10000} PixelsPerCentimeter")


def check_vips(tools, path, vt, shape, res, voxels):
    h = tools.vipsheader(path)
    x, y, z = shape
    got = (h.get("width"), h.get("height"), h.get("bands"), h.get("format"), h.get("n-pages", "1"))
    want = (str(x), str(y), str(vt.spp), vt.vips_format, str(z))
    expect(got == want, f"vipsheader (width, height, bands, format, n-pages) {got}, expected {want}")
    if res is not None:
        expect(h.get("resolution-unit") == "cm" and close(float(h["xres"]), res[0] * 1000)
               and close(float(h["yres"]), res[1] * 1000),
               f"vips resolution {h.get('xres')} x {h.get('yres')} per mm ({h.get('resolution-unit')}), "
               f"expected {res[0] * 1000} x {res[1] * 1000}")
    expect_equal_voxels(tools.vips_decode(path, shape, vt), voxels, "vips voxels")


def group_ours_magick(tools):
    for c in ours_cases():
        def run(c=c):
            c.prepare(tools)
            check_identify(tools, c.out, c.vt, c.shape, c.res)
        yield "voxmorph->ImageMagick/" + c.id, run


def group_ours_vips(tools):
    for c in ours_cases():
        def run(c=c):
            c.prepare(tools)
            check_vips(tools, c.out, c.vt, c.shape, c.res, c.voxels)
        yield "voxmorph->vips/" + c.id, run


# PIL turns 16-bit RGB into 8-bit, so RGB16 is left out.
PIL_MODES = {"GRAY8": "L", "GRAY16": "I;16", "float": "F", "RGB": "RGB"}


def pil_cases():
    return [OursCase(t, "2d", "cal") for t in PIL_MODES] + [OursCase("GRAY8", "3d", "cal"),
                                                             OursCase("GRAY16", "big", "cal")]


def group_ours_pil(tools):
    modes = PIL_MODES
    for c in pil_cases():
        def run(c=c):
            c.prepare(tools)
            with Image.open(c.out) as im:
                n = getattr(im, "n_frames", 1)
                expect(n == c.shape[2], f"PIL sees {n} frames, expected {c.shape[2]}")
                for i in range(n):
                    im.seek(i)
                    expect(im.mode == modes[c.vt.name], f"frame {i}: PIL mode {im.mode}, expected {modes[c.vt.name]}")
                    got = np.asarray(im).astype(c.vt.dtype)
                    expect_equal_voxels(got, c.voxels[i], f"PIL frame {i}")
        yield "voxmorph->PIL/" + c.id, run


# --------------------------------------------------------------------------
# OZR output: the header's bytes, and every slice TIFF in the independent readers

def vec_text(v):
    return "(" + ",".join(f"{float(e):g}" for e in v) + ")"


def ozr_cases():
    return [OursCase(t, s, "cal") for t in TYPES for s in ("2d", "3d")] + [
        OursCase("GRAY8", "3d10", "cal"), OursCase("GRAY16", "3d", "plain")]


def group_ours_ozr(tools):
    prepared = []
    for c in ozr_cases():
        try:
            c.prepare(tools, "ozr")
            prepared.append((c, None))
        except CaseFailure as e:
            prepared.append((c, e))
    slices = {}
    for c, err in prepared:
        if err is None:
            c.slices = ozr_slice_names(c)
            slices.update({s: None for s in c.slices if os.path.exists(s)})
    probe = tools.imagej(list(slices)) if slices else {}
    for c, err in prepared:
        def run(c=c, err=err):
            if err is not None:
                raise err
            x, y, z = c.shape
            base = "out"
            mask = "^" + base + ("_" + "[0-9]" * len(str(z)) if z != 1 else "") + ".tif"
            lines = [f"size:({x},{y},{z})"]
            if c.res is not None:
                lines.append("resolution:" + vec_text(c.res))
            lines += ["offset:" + vec_text(c.offset), "type:" + c.vt.name, "mask:" + mask, ""]
            want = ("\n".join(lines) + "\n").encode()
            with open(c.out, "rb") as f:
                got = f.read()
            expect(got == want, f"OZR header bytes {got!r}, expected {want!r}")
            files = sorted(os.listdir(os.path.dirname(c.out)))
            want_files = sorted(["in.tif", "out.ozr"] + [os.path.basename(s) for s in c.slices])
            expect(files == want_files, f"files {files}, expected {want_files}")
            for k, s in enumerate(c.slices):
                # Slices carry no geometry: that lives in the header alone.
                check_our_tiff_tags(s, c.vt, (x, y, 1), None, (0, 0, 0))
                ij_expect(probe[s], c.vt, (x, y, 1), None, c.voxels[k:k + 1], s)
                check_identify(tools, s, c.vt, (x, y, 1), None)
                check_vips(tools, s, c.vt, (x, y, 1), None, c.voxels[k:k + 1])
        yield "voxmorph->OZR/" + c.id, run


def ozr_slice_names(c):
    d = os.path.dirname(c.out)
    z = c.shape[2]
    if z == 1:
        return [os.path.join(d, "out.tif")]
    w = len(str(z))
    return [os.path.join(d, f"out_{i:0{w}d}.tif") for i in range(z)]


# --------------------------------------------------------------------------
# ICS output: libics reads it back, and the header file has the keywords we set

def ics_planes(vt, a):
    """Voxels in the order an ICS file of ours holds them: colour axis slowest."""
    if vt.spp == 3:
        a = a.transpose(3, 0, 1, 2)
    return np.ascontiguousarray(a).astype(vt.dtype.newbyteorder("<")).tobytes()


def check_ics_geometry(info, vt, shape, res, offset):
    x, y, z = shape
    spatial = [x] if (y == 1 and z == 1) else ([x, y] if z == 1 else [x, y, z])
    axes = info["axes"]
    want_n = len(spatial) + (1 if vt.spp == 3 else 0)
    expect(len(axes) == want_n, f"libics: {len(axes)} axes, expected {want_n}")
    expect([a["size"] for a in axes[:len(spatial)]] == spatial,
           f"libics: extents {[a['size'] for a in axes]}, expected {spatial}")
    for d, a in enumerate(axes[:len(spatial)]):
        expect(close(a["origin"], offset[d]), f"libics: axis {d} origin {a['origin']}, expected {offset[d]}")
        if res is None:
            expect(a["scale"] == 1.0 and a["units"] == "undefined",
                   f"libics: axis {d} scale {a['scale']} {a['units']!r}, expected 1 'undefined'")
        else:
            expect(close(a["scale"], 1.0 / float(res[d])) and a["units"] == "micrometers",
                   f"libics: axis {d} scale {a['scale']} {a['units']!r}, expected {1.0 / float(res[d])} 'micrometers'")
    if vt.spp == 3:
        c = axes[-1]
        got = (c["size"], c["order"], c["label"], c["origin"], c["scale"], c["units"])
        expect(got == (3, "RGB", "RGB", 0.0, 1.0, "undefined"), f"libics: colour axis {got}")


def check_ics_header_text(path, vt, shape, res, offset):
    """The keyword lines of the header, read as text, without libics."""
    with open(path, "rb") as f:
        blob = f.read()
    end = blob.find(b"\nend\t\n")
    if end < 0:
        end = blob.find(b"\nend\n")
    expect(end > 0, "ICS header: no 'end' line")
    lines = blob[:end].decode("ascii").split("\n")
    expect(lines[0] == "\t" and lines[1] == "ics_version\t2.0", f"ICS header starts {lines[:2]}")
    kv = {}
    for ln in lines[2:]:
        parts = ln.split("\t")
        kv[tuple(parts[:2])] = parts[2:]
    x, y, z = shape
    spatial = [x] if (y == 1 and z == 1) else ([x, y] if z == 1 else [x, y, z])
    names = ["x", "y", "z"][:len(spatial)] + (["RGB"] if vt.spp == 3 else [])
    sizes = [vt.bits] + spatial + ([3] if vt.spp == 3 else [])
    want = {
        ("layout", "parameters"): [str(len(sizes))],
        ("layout", "order"): ["bits"] + names,
        ("layout", "sizes"): [str(s) for s in sizes],
        ("layout", "significant_bits"): [str(vt.bits)],
        ("representation", "format"): ["real" if vt.dtype.kind == "f" else "integer"],
        ("representation", "sign"): ["signed" if vt.dtype.kind == "f" else "unsigned"],
        ("representation", "compression"): ["gzip"],
        ("history", "software"): ["vizoza"],
    }
    for key, value in want.items():
        expect(kv.get(key) == value, f"ICS header {' '.join(key)}: {kv.get(key)}, expected {value}")
    units = kv.get(("parameter", "units"), [])
    want_units = ["micrometers" if res is not None else "undefined"] * len(spatial)
    expect(units[1:1 + len(spatial)] == want_units, f"ICS header units {units}, expected {want_units} after the bits")
    origin = [float(v) for v in kv.get(("parameter", "origin"), [])]
    expect(len(origin) == len(sizes) and all(close(origin[1 + d], offset[d]) for d in range(len(spatial))),
           f"ICS header origin {origin}, expected offset {offset}")


def ics_cases():
    return [OursCase(t, s, "cal") for t in TYPES for s in ("2d", "3d")] + [
        OursCase("GRAY8", "3d", "plain"), OursCase("RGB16", "2d", "unit1"), OursCase("GRAY16", "big", "cal")]


def group_ours_ics(tools):
    for c in ics_cases():
        def run(c=c):
            c.prepare(tools, "ics")
            info = tools.ics_probe(c.out)
            got = (info["version"], info["datatype"], info["significant_bits"], info["compression"])
            want = (2, c.vt.ics_type, c.vt.bits, "gzip")
            expect(got == want, f"libics: (version, type, bits, compression) {got}, expected {want}")
            expect(["software", "vizoza"] in info["history"], f"libics: history {info['history']}")
            check_ics_geometry(info, c.vt, c.shape, c.res, c.offset)
            expect(info["data"] == ics_planes(c.vt, c.voxels), "libics: voxels differ from the input")
            check_ics_header_text(c.out, c.vt, c.shape, c.res, c.offset)
        yield "voxmorph->ICS/" + c.id, run


# --------------------------------------------------------------------------
# Their files in our reader: foreign TIFF -> voxmorph -> ICS -> voxmorph -> TIFF

class TheirsCase:
    """One foreign TIFF: `write(case, folder, path)` writes `case.voxels` (of `type_name`).

    decodable: tifffile decodes the file, so its voxels are the reference.
    reads_as: the voxel type voxmorph must find, when it is not `type_name`.
    meaning: turns the stored voxels (and the file's tags) into what the file
    means, for photometric and orientation tags our reader applies.
    refused: (exit status, text on standard error) when voxmorph must refuse it.
    """

    def __init__(self, writer, options, type_name, shape_name, write, decodable,
                 refused=None, unit_float=False, reads_as=None, meaning=None):
        self.writer = writer
        self.options = options
        self.vt = TYPES[type_name]
        self.out_vt = TYPES[reads_as or type_name]
        self.shape_name = shape_name
        self.shape = SHAPES[shape_name]
        self.write = write
        self.decodable = decodable
        self.refused = refused
        self.unit_float = unit_float
        self.meaning = meaning
        self.id = f"{writer}/{options}/{type_name}/{shape_name}"


def run_theirs(tools, c):
    d = os.path.join(tools.work, c.id.replace("/", "_").replace(" ", "_"))
    os.makedirs(d)
    c.voxels = make_voxels(c.vt, c.shape, c.id, c.unit_float)
    src = os.path.join(d, "theirs.tif")
    c.write(c, d, src)
    ics = os.path.join(d, "a.ics")
    if c.refused is not None:
        rc, text = c.refused
        r = tools.voxmorph(src, ics, expect_rc=rc)
        expect(text in r.stderr, f"voxmorph refused it with {r.stderr.strip()!r}, expected {text!r}")
        expect(not os.path.exists(ics), "a refused input left an output file")
        return
    # The reference: the writer's file as tifffile decodes it, where it can.
    ref = c.voxels
    if c.decodable:
        ref = read_tifffile(src, c.shape, c.vt)
        if not c.unit_float:
            expect_equal_voxels(ref, c.voxels, f"{c.writer} did not store the voxels it was given")
    if c.meaning is not None:
        with tifffile.TiffFile(src) as t:
            ref = c.meaning(ref, t.pages[0].tags)
    res, offset = expected_geometry(src)
    # The file must carry what the case is about, or both sides could agree on nothing.
    with tifffile.TiffFile(src) as t:
        unit = tag_scalar(t.pages[0].tags, 296, 1)
    for words, want_unit in ((("inch", "ppi"), 2), (("in cm", "ppcm"), 3)):
        if any(w in c.options for w in words):
            expect(unit == want_unit, f"{c.writer} wrote ResolutionUnit {unit}, meant {want_unit}")
    expect((res is not None) == (c.shape[2] == 1 or "z resolution" in c.options),
           f"{c.writer}'s file gives resolution {res}")
    vt = c.out_vt
    tools.voxmorph(src, ics)
    info = tools.ics_probe(ics)
    expect(info["datatype"] == vt.ics_type, f"libics: type {info['datatype']}, expected {vt.ics_type}")
    check_ics_geometry(info, vt, c.shape, res, offset)
    expect(info["data"] == ics_planes(vt, ref), "ICS voxels differ from the writer's")
    back = os.path.join(d, "b.tif")
    tools.voxmorph(ics, back)
    check_our_tiff_tags(back, vt, c.shape, res, offset)
    expect_equal_voxels(tools.vips_decode(back, c.shape, vt), ref, "voxels after ICS and back")


def min_is_white(a, tags):
    return np.iinfo(a.dtype).max - a


def palette_colours(a, tags):
    # An 8-bit palette image reads as RGB16 voxels: the colour map's entries.
    cmap = np.asarray(tags[320].value, dtype=np.uint16).reshape(3, -1)
    return cmap.T[a]


def bottom_left(a, tags):
    # Orientation 4: row 0 is the bottom row, so each slice comes out upside down.
    return np.ascontiguousarray(a[:, ::-1])


def raw_writer(make):
    """A file written by tifffile from an array of its own, for the refused kinds."""
    def write(c, d, path):
        rng = np.random.default_rng(zlib.crc32(c.id.encode()))
        arr, kw = make(rng)
        tifffile.imwrite(path, arr, metadata=None, **kw)
    return write


def photometric(vt):
    return "rgb" if vt.spp == 3 else "minisblack"


def tifffile_writer(**kw):
    def write(c, d, path):
        extra = dict(kw)
        if extra.pop("imagej", False):
            axes = "ZYXS" if c.vt.spp == 3 else "ZYX"
            tifffile.imwrite(path, c.voxels, imagej=True, resolution=(4.0, 2.5),
                             metadata={"axes": axes, "spacing": 2.0, "unit": "um"})
            return
        if extra.pop("rows", None):
            extra["rowsperstrip"] = 3
        extra.setdefault("photometric", photometric(c.vt))
        tifffile.imwrite(path, c.voxels, metadata=None, **extra)
    return write


def plain_source(c, d):
    src = os.path.join(d, "source.tif")
    tifffile.imwrite(src, c.voxels, photometric=photometric(c.vt), metadata=None)
    return src


def magick_writer(*opts):
    def write(c, d, path):
        src = plain_source(c, d)
        kind = ["-type", "TrueColor"] if c.vt.spp == 3 else ["-type", "Grayscale"]
        depth = ["-depth", str(c.vt.bits)]
        if c.vt.dtype.kind == "f":
            depth = ["-define", "quantum:format=floating-point", "-depth", "32"]
        c.tools.run([c.tools.path("convert"), src] + kind + depth + list(opts) + [path], 0, "convert")
    return write


def vips_writer(*opts):
    def write(c, d, path):
        src = plain_source(c, d)
        c.tools.run([c.tools.path("vips"), "tiffsave", src + "[n=-1]", path] + list(opts), 0, "vips")
    return write


def theirs_tifffile_cases():
    cm = dict(resolution=(40000.0, 25000.0), resolutionunit="CENTIMETER")
    inch = dict(resolution=(300.0, 150.0), resolutionunit="INCH")
    zres = dict(extratags=[(65001, 5, 1, (5000, 1), False), (286, 5, 1, (25, 2), False),
                           (287, 5, 1, (13, 4), False), (65000, 5, 1, (31, 4), False)], **cm)
    variants = [
        ("uncompressed, one strip", dict(rowsperstrip=10000), True),
        ("uncompressed, 3 rows per strip", dict(rows=True), True),
        ("deflate", dict(compression="zlib"), True),
        ("deflate + horizontal predictor", dict(compression="zlib", predictor=True), True),
        ("adobe deflate, 3 rows per strip", dict(compression="adobe_deflate", rows=True), True),
        ("resolution in cm", cm, True),
        ("resolution in inch", inch, True),
    ]
    cases = []
    for t in TYPES:
        for opt, kw, dec in variants:
            if "predictor" in opt and t == "float":
                continue  # the float predictor needs a codec Debian's tifffile lacks
            for s in ("2d", "3d"):
                cases.append(TheirsCase("tifffile", opt, t, s, tifffile_writer(**kw), dec))
        cases.append(TheirsCase("tifffile", "multi-page, z resolution and positions", t, "3d",
                                tifffile_writer(**zres), True))
    for t in ("GRAY8", "GRAY16", "float", "RGB"):
        for s in ("2d", "3d"):
            cases.append(TheirsCase("tifffile", "ImageJ-style stack", t, s, tifffile_writer(imagej=True), True))
    for t in ("GRAY16", "RGB16", "float"):
        for s in ("2d", "3d"):
            cases.append(TheirsCase("tifffile", "big-endian", t, s, tifffile_writer(byteorder=">"), True))
    for t in ("GRAY8", "RGB16"):
        cases.append(TheirsCase("tifffile", "BigTIFF", t, "3d", tifffile_writer(bigtiff=True), True))
    for t in ("GRAY8", "GRAY16"):
        for s in ("2d", "3d"):
            cases.append(TheirsCase("tifffile", "min-is-white", t, s, tifffile_writer(photometric="miniswhite"),
                                    True, meaning=min_is_white))
    ramp = np.stack([np.arange(256) * 257, (255 - np.arange(256)) * 257, np.arange(256) * 97]).astype(np.uint16)
    for s in ("2d", "3d"):
        cases.append(TheirsCase("tifffile", "8-bit palette", "GRAY8", s,
                                tifffile_writer(photometric="palette", colormap=ramp), True,
                                reads_as="RGB16", meaning=palette_colours))
    for t in ("GRAY8", "RGB"):
        cases.append(TheirsCase("tifffile", "orientation 4 (bottom-left)", t, "3d",
                                tifffile_writer(extratags=[(274, 3, 1, 4, False)]), True, meaning=bottom_left))
    refusals = [
        ("tiled 16x16", "GRAY8", tifffile_writer(tile=(16, 16)), (1, "tiled")),
        ("planar RGB", "RGB", tifffile_writer(planarconfig="separate"),
         (1, "TIFF: unsupported organization of colors.")),
        ("8-bit RGBA", "RGB", raw_writer(lambda r: (r.integers(0, 256, (13, 19, 4), dtype=np.uint8),
                                                    dict(photometric="rgb", extrasamples=[2]))),
         (1, "OZR::TIFFReader: unsupported color type.")),
        ("32-bit unsigned grey", "GRAY16", raw_writer(lambda r: (r.integers(0, 2**32, (13, 19), dtype=np.uint32),
                                                                 dict(photometric="minisblack"))),
         (1, "OZR::TIFFReader: unsupported color type.")),
        ("64-bit float", "float", raw_writer(lambda r: (r.random((13, 19)), dict(photometric="minisblack"))),
         (1, "OZR::TIFFReader: unsupported color type.")),
        ("16-bit signed", "GRAY16", raw_writer(lambda r: (r.integers(-999, 999, (13, 19), dtype=np.int16),
                                                          dict(photometric="minisblack"))),
         (1, "OZR::TIFFReader: unsupported sample format.")),
        ("1-bit", "GRAY8", raw_writer(lambda r: (r.integers(0, 2, (13, 19)).astype(bool),
                                                 dict(photometric="minisblack"))),
         # voxmorph ends with status 1 here, not 0: nothing was converted.
         (1, "Other voxel types not supported")),
    ]
    for opt, t, write, refused in refusals:
        cases.append(TheirsCase("tifffile", opt, t, "2d", write, True, refused=refused))
    return cases


def theirs_magick_cases():
    variants = [
        ("none", ["-compress", "None"], True),
        ("LZW", ["-compress", "LZW", "-define", "tiff:predictor=1"], False),
        ("LZW + predictor", ["-compress", "LZW", "-define", "tiff:predictor=2"], False),
        ("Zip", ["-compress", "Zip", "-define", "tiff:predictor=1"], True),
        ("PackBits", ["-compress", "RLE"], False),
        ("300 ppi", ["-compress", "LZW", "-units", "PixelsPerInch", "-density", "300"], False),
        ("40000 ppcm", ["-compress", "Zip", "-define", "tiff:predictor=1",
                        "-units", "PixelsPerCentimeter", "-density", "40000x25000"], True),
    ]
    cases = []
    for t in TYPES:
        for opt, o, dec in variants:
            if t == "float" and (not dec or opt == "none"):
                # Floats change in ImageMagick, so only files tifffile decodes give
                # the reference; and it cannot write uncompressed floats (it sets
                # a predictor on them, which libtiff refuses).
                continue
            for s in ("2d", "3d"):
                cases.append(TheirsCase("ImageMagick", opt, t, s, magick_writer(*o), dec,
                                        unit_float=(t == "float")))
    return cases


def theirs_vips_cases():
    variants = [
        ("none", ["--compression", "none"], True),
        ("LZW", ["--compression", "lzw", "--predictor", "none"], False),
        ("LZW + horizontal predictor", ["--compression", "lzw", "--predictor", "horizontal"], False),
        ("deflate", ["--compression", "deflate", "--predictor", "none"], True),
        ("PackBits", ["--compression", "packbits"], False),
        ("resolution in inch", ["--compression", "none", "--xres", "11.811", "--yres", "5.9055",
                                "--resunit", "inch"], True),
    ]
    cases = []
    for t in TYPES:
        for opt, o, dec in variants:
            if t == "float" and "horizontal" in opt:
                continue  # libtiff's horizontal predictor does not take 32-bit floats
            for s in ("2d", "3d"):
                cases.append(TheirsCase("vips", opt, t, s, vips_writer(*o), dec))
    cases.append(TheirsCase("vips", "tiled", "GRAY16", "2d", vips_writer("--tile", "--tile-width", "16",
                                                                           "--tile-height", "16"), True,
                            refused=(1, "tiled")))
    return cases


def theirs_group(cases_fn):
    def group(tools):
        for c in cases_fn():
            c.tools = tools
            yield f"{c.id}->voxmorph", lambda c=c: run_theirs(tools, c)
    return group


GROUPS = {
    "ours_tifffile": group_ours_tifffile,
    "ours_imagej": group_ours_imagej,
    "ours_magick": group_ours_magick,
    "ours_vips": group_ours_vips,
    "ours_pil": group_ours_pil,
    "ours_ozr": group_ours_ozr,
    "ours_ics": group_ours_ics,
    "theirs_tifffile": theirs_group(theirs_tifffile_cases),
    "theirs_magick": theirs_group(theirs_magick_cases),
    "theirs_vips": theirs_group(theirs_vips_cases),
}


# --------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--group", choices=sorted(GROUPS))
    ap.add_argument("--markdown", action="store_true", help="print the case tables as Markdown")
    ap.add_argument("--check-doc", metavar="MD", help="check that MD ends with the current case tables")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    for tool in ("voxmorph", "ics-probe", "java", "ij-jar", "ij-classes", "identify", "convert",
                 "vips", "vipsheader"):
        ap.add_argument("--" + tool)
    args = ap.parse_args()
    if args.markdown:
        print_markdown()
        return 0
    if args.check_doc:
        return check_doc(args.check_doc)
    if not args.group:
        ap.error("--group is required")

    work = tempfile.mkdtemp(prefix=f"interop-{args.group}-")
    tools = Tools(args, work)
    failures, passes = [], 0
    try:
        for name, check in GROUPS[args.group](tools):
            try:
                check()
                passes += 1
                print(f"PASS {name}")
            except CaseFailure as e:
                failures.append(name)
                print(f"FAIL {name}\n    " + str(e).replace("\n", "\n    "))
            except (Missing, KeyboardInterrupt):
                raise
            except Exception:
                failures.append(name)
                print(f"FAIL {name} (error in the driver or a tool)\n" + traceback.format_exc())
    except Missing as e:
        print(f"FAIL {args.group}: {e}")
        return 1
    except CaseFailure as e:  # a failure while preparing the whole group
        print(f"FAIL {args.group}: {e}")
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        if args.keep or os.environ.get("INTEROP_KEEP"):
            print(f"work folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print(f"{args.group}: {passes} passed, {len(failures)} failed")
    return 1 if failures else 0


def check_doc(path):
    import contextlib
    import io
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        print_markdown()
    with open(path, encoding="utf-8") as f:
        doc = f.read()
    if doc.endswith(buf.getvalue()):
        print(f"PASS {path} lists the cases the driver runs")
        return 0
    print(f"FAIL {path} is out of date: regenerate its case tables with\n"
          f"    /usr/bin/python3 tests/interop/interop.py --markdown")
    return 1


def print_markdown():
    """The generated part of docs/interop.md."""
    def table(title, header, rows):
        print(f"### {title}\n")
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for r in rows:
            print("| " + " | ".join(r) + " |")
        print()

    readers = [("TIFF: tifffile tags", tifffile_cases), ("TIFF: ImageJ", ours_cases), ("TIFF: ImageMagick", ours_cases),
               ("TIFF: vips", ours_cases), ("TIFF: PIL", pil_cases), ("OZR: slices in all four", ozr_cases),
               ("ICS: libics and header text", ics_cases)]
    rows = {}
    for col, (_, fn) in enumerate(readers):
        for c in fn():
            key = (list(TYPES).index(c.vt.name), c.shape, c.geometry)
            rows.setdefault(key, [""] * len(readers))[col] = "yes"
    table("voxmorph's output in their readers", ["voxel type", "shape x*y*z", "geometry"] + [r[0] for r in readers],
          [[list(TYPES)[k[0]], "x".join(map(str, k[1])), k[2]] + v for k, v in sorted(rows.items())])
    for title, fn in (("tifffile files in voxmorph", theirs_tifffile_cases),
                      ("ImageMagick files in voxmorph", theirs_magick_cases),
                      ("vips files in voxmorph", theirs_vips_cases)):
        by_opt = {}
        for c in fn():
            key = c.options
            by_opt.setdefault(key, {"types": [], "shapes": set(), "refused": c.refused})
            if c.vt.name not in by_opt[key]["types"]:
                by_opt[key]["types"].append(c.vt.name)
            by_opt[key]["shapes"].add(c.shape_name)
        rows = [[opt, ", ".join(v["types"]), ", ".join(sorted(v["shapes"])),
                 f"refused (status {v['refused'][0]}): \"{v['refused'][1]}\"" if v["refused"]
                 else "TIFF -> ICS -> TIFF, voxels and geometry"]
                for opt, v in by_opt.items()]
        table(title, ["options", "voxel types", "shapes", "result checked"], rows)


if __name__ == "__main__":
    sys.exit(main())
