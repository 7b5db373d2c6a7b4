#!/usr/bin/python3
"""Tests of scripts/tflite_to_onnx.py and scripts/tflite_to_weights.py on a
tiny hand-built TFLite flatbuffer.

The flatbuffer holds the operators the detector uses (float16 weights through
DEQUANTIZE, CONV_2D with asymmetric SAME padding and a fused RELU6,
DEPTHWISE_CONV_2D, ADD, RESHAPE, CONCATENATION). The converted ONNX graph is
run by a small numpy evaluator and compared with a direct NHWC computation of
what TFLite defines; so is the weights file, read by a small evaluator of its
own.
"""

import os
import struct
import sys
import unittest

import numpy as np
from onnx import numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import tflite_to_onnx  # noqa: E402
import tflite_to_weights  # noqa: E402


# --- a minimal flatbuffer writer: children are laid out after their parents,
# so every unsigned offset points forward as the format requires.

class Builder:
    def __init__(self):
        self.buf = bytearray()

    def align(self, n):
        while len(self.buf) % n:
            self.buf.append(0)

    def put(self, fmt, value, at=None):
        data = struct.pack("<" + fmt, value)
        if at is None:
            self.buf += data
        else:
            self.buf[at:at + len(data)] = data

    def patch_offset(self, at, target):
        self.put("I", target - at, at)

    def table(self, fields):
        """fields: list indexed by field id of None or (kind, value)."""
        self.align(4)
        vtable = len(self.buf)
        nfields = len(fields)
        self.buf += bytes(4 + 2 * nfields)
        self.align(4)
        table = len(self.buf)
        self.put("i", table - vtable)
        pending = []
        for index, field in enumerate(fields):
            if field is None:
                continue
            kind, value = field
            if kind in ("b", "B", "h", "i", "I", "q", "Q", "f"):
                size = struct.calcsize(kind)
                self.align(size)
                at = len(self.buf)
                self.put(kind, value)
            else:
                self.align(4)
                at = len(self.buf)
                self.put("I", 0)
                pending.append((at, kind, value))
            self.put("H", at - table, vtable + 4 + 2 * index)
        self.put("H", 4 + 2 * nfields, vtable)
        self.put("H", len(self.buf) - table, vtable + 2)
        for at, kind, value in pending:
            self.patch_offset(at, self.child(kind, value))
        return table

    def child(self, kind, value):
        if kind == "table":
            return self.table(value)
        if kind == "str":
            value = value.encode() + b"\0"
            kind = "bytes"
            data = value
            self.align(4)
            pos = len(self.buf)
            self.put("I", len(data) - 1)
            self.buf += data
            return pos
        if kind == "bytes":
            self.align(8)
            self.buf += bytes(4)  # keeps the data 8-aligned after the length
            pos = len(self.buf)
            self.put("I", len(value))
            self.buf += value
            return pos
        if kind == "tables":
            self.align(4)
            pos = len(self.buf)
            self.put("I", len(value))
            slots = []
            for _ in value:
                slots.append(len(self.buf))
                self.put("I", 0)
            for slot, fields in zip(slots, value):
                self.patch_offset(slot, self.table(fields))
            return pos
        fmt = kind  # a vector of scalars: "vi" -> int32
        self.align(4)
        pos = len(self.buf)
        self.put("I", len(value))
        for v in value:
            self.put(fmt[1:], v)
        return pos


def build_tflite(tensors, operators, opcodes, inputs, outputs, buffers):
    """tensors: (shape, type, buffer, name); operators: (opcode index, ins, outs, options fields)."""
    b = Builder()
    b.put("I", 0)
    b.buf += b"TFL3"
    tensor_tables = [[("vi", list(s)), ("b", t), ("I", buf), ("str", n)] for s, t, buf, n in tensors]
    op_tables = []
    for opcode, ins, outs, options in operators:
        fields = [("I", opcode), ("vi", ins), ("vi", outs), ("B", 1), None]
        if options is not None:
            fields[4] = ("table", options)
        op_tables.append(fields)
    subgraph = [("tables", tensor_tables), ("vi", inputs), ("vi", outputs), ("tables", op_tables),
                ("str", "main")]
    model = [("I", 3),
             ("tables", [[("b", min(c, 127)), None, ("i", 1), ("i", c)] for c in opcodes]),
             ("tables", [subgraph]),
             ("str", "hand-built"),
             ("tables", [[("bytes", data)] if data else [] for data in buffers])]
    root = b.table(model)
    b.put("I", root, 0)
    return bytes(b.buf)


# --- a numpy evaluator of the ONNX operators the converter writes.

def conv_nchw(x, w, b, strides, pads, group):
    n, c, h, wd = x.shape
    o, ci, kh, kw = w.shape
    x = np.pad(x, ((0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])))
    oh = (x.shape[2] - kh) // strides[0] + 1
    ow = (x.shape[3] - kw) // strides[1] + 1
    out = np.zeros((n, o, oh, ow), np.float32)
    per_group = o // group
    for oc in range(o):
        g = oc // per_group
        xs = x[:, g * ci:(g + 1) * ci]
        for i in range(oh):
            for j in range(ow):
                patch = xs[:, :, i * strides[0]:i * strides[0] + kh, j * strides[1]:j * strides[1] + kw]
                out[:, oc, i, j] = (patch * w[oc]).sum(axis=(1, 2, 3))
        if b is not None:
            out[:, oc] += b[oc]
    return out


def run_onnx(model, feeds):
    env = dict(feeds)
    for init in model.graph.initializer:
        env[init.name] = numpy_helper.to_array(init)
    for node in model.graph.node:
        attrs = {a.name: a for a in node.attribute}
        ins = [env[i] for i in node.input]
        op = node.op_type
        if op == "Transpose":
            out = ins[0].transpose(list(attrs["perm"].ints))
        elif op == "Conv":
            strides = list(attrs["strides"].ints)
            if "auto_pad" in attrs:
                # SAME_UPPER: the runtime pads for the input it gets, the odd pixel after.
                assert attrs["auto_pad"].s == b"SAME_UPPER"
                pads = [0, 0, 0, 0]
                for axis in range(2):
                    size, k = ins[0].shape[2 + axis], ins[1].shape[2 + axis]
                    total = max((-(-size // strides[axis]) - 1) * strides[axis] + k - size, 0)
                    pads[axis], pads[axis + 2] = total // 2, total - total // 2
            else:
                pads = list(attrs["pads"].ints)
            out = conv_nchw(ins[0], ins[1], ins[2] if len(ins) > 2 else None, strides, pads,
                            attrs["group"].i)
        elif op == "Clip":
            out = np.clip(ins[0], attrs["min"].f, attrs["max"].f)
        elif op == "Identity":
            out = ins[0]
        elif op == "Add":
            out = ins[0] + ins[1]
        elif op == "Reshape":
            # 0 copies the input's dimension at that place.
            shape = [ins[0].shape[i] if d == 0 else int(d) for i, d in enumerate(ins[1])]
            out = ins[0].reshape(shape)
        elif op == "Concat":
            out = np.concatenate(ins, axis=attrs["axis"].i)
        elif op == "Sigmoid":
            out = 1 / (1 + np.exp(-ins[0]))
        else:
            raise AssertionError("evaluator lacks " + op)
        env[node.output[0]] = out
    return [env[o.name] for o in model.graph.output]


# --- what TFLite computes, directly in NHWC.

def tfl_conv(x, w, b, stride, same, depthwise):
    _, h, wd, c = x.shape
    kh, kw = w.shape[1], w.shape[2]
    if same:
        oh, ow = -(-h // stride), -(-wd // stride)
        ph = max((oh - 1) * stride + kh - h, 0)
        pw = max((ow - 1) * stride + kw - wd, 0)
        x = np.pad(x, ((0, 0), (ph // 2, ph - ph // 2), (pw // 2, pw - pw // 2), (0, 0)))
    else:
        oh, ow = (h - kh) // stride + 1, (wd - kw) // stride + 1
    o = w.shape[3] if depthwise else w.shape[0]
    out = np.zeros((1, oh, ow, o), np.float32)
    for i in range(oh):
        for j in range(ow):
            patch = x[0, i * stride:i * stride + kh, j * stride:j * stride + kw, :]
            if depthwise:
                out[0, i, j] = (patch * w[0]).sum(axis=(0, 1))
            else:
                out[0, i, j] = np.tensordot(w, patch, axes=([1, 2, 3], [0, 1, 2]))
    return out + b


FLOAT32, FLOAT16 = 0, 1


class TinyNetwork:
    """Input [1,6,6,2] -> conv 3x3/2 SAME RELU6 (float16 weights) -> depthwise
    3x3/1 SAME -> add -> reshape [1,9,3]; 1x1 conv of the sum -> reshape
    [1,9,3]; concat on axis 1 -> [1,18,3]."""

    def __init__(self, seed=1):
        rng = np.random.default_rng(seed)
        self.w1 = rng.normal(size=(3, 3, 3, 2)).astype(np.float16)
        self.b1 = rng.normal(size=3).astype(np.float32)
        self.w2 = rng.normal(size=(1, 3, 3, 3)).astype(np.float32)
        self.b2 = rng.normal(size=3).astype(np.float32)
        self.w3 = rng.normal(size=(3, 1, 1, 3)).astype(np.float32)
        self.b3 = rng.normal(size=3).astype(np.float32)

    def flatbuffer(self, extra_opcode=None):
        buffers = [b"", b"", self.w1.tobytes(), b"", self.b1.tobytes(), b"", self.w2.tobytes(),
                   self.b2.tobytes(), b"", b"", b"", self.w3.tobytes(), self.b3.tobytes(), b"", b"",
                   b""]
        tensors = [
            ([1, 6, 6, 2], FLOAT32, 1, "input"),           # 0
            ([3, 3, 3, 2], FLOAT16, 2, "w1_fp16"),         # 1
            ([3, 3, 3, 2], FLOAT32, 3, "w1"),              # 2 (DEQUANTIZE output)
            ([3], FLOAT32, 4, "b1"),                       # 3
            ([1, 3, 3, 3], FLOAT32, 5, "conv1"),           # 4
            ([1, 3, 3, 3], FLOAT32, 6, "w2"),              # 5
            ([3], FLOAT32, 7, "b2"),                       # 6
            ([1, 3, 3, 3], FLOAT32, 8, "dw"),              # 7
            ([1, 3, 3, 3], FLOAT32, 9, "sum"),             # 8
            ([1, 9, 3], FLOAT32, 10, "flat_a"),            # 9
            ([3, 1, 1, 3], FLOAT32, 11, "w3"),             # 10
            ([3], FLOAT32, 12, "b3"),                      # 11
            ([1, 3, 3, 3], FLOAT32, 13, "conv3"),          # 12
            ([1, 9, 3], FLOAT32, 14, "flat_b"),            # 13
            ([1, 18, 3], FLOAT32, 15, "out"),              # 14
        ]
        opcodes = [6, 3, 4, 0, 22, 2]  # DEQUANTIZE, CONV_2D, DEPTHWISE, ADD, RESHAPE, CONCAT
        conv_same_s2_relu6 = [("b", 0), ("i", 2), ("i", 2), ("b", 3)]
        conv_valid_s1 = [("b", 1), ("i", 1), ("i", 1), ("b", 0)]
        dw_same = [("b", 0), ("i", 1), ("i", 1), ("i", 1), ("b", 0)]
        operators = [
            (0, [1], [2], None),
            (1, [0, 2, 3], [4], conv_same_s2_relu6),
            (2, [4, 5, 6], [7], dw_same),
            (3, [4, 7], [8], [("b", 0)]),
            (4, [8], [9], [("vi", [1, 9, 3])]),
            (1, [8, 10, 11], [12], conv_valid_s1),
            (4, [12], [13], [("vi", [1, 9, 3])]),
            (5, [9, 13], [14], [("i", 1), ("b", 0)]),
        ]
        if extra_opcode is not None:
            opcodes.append(extra_opcode)
            operators.append((len(opcodes) - 1, [14], [14], None))
        return build_tflite(tensors, operators, opcodes, [0], [14], buffers)

    def reference(self, x):
        c1 = np.clip(tfl_conv(x, self.w1.astype(np.float32), self.b1, 2, True, False), 0, 6)
        dw = tfl_conv(c1, self.w2, self.b2, 1, True, True)
        s = c1 + dw
        c3 = tfl_conv(s, self.w3, self.b3, 1, False, False)
        return np.concatenate([s.reshape(1, -1, 3), c3.reshape(1, -1, 3)], axis=1)


class TfliteToOnnxTest(unittest.TestCase):
    def test_converted_graph_computes_what_tflite_defines(self):
        net = TinyNetwork()
        model = tflite_to_onnx.convert_bytes(net.flatbuffer())
        self.assertEqual([i.name for i in model.graph.input], ["input"])
        self.assertEqual([o.name for o in model.graph.output], ["out"])
        x = np.random.default_rng(7).normal(size=(1, 6, 6, 2)).astype(np.float32)
        (got,) = run_onnx(model, {"input": x})
        self.assertEqual(got.shape, (1, 18, 3))
        np.testing.assert_allclose(got, net.reference(x), rtol=1e-4, atol=1e-4)

    def test_one_graph_runs_at_any_input_size_and_matches_the_fixed_size_one(self):
        # The default graph declares height and width symbolic, leaves SAME padding to
        # the runtime and folds rows and columns with -1; --fixed-size writes the
        # TFLite file's own sizes. Both agree at that size, and the default one computes
        # what TFLite defines at other sizes too (odd ones pad differently).
        net = TinyNetwork()
        free = tflite_to_onnx.convert_bytes(net.flatbuffer())
        fixed = tflite_to_onnx.convert_bytes(net.flatbuffer(), fixed_size=True)
        dims = [d.dim_param or d.dim_value for d in free.graph.input[0].type.tensor_type.shape.dim]
        self.assertEqual(dims, ["batch", "height", "width", 2])
        dims = [d.dim_value for d in fixed.graph.input[0].type.tensor_type.shape.dim]
        self.assertEqual(dims, [1, 6, 6, 2])
        rng = np.random.default_rng(3)
        x = rng.normal(size=(1, 6, 6, 2)).astype(np.float32)
        np.testing.assert_array_equal(run_onnx(free, {"input": x})[0],
                                      run_onnx(fixed, {"input": x})[0])
        for h, w in [(9, 7), (4, 10)]:
            x = rng.normal(size=(1, h, w, 2)).astype(np.float32)
            (got,) = run_onnx(free, {"input": x})
            cells = -(-h // 2) * -(-w // 2)
            self.assertEqual(got.shape, (1, 2 * cells, 3))
            np.testing.assert_allclose(got, net.reference(x), rtol=1e-4, atol=1e-4)

    def test_same_padding_puts_the_odd_pixel_after(self):
        # TFLite pads SAME convolutions with the extra row/column at the end.
        self.assertEqual(tflite_to_onnx.same_pads(6, 3, 2, 1), (0, 1))
        self.assertEqual(tflite_to_onnx.same_pads(300, 3, 2, 1), (0, 1))
        self.assertEqual(tflite_to_onnx.same_pads(19, 3, 1, 1), (1, 1))
        self.assertEqual(tflite_to_onnx.same_pads(2, 3, 2, 1), (0, 1))

    def test_unknown_operator_is_refused_by_name(self):
        data = TinyNetwork().flatbuffer(extra_opcode=25)  # SOFTMAX
        with self.assertRaisesRegex(tflite_to_onnx.ConversionError, "SOFTMAX.*25"):
            tflite_to_onnx.convert_bytes(data)

    def test_non_tflite_input_is_refused(self):
        for data in (b"", b"\x00" * 16, b"PK\x03\x04not a flatbuffer"):
            with self.assertRaises(tflite_to_onnx.ConversionError):
                tflite_to_onnx.convert_bytes(data)

    def test_command_line_reports_a_bad_file(self):
        import subprocess
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            bad = os.path.join(tmp, "bad.tflite")
            with open(bad, "wb") as f:
                f.write(b"garbage")
            script = os.path.join(os.path.dirname(tflite_to_onnx.__file__), "tflite_to_onnx.py")
            proc = subprocess.run([sys.executable, script, bad, os.path.join(tmp, "out.onnx")],
                                  stderr=subprocess.PIPE, text=True)
            self.assertEqual(proc.returncode, 1)
            self.assertIn("bad.tflite", proc.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "out.onnx")))


def run_weights(data, x):
    """Evaluates a weights file on the NHWC input x with tfl_conv: {output name: array}."""
    end = data.index(b"\ndata ")
    header = data[:data.index(b"\n", end + 1) + 1]
    lines = header.decode().splitlines()
    assert lines[0] == "sdm-network 1", lines[0]
    floats = np.frombuffer(data[len(header):], dtype="<f4")
    assert floats.size == int(lines[-1].split()[1])
    env, outputs = {}, {}
    act = {"none": (-np.inf, np.inf), "relu": (0, np.inf), "relu6": (0, 6), "relu1": (-1, 1)}
    for line in lines[1:-1]:
        f = line.split()
        if f[0] == "input":
            env[int(f[1])] = x
        elif f[0] in ("conv2d", "depthwise"):
            i, o, a, pad = int(f[1]), int(f[2]), f[3], f[4]
            kh, kw, sh = int(f[5]), int(f[6]), int(f[7])
            c1, c2, w_off, b_off = (int(v) for v in f[11:15])
            if f[0] == "conv2d":
                shape = (c2, kh, kw, c1)
                bias_len = c2
            else:
                shape = (1, kh, kw, c1 * c2)
                bias_len = c1 * c2
            w = floats[w_off:w_off + int(np.prod(shape))].reshape(shape)
            b = floats[b_off:b_off + bias_len] if b_off >= 0 else 0
            out = tfl_conv(env[i], w, b, sh, pad == "same", f[0] == "depthwise")
            env[o] = np.clip(out, *act[a])
        elif f[0] == "add":
            env[int(f[3])] = np.clip(env[int(f[1])] + env[int(f[2])], *act[f[4]])
        elif f[0] == "output":
            depth, parts = int(f[2]), [int(t) for t in f[4:]]
            assert len(parts) == int(f[3])
            outputs[f[1]] = np.concatenate([env[t].reshape(1, -1, depth) for t in parts], axis=1)
        else:
            raise AssertionError("evaluator lacks " + f[0])
    return outputs


class TfliteToWeightsTest(unittest.TestCase):
    def test_weights_file_computes_what_tflite_defines(self):
        # float16 weights widened, filters as TFLite lays them out, the output as
        # the two reshaped parts of the concatenation; at the file's own size and at
        # others (the file holds no spatial size).
        net = TinyNetwork()
        data = tflite_to_weights.export_bytes(net.flatbuffer())
        self.assertIn(b"\noutput out 3 2 8 12\n", data)
        rng = np.random.default_rng(5)
        for h, w in [(6, 6), (9, 7)]:
            x = rng.normal(size=(1, h, w, 2)).astype(np.float32)
            got = run_weights(data, x)
            np.testing.assert_allclose(got["out"], net.reference(x), rtol=1e-4, atol=1e-4)

    def test_what_the_back_end_cannot_run_is_refused_by_name(self):
        with self.assertRaisesRegex(tflite_to_onnx.ConversionError, "SOFTMAX.*25"):
            tflite_to_weights.export_bytes(TinyNetwork().flatbuffer(extra_opcode=25))
        with self.assertRaises(tflite_to_onnx.ConversionError):
            tflite_to_weights.export_bytes(b"PK\x03\x04not a flatbuffer")


class FetchScriptTest(unittest.TestCase):
    def test_unreachable_registry_is_a_clear_error(self):
        import subprocess
        import tempfile
        script = os.path.join(os.path.dirname(tflite_to_onnx.__file__), "fetch_ssd_model.py")
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ, XDG_CACHE_HOME=os.path.join(tmp, "cache"),
                       npm_config_registry="http://127.0.0.1:9/",
                       npm_config_cache=os.path.join(tmp, "npm"),
                       npm_config_fetch_retry_mintimeout="10",
                       npm_config_fetch_retry_maxtimeout="20")
            dest = os.path.join(tmp, "dest")
            proc = subprocess.run([sys.executable, script, dest], env=env,
                                  stderr=subprocess.PIPE, text=True, timeout=60)
            self.assertEqual(proc.returncode, 1)
            self.assertIn("npm could not fetch @mediapipe/objectron", proc.stderr)
            self.assertIn("ECONNREFUSED", proc.stderr)
            self.assertFalse(os.path.exists(dest))

    def test_cached_network_needs_no_registry(self):
        import hashlib
        import shutil
        import subprocess
        import tempfile
        sys.path.insert(0, os.path.dirname(tflite_to_onnx.__file__))
        import fetch_ssd_model
        cached = os.path.join(fetch_ssd_model.cache_dir(), fetch_ssd_model.TFLITE_NAME)
        if not os.path.exists(cached):
            self.skipTest("no cached network (the build's ssd_network target makes one)")
        script = os.path.join(os.path.dirname(tflite_to_onnx.__file__), "fetch_ssd_model.py")
        with tempfile.TemporaryDirectory() as tmp:
            cache = os.path.join(tmp, "cache", "social-distance-monitor")
            os.makedirs(cache)
            shutil.copy(cached, cache)
            with open(os.path.join(cache, "ssd_mobilenetv2_oidv4-0000.onnx"), "wb") as f:
                f.write(b"left by an older converter")
            env = dict(os.environ, XDG_CACHE_HOME=os.path.join(tmp, "cache"),
                       npm_config_registry="http://127.0.0.1:9/")
            dest = os.path.join(tmp, "dest")
            for _ in range(2):  # converts once, then takes the cached ONNX file
                proc = subprocess.run([sys.executable, script, dest], env=env,
                                      stderr=subprocess.PIPE, text=True, timeout=120)
                self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(os.path.join(dest, "ssd_mobilenetv2_oidv4.onnx"), "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            with open(os.path.join(dest, "ssd_mobilenetv2_oidv4.onnx.sha256")) as f:
                self.assertEqual(f.read().split()[0], digest)
            onnx_files = [n for n in os.listdir(cache) if n.endswith(".onnx")]
            self.assertEqual(len(onnx_files), 1)
            # The weights file beside it, with its digest, and one cached copy.
            with open(os.path.join(dest, "ssd_mobilenetv2_oidv4.weights"), "rb") as f:
                weights = f.read()
            self.assertTrue(weights.startswith(b"sdm-network 1\n"))
            with open(os.path.join(dest, "ssd_mobilenetv2_oidv4.weights.sha256")) as f:
                self.assertEqual(f.read().split()[0], hashlib.sha256(weights).hexdigest())
            cached_weights = [n for n in os.listdir(cache)
                              if n.startswith("ssd_mobilenetv2_oidv4_weights-")
                              and not n.endswith(".sha256")]
            self.assertEqual(len(cached_weights), 1)

    def test_loader_offsets_are_parsed(self):
        sys.path.insert(0, os.path.dirname(tflite_to_onnx.__file__))
        import fetch_ssd_model
        loader = ('var x; loadPackage({"files": [{"filename": "/labels.txt", "start": 0, "end": 10},'
                  ' {"filename": "/a/b/model.tflite", "start": 10, "end": 99}],'
                  ' "remote_package_size": 99});')
        self.assertEqual(fetch_ssd_model.asset_range(loader, "model.tflite"), (10, 99))
        with self.assertRaises(fetch_ssd_model.FetchError):
            fetch_ssd_model.asset_range(loader, "other.tflite")
        with self.assertRaises(fetch_ssd_model.FetchError):
            fetch_ssd_model.asset_range("no list here", "model.tflite")


if __name__ == "__main__":
    unittest.main()
