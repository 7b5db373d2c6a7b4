#!/usr/bin/python3
"""Writes a TFLite convolutional network as the host detector's weights file.

The file is what the host's ssd back-end builds its XNNPACK graph from: a text
header of one line per operator, tensors named by their TFLite index, then the
weights as little-endian float32. TFLite's NHWC layout and its filter layouts
([O, kh, kw, I] and [1, kh, kw, C]) are the ones XNNPACK takes, so weights
are written as they are (float16 ones widened). Covers CONV_2D,
DEPTHWISE_CONV_2D, ADD and DEQUANTIZE of constant weights; a graph output must
be a CONCATENATION of RESHAPEs of 4-D tensors (or one such RESHAPE), which in
NHWC order only lays the parts one after another: the header names the parts
and the back-end copies them. Anything else is refused naming the operator.
Shapes other than channel counts are left out: the back-end works them out
for the input size it runs at.

Header lines (integers unless said):
  sdm-network 1
  input TENSOR CHANNELS
  conv2d IN OUT ACT PAD KH KW SH SW DH DW CIN COUT WEIGHTS BIAS
  depthwise IN OUT ACT PAD KH KW SH SW DH DW CHANNELS MULTIPLIER WEIGHTS BIAS
  add A B OUT ACT
  output NAME DEPTH COUNT TENSOR...
  data FLOATS
ACT is none, relu, relu6 or relu1; PAD same or valid; WEIGHTS and BIAS are
offsets in floats into the data (BIAS -1: none). The header ends with the
data line and its newline; the data follows at once.

Usage: tflite_to_weights.py INPUT.tflite OUTPUT
"""

import struct
import sys

import numpy as np

import tflite_to_onnx as tfl
from tflite_to_onnx import ConversionError

ACTIVATIONS = {tfl.ACT_NONE: "none", tfl.ACT_RELU: "relu", tfl.ACT_RELU6: "relu6",
               tfl.ACT_RELU_N1_TO_1: "relu1"}
PADDINGS = {tfl.PADDING_SAME: "same", tfl.PADDING_VALID: "valid"}


def activation(code):
    if code not in ACTIVATIONS:
        raise ConversionError("unsupported fused activation %d" % code)
    return ACTIVATIONS[code]


class Exporter:
    def __init__(self, model):
        self.m = model
        self.lines = []
        self.chunks = []
        self.size = 0     # floats written so far
        self.consts = {}  # tensor index -> float32 array
        self.producer = {}  # tensor index -> operator

    def weights(self, index):
        if index not in self.consts:
            raise ConversionError("weights of tensor %d are not constant" % index)
        array = np.ascontiguousarray(self.consts[index], dtype="<f4").reshape(-1)
        offset = self.size
        self.chunks.append(array.tobytes())
        self.size += array.size
        return offset, self.consts[index].shape

    def conv(self, op, depthwise):
        opt = op["options"]
        inp, w_idx = op["inputs"][0], op["inputs"][1]
        has_bias = len(op["inputs"]) > 2 and op["inputs"][2] >= 0
        padding, stride_w, stride_h = opt.scalar(0, "b"), opt.scalar(1, "i"), opt.scalar(2, "i")
        if depthwise:
            multiplier, act = opt.scalar(3, "i", 1), opt.scalar(4, "b")
            dil_w, dil_h = opt.scalar(5, "i", 1), opt.scalar(6, "i", 1)
        else:
            act, dil_w, dil_h = opt.scalar(3, "b"), opt.scalar(4, "i", 1), opt.scalar(5, "i", 1)
        if padding not in PADDINGS:
            raise ConversionError("unsupported padding %d" % padding)
        w_off, shape = self.weights(w_idx)
        if len(shape) != 4:
            raise ConversionError("filter of tensor %d is not 4-D" % w_idx)
        b_off = self.weights(op["inputs"][2])[0] if has_bias else -1
        common = [inp, op["outputs"][0], activation(act), PADDINGS[padding], shape[1], shape[2],
                  stride_h, stride_w, dil_h, dil_w]
        if depthwise:
            channels = self.m.tensors[inp]["shape"][3]
            if channels * multiplier != shape[3]:
                raise ConversionError("depthwise filter of tensor %d does not fit %d channels"
                                      % (w_idx, channels))
            fields = ["depthwise"] + common + [channels, multiplier, w_off, b_off]
        else:
            fields = ["conv2d"] + common + [shape[3], shape[0], w_off, b_off]
        self.lines.append(" ".join(str(f) for f in fields))

    def add(self, op):
        a, b = op["inputs"][0], op["inputs"][1]
        if a in self.consts or b in self.consts:
            raise ConversionError("ADD of a constant is not supported")
        act = op["options"].scalar(0, "b") if op["options"] is not None else tfl.ACT_NONE
        self.lines.append("add %d %d %d %s" % (a, b, op["outputs"][0], activation(act)))

    def parts(self, index):
        """The 4-D tensors whose NHWC contents, one after another, make graph output `index`."""
        op = self.producer.get(index)
        if op is None:
            raise ConversionError("output tensor %d is not computed by the graph" % index)
        if op["opcode"] == tfl.OP_CONCATENATION:
            # Along the axis after the batch: each image's parts one after another.
            axis = op["options"].scalar(0, "i")
            if axis < 0:
                axis += len(self.m.tensors[index]["shape"])
            if axis != 1:
                raise ConversionError("output tensor %d is concatenated along axis %d, not 1"
                                      % (index, axis))
            out = []
            for i in op["inputs"]:
                out += self.parts(i)
            return out
        if op["opcode"] == tfl.OP_RESHAPE:
            return self.parts(op["inputs"][0])
        if len(self.m.tensors[index]["shape"]) != 4:
            raise ConversionError("output part %d is not a 4-D tensor" % index)
        return [index]

    def export(self):
        m = self.m
        if len(m.inputs) != 1:
            raise ConversionError("the graph has %d inputs, not one" % len(m.inputs))
        inp = m.inputs[0]
        if m.tensors[inp]["type"] != 0 or len(m.tensors[inp]["shape"]) != 4:
            raise ConversionError("the input is not a float32 NHWC image")
        self.lines.append("input %d %d" % (inp, m.tensors[inp]["shape"][3]))
        for i in range(len(m.tensors)):
            if i != inp:
                c = m.constant(i)
                if c is not None:
                    self.consts[i] = c.astype(np.float32)
        for op in m.operators:
            code = op["opcode"]
            for o in op["outputs"]:
                self.producer[o] = op
            if code == tfl.OP_DEQUANTIZE:
                src = op["inputs"][0]
                if src not in self.consts:
                    raise ConversionError("DEQUANTIZE of a non-constant tensor is not supported")
                self.consts[op["outputs"][0]] = self.consts[src]
            elif code == tfl.OP_CONV_2D:
                self.conv(op, depthwise=False)
            elif code == tfl.OP_DEPTHWISE_CONV_2D:
                self.conv(op, depthwise=True)
            elif code == tfl.OP_ADD:
                self.add(op)
            elif code in (tfl.OP_RESHAPE, tfl.OP_CONCATENATION):
                pass  # only on the way to an output: resolved below
            else:
                raise ConversionError("unsupported TFLite operator %s (builtin code %d)"
                                      % (tfl.OP_NAMES.get(code, "?"), code))
        for o in m.outputs:
            t = m.tensors[o]
            parts = self.parts(o)
            name = t["name"] or "t%d" % o
            if any(ch.isspace() for ch in name):
                raise ConversionError("output name %r has white space" % name)
            self.lines.append("output %s %d %d %s" % (name, t["shape"][-1], len(parts),
                                                       " ".join(str(p) for p in parts)))
        header = "sdm-network 1\n" + "\n".join(self.lines) + "\ndata %d\n" % self.size
        return header.encode() + b"".join(self.chunks)


def export_bytes(data):
    """The weights file of a TFLite flatbuffer; ConversionError when it cannot be written."""
    try:
        model = tfl.TfliteModel(data)
    except (struct.error, IndexError, ValueError) as e:
        raise ConversionError("damaged TFLite flatbuffer (%s)" % e)
    return Exporter(model).export()


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: tflite_to_weights.py INPUT.tflite OUTPUT\n")
        return 2
    try:
        with open(argv[1], "rb") as f:
            data = export_bytes(f.read())
        with open(argv[2], "wb") as f:
            f.write(data)
    except (OSError, ConversionError) as e:
        sys.stderr.write("tflite_to_weights: %s: %s\n" % (argv[1], e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
