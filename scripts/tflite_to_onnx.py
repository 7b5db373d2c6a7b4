#!/usr/bin/python3
"""Converts a TFLite convolutional network to ONNX for OpenCV dnn.

Reads the TFLite flatbuffer directly (no TensorFlow on the machine) and writes
an ONNX graph with the same inputs and outputs. Covers the operators of
SSD-style detectors: CONV_2D, DEPTHWISE_CONV_2D, ADD, MUL, RELU, RELU6,
LOGISTIC, RESHAPE, CONCATENATION, AVERAGE_POOL_2D, MAX_POOL_2D and DEQUANTIZE
of constant (float16) weights. Anything else is refused with an error naming
the operator.

Tensors keep TFLite's NHWC layout at the graph's edges; inside, 4-D
activations are held as NCHW (what ONNX convolutions take) and transposed back
to NHWC only where a layout-sensitive operator (RESHAPE, CONCATENATION,
graph outputs) needs TFLite's element order.

By default the graph does not depend on the input's height and width, so that
one file runs at any input size: the input and outputs declare those sizes as
symbolic dimensions, SAME padding is left to the runtime (auto_pad SAME_UPPER,
TFLite's extra row/column at the end) and a reshape that folds a feature map's
rows and columns into one axis says -1 for that axis. --fixed-size writes the
graph for the TFLite file's own input size instead (explicit pads, the
reshapes' literal shapes).

Usage: tflite_to_onnx.py [--fixed-size] INPUT.tflite OUTPUT.onnx
"""

import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# Builtin operator codes of the TFLite schema.
OP_ADD = 0
OP_AVERAGE_POOL_2D = 1
OP_CONCATENATION = 2
OP_CONV_2D = 3
OP_DEPTHWISE_CONV_2D = 4
OP_DEQUANTIZE = 6
OP_LOGISTIC = 14
OP_MAX_POOL_2D = 17
OP_MUL = 18
OP_RELU = 19
OP_RELU6 = 21
OP_RESHAPE = 22

OP_NAMES = {
    OP_ADD: "ADD", OP_AVERAGE_POOL_2D: "AVERAGE_POOL_2D", OP_CONCATENATION: "CONCATENATION",
    OP_CONV_2D: "CONV_2D", OP_DEPTHWISE_CONV_2D: "DEPTHWISE_CONV_2D", OP_DEQUANTIZE: "DEQUANTIZE",
    OP_LOGISTIC: "LOGISTIC", OP_MAX_POOL_2D: "MAX_POOL_2D", OP_MUL: "MUL", OP_RELU: "RELU",
    OP_RELU6: "RELU6", OP_RESHAPE: "RESHAPE", 9: "FULLY_CONNECTED", 23: "RESIZE_BILINEAR",
    25: "SOFTMAX", 28: "TANH", 32: "CUSTOM", 34: "PAD", 39: "TRANSPOSE", 40: "MEAN",
}

# Tensor element types of the TFLite schema.
TFLITE_DTYPES = {0: np.float32, 1: np.float16, 2: np.int32, 3: np.uint8, 4: np.int64, 9: np.int8}

# Fused activation functions.
ACT_NONE, ACT_RELU, ACT_RELU_N1_TO_1, ACT_RELU6 = 0, 1, 2, 3

PADDING_SAME, PADDING_VALID = 0, 1

# Opset 10: Clip still takes its bounds as attributes, which OpenCV 4.6 maps to ReLU6.
OPSET = 10


class ConversionError(Exception):
    pass


class Table:
    """One flatbuffer table: fields by index, read on demand."""

    def __init__(self, buf, pos):
        self.buf = buf
        self.pos = pos
        vtable = pos - struct.unpack_from("<i", buf, pos)[0]
        vt_size = struct.unpack_from("<H", buf, vtable)[0]
        self.vtable = vtable
        self.nfields = (vt_size - 4) // 2

    def _field(self, index):
        if index >= self.nfields:
            return 0
        return struct.unpack_from("<H", self.buf, self.vtable + 4 + 2 * index)[0]

    def scalar(self, index, fmt, default=0):
        off = self._field(index)
        if off == 0:
            return default
        return struct.unpack_from("<" + fmt, self.buf, self.pos + off)[0]

    def _indirect(self, index):
        off = self._field(index)
        if off == 0:
            return None
        at = self.pos + off
        return at + struct.unpack_from("<I", self.buf, at)[0]

    def table(self, index):
        at = self._indirect(index)
        return None if at is None else Table(self.buf, at)

    def string(self, index):
        at = self._indirect(index)
        if at is None:
            return ""
        n = struct.unpack_from("<I", self.buf, at)[0]
        return bytes(self.buf[at + 4:at + 4 + n]).decode("utf-8", "replace")

    def vector(self, index, fmt):
        at = self._indirect(index)
        if at is None:
            return []
        n = struct.unpack_from("<I", self.buf, at)[0]
        return list(struct.unpack_from("<%d%s" % (n, fmt), self.buf, at + 4))

    def bytes(self, index):
        at = self._indirect(index)
        if at is None:
            return b""
        n = struct.unpack_from("<I", self.buf, at)[0]
        return bytes(self.buf[at + 4:at + 4 + n])

    def tables(self, index):
        at = self._indirect(index)
        if at is None:
            return []
        n = struct.unpack_from("<I", self.buf, at)[0]
        out = []
        for i in range(n):
            elem = at + 4 + 4 * i
            out.append(Table(self.buf, elem + struct.unpack_from("<I", self.buf, elem)[0]))
        return out


class TfliteModel:
    """The parts of a TFLite model that the conversion needs (first subgraph)."""

    def __init__(self, data):
        if len(data) < 8 or data[4:8] != b"TFL3":
            raise ConversionError("not a TFLite flatbuffer (no TFL3 identifier)")
        self.data = data
        root = Table(data, struct.unpack_from("<I", data, 0)[0])
        self.opcodes = []
        for oc in root.tables(1):
            code = max(oc.scalar(0, "b", 0), oc.scalar(3, "i", 0))
            self.opcodes.append(code)
        self.buffers = root.tables(4)
        subgraphs = root.tables(2)
        if not subgraphs:
            raise ConversionError("the model has no subgraph")
        sg = subgraphs[0]
        self.tensors = []
        for t in sg.tables(0):
            self.tensors.append({
                "shape": t.vector(0, "i"),
                "type": t.scalar(1, "b", 0),
                "buffer": t.scalar(2, "I", 0),
                "name": t.string(3),
            })
        self.inputs = sg.vector(1, "i")
        self.outputs = sg.vector(2, "i")
        self.operators = []
        for op in sg.tables(3):
            self.operators.append({
                "opcode": self.opcodes[op.scalar(0, "I", 0)],
                "inputs": op.vector(1, "i"),
                "outputs": op.vector(2, "i"),
                "options": op.table(4),
            })

    def constant(self, index):
        """The tensor's constant data as a numpy array, or None for activations."""
        t = self.tensors[index]
        if t["buffer"] == 0 or t["buffer"] >= len(self.buffers):
            return None
        buf = self.buffers[t["buffer"]]
        raw = buf.bytes(0)
        if not raw:
            offset = buf.scalar(1, "Q", 0)
            size = buf.scalar(2, "Q", 0)
            if offset <= 1 or size == 0:
                return None
            raw = bytes(self.data[offset:offset + size])
        dtype = TFLITE_DTYPES.get(t["type"])
        if dtype is None:
            raise ConversionError("tensor %s has unsupported type %d" % (t["name"], t["type"]))
        return np.frombuffer(raw, dtype=dtype).reshape(t["shape"]).copy()


def same_pads(in_size, kernel, stride, dilation):
    """TFLite SAME padding as (before, after) for one spatial axis."""
    effective = (kernel - 1) * dilation + 1
    out = (in_size + stride - 1) // stride
    total = max((out - 1) * stride + effective - in_size, 0)
    return total // 2, total - total // 2


class Converter:
    def __init__(self, model, fixed_size=False):
        self.m = model
        self.fixed_size = fixed_size
        self.nodes = []
        self.initializers = []
        self.consts = {}   # tensor index -> numpy array (constants and folded DEQUANTIZE)
        self.names = {}    # tensor index -> (onnx name, layout) with layout "nchw" or "plain"
        self.counter = 0

    def fresh(self, base):
        self.counter += 1
        return "%s__%d" % (base, self.counter)

    def tname(self, index):
        return self.m.tensors[index]["name"] or "t%d" % index

    def const_name(self, array, base):
        name = self.fresh(base)
        self.initializers.append(numpy_helper.from_array(array, name))
        return name

    def value(self, index, layout):
        """ONNX name of tensor `index` in the wanted layout ("nchw" or "plain")."""
        if index in self.consts:
            arr = self.consts[index].astype(np.float32) if self.consts[index].dtype == np.float16 \
                else self.consts[index]
            if layout == "nchw" and arr.ndim == 4:
                arr = arr.transpose(0, 3, 1, 2)
            return self.const_name(np.ascontiguousarray(arr), self.tname(index))
        name, have = self.names[index]
        if have == layout or len(self.m.tensors[index]["shape"]) != 4:
            return name
        perm = [0, 3, 1, 2] if layout == "nchw" else [0, 2, 3, 1]
        out = self.fresh(self.tname(index) + "_" + layout)
        self.nodes.append(helper.make_node("Transpose", [name], [out], perm=perm))
        return out

    def activation(self, name, act, out_name):
        if act == ACT_NONE:
            self.nodes.append(helper.make_node("Identity", [name], [out_name]))
        elif act == ACT_RELU:
            self.nodes.append(helper.make_node("Relu", [name], [out_name]))
        elif act == ACT_RELU6:
            self.nodes.append(helper.make_node("Clip", [name], [out_name], min=0.0, max=6.0))
        elif act == ACT_RELU_N1_TO_1:
            self.nodes.append(helper.make_node("Clip", [name], [out_name], min=-1.0, max=1.0))
        else:
            raise ConversionError("unsupported fused activation %d" % act)

    def weight(self, index):
        if index not in self.consts:
            raise ConversionError("weights of tensor %s are not constant" % self.tname(index))
        return self.consts[index].astype(np.float32)

    def pad_attrs(self, padding, in_shape, kernel, strides, dilations):
        """The padding attributes of a convolution or pooling node."""
        if padding != PADDING_SAME:
            return dict(pads=[0, 0, 0, 0])
        if not self.fixed_size:
            return dict(auto_pad="SAME_UPPER")
        pt, pb = same_pads(in_shape[1], kernel[0], strides[0], dilations[0])
        pl, pr = same_pads(in_shape[2], kernel[1], strides[1], dilations[1])
        return dict(pads=[pt, pl, pb, pr])

    def conv(self, op, depthwise):
        opt = op["options"]
        inp, w_idx = op["inputs"][0], op["inputs"][1]
        b_idx = op["inputs"][2] if len(op["inputs"]) > 2 and op["inputs"][2] >= 0 else None
        if depthwise:
            padding, stride_w, stride_h = opt.scalar(0, "b"), opt.scalar(1, "i"), opt.scalar(2, "i")
            multiplier, act = opt.scalar(3, "i", 1), opt.scalar(4, "b")
            dil_w, dil_h = opt.scalar(5, "i", 1), opt.scalar(6, "i", 1)
        else:
            padding, stride_w, stride_h = opt.scalar(0, "b"), opt.scalar(1, "i"), opt.scalar(2, "i")
            act, dil_w, dil_h = opt.scalar(3, "b"), opt.scalar(4, "i", 1), opt.scalar(5, "i", 1)
        w = self.weight(w_idx)
        in_shape = self.m.tensors[inp]["shape"]
        if depthwise:
            # [1, kh, kw, C*multiplier] -> [C*multiplier, 1, kh, kw]
            if multiplier != 1 and in_shape[3] * multiplier != w.shape[3]:
                raise ConversionError("unsupported depth multiplier %d" % multiplier)
            w_onnx = w.transpose(3, 0, 1, 2)
            group = in_shape[3]
        else:
            # [O, kh, kw, I] -> [O, I, kh, kw]
            w_onnx = w.transpose(0, 3, 1, 2)
            group = 1
        kh, kw = w_onnx.shape[2], w_onnx.shape[3]
        pad_attrs = self.pad_attrs(padding, in_shape, (kh, kw), (stride_h, stride_w), (dil_h, dil_w))
        ins = [self.value(inp, "nchw"), self.const_name(np.ascontiguousarray(w_onnx), self.tname(w_idx))]
        if b_idx is not None:
            ins.append(self.const_name(self.weight(b_idx), self.tname(b_idx)))
        out_idx = op["outputs"][0]
        conv_out = self.fresh(self.tname(out_idx) + "_conv")
        self.nodes.append(helper.make_node("Conv", ins, [conv_out], kernel_shape=[kh, kw],
                                           strides=[stride_h, stride_w], dilations=[dil_h, dil_w],
                                           group=group, **pad_attrs))
        out = self.fresh(self.tname(out_idx))
        self.activation(conv_out, act, out)
        self.names[out_idx] = (out, "nchw")

    def pool(self, op, kind):
        opt = op["options"]
        padding, stride_w, stride_h = opt.scalar(0, "b"), opt.scalar(1, "i"), opt.scalar(2, "i")
        fw, fh, act = opt.scalar(3, "i"), opt.scalar(4, "i"), opt.scalar(5, "b")
        inp = op["inputs"][0]
        in_shape = self.m.tensors[inp]["shape"]
        out_idx = op["outputs"][0]
        pooled = self.fresh(self.tname(out_idx) + "_pool")
        attrs = dict(kernel_shape=[fh, fw], strides=[stride_h, stride_w])
        attrs.update(self.pad_attrs(padding, in_shape, (fh, fw), (stride_h, stride_w), (1, 1)))
        if kind == "AveragePool":
            attrs["count_include_pad"] = 0
        self.nodes.append(helper.make_node(kind, [self.value(inp, "nchw")], [pooled], **attrs))
        out = self.fresh(self.tname(out_idx))
        self.activation(pooled, act, out)
        self.names[out_idx] = (out, "nchw")

    def binary(self, op, kind):
        a, b = op["inputs"][0], op["inputs"][1]
        act = op["options"].scalar(0, "b") if op["options"] is not None else ACT_NONE
        # Keep activations in the layout of the first non-constant operand.
        layout = "plain"
        for i in (a, b):
            if i in self.names:
                layout = self.names[i][1]
                break
        ins = []
        for i in (a, b):
            if i in self.consts and layout == "nchw":
                c = self.consts[i].astype(np.float32)
                if c.ndim == 1:  # per-channel vector broadcast on the last NHWC axis
                    c = c.reshape(1, -1, 1, 1)
                elif c.ndim == 4:
                    c = c.transpose(0, 3, 1, 2)
                ins.append(self.const_name(np.ascontiguousarray(c), self.tname(i)))
            else:
                ins.append(self.value(i, layout))
        out_idx = op["outputs"][0]
        raw = self.fresh(self.tname(out_idx) + "_" + kind.lower())
        self.nodes.append(helper.make_node(kind, ins, [raw]))
        out = self.fresh(self.tname(out_idx))
        self.activation(raw, act, out)
        self.names[out_idx] = (out, layout)

    def unary(self, op, kind):
        inp = op["inputs"][0]
        layout = self.names[inp][1] if inp in self.names else "plain"
        out_idx = op["outputs"][0]
        out = self.fresh(self.tname(out_idx))
        if kind == "Relu6":
            self.activation(self.value(inp, layout), ACT_RELU6, out)
        else:
            self.nodes.append(helper.make_node(kind, [self.value(inp, layout)], [out]))
        self.names[out_idx] = (out, layout)

    def reshape(self, op):
        inp, out_idx = op["inputs"][0], op["outputs"][0]
        shape = self.m.tensors[out_idx]["shape"]
        if not shape:
            if op["options"] is not None:
                shape = op["options"].vector(0, "i")
            if not shape and len(op["inputs"]) > 1 and op["inputs"][1] in self.consts:
                shape = [int(v) for v in self.consts[op["inputs"][1]].reshape(-1)]
        shape = list(shape)
        if not self.fixed_size and len(self.m.tensors[inp]["shape"]) == 4 and len(shape) >= 2:
            # Folding a feature map's rows and columns: their count follows the input
            # size; the batch axis is copied (0) so that a batch of images stays apart.
            shape[0] = 0
            shape[1] = -1
        shape_name = self.const_name(np.array(shape, dtype=np.int64), self.tname(out_idx) + "_shape")
        out = self.fresh(self.tname(out_idx))
        self.nodes.append(helper.make_node("Reshape", [self.value(inp, "plain"), shape_name], [out]))
        self.names[out_idx] = (out, "plain")

    def concat(self, op):
        axis = op["options"].scalar(0, "i")
        act = op["options"].scalar(1, "b")
        out_idx = op["outputs"][0]
        rank = len(self.m.tensors[out_idx]["shape"])
        if axis < 0:
            axis += rank
        ins = [self.value(i, "plain") for i in op["inputs"]]
        raw = self.fresh(self.tname(out_idx) + "_concat")
        self.nodes.append(helper.make_node("Concat", ins, [raw], axis=axis))
        out = self.fresh(self.tname(out_idx))
        self.activation(raw, act, out)
        self.names[out_idx] = (out, "plain")

    def edge_shape(self, shape, is_input):
        """A graph input's or output's declared shape: symbolic where it follows the input size."""
        shape = list(shape)
        if self.fixed_size:
            return shape
        if is_input and len(shape) == 4:
            return ["batch", "height", "width", shape[3]]
        if not is_input and len(shape) >= 2:
            shape[0] = "batch"
            shape[1] = "cells"
        return shape

    def convert(self):
        m = self.m
        graph_inputs = []
        for i in m.inputs:
            t = m.tensors[i]
            if t["type"] != 0:
                raise ConversionError("input %s is not float32" % t["name"])
            graph_inputs.append(helper.make_tensor_value_info(self.tname(i), TensorProto.FLOAT,
                                                              self.edge_shape(t["shape"], True)))
            self.names[i] = (self.tname(i), "plain")
        for i in range(len(m.tensors)):
            if i not in self.names:
                c = m.constant(i)
                if c is not None:
                    self.consts[i] = c
        for op in m.operators:
            code = op["opcode"]
            if code == OP_DEQUANTIZE:
                src = op["inputs"][0]
                if src not in self.consts:
                    raise ConversionError("DEQUANTIZE of a non-constant tensor is not supported")
                self.consts[op["outputs"][0]] = self.consts[src].astype(np.float32)
            elif code == OP_CONV_2D:
                self.conv(op, depthwise=False)
            elif code == OP_DEPTHWISE_CONV_2D:
                self.conv(op, depthwise=True)
            elif code == OP_ADD:
                self.binary(op, "Add")
            elif code == OP_MUL:
                self.binary(op, "Mul")
            elif code == OP_RELU:
                self.unary(op, "Relu")
            elif code == OP_RELU6:
                self.unary(op, "Relu6")
            elif code == OP_LOGISTIC:
                self.unary(op, "Sigmoid")
            elif code == OP_RESHAPE:
                self.reshape(op)
            elif code == OP_CONCATENATION:
                self.concat(op)
            elif code == OP_AVERAGE_POOL_2D:
                self.pool(op, "AveragePool")
            elif code == OP_MAX_POOL_2D:
                self.pool(op, "MaxPool")
            else:
                raise ConversionError("unsupported TFLite operator %s (builtin code %d)"
                                      % (OP_NAMES.get(code, "?"), code))
        graph_outputs = []
        for i in m.outputs:
            t = m.tensors[i]
            name = self.tname(i)
            self.nodes.append(helper.make_node("Identity", [self.value(i, "plain")], [name]))
            graph_outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT,
                                                               self.edge_shape(t["shape"], False)))
        graph = helper.make_graph(self.nodes, "converted_tflite", graph_inputs, graph_outputs,
                                  self.initializers)
        model = helper.make_model(graph, producer_name="tflite_to_onnx",
                                  opset_imports=[helper.make_opsetid("", OPSET)])
        model.ir_version = 7
        onnx.checker.check_model(model)
        return model


def convert_bytes(data, fixed_size=False):
    """The ONNX model of a TFLite flatbuffer; ConversionError when it cannot be converted.

    fixed_size: the graph for the TFLite file's own input size only (explicit pads and
    shapes) instead of one that runs at any input size."""
    try:
        model = TfliteModel(data)
    except (struct.error, IndexError, ValueError) as e:
        raise ConversionError("damaged TFLite flatbuffer (%s)" % e)
    return Converter(model, fixed_size).convert()


def main(argv):
    fixed_size = len(argv) > 1 and argv[1] == "--fixed-size"
    if fixed_size:
        argv = argv[:1] + argv[2:]
    if len(argv) != 3:
        sys.stderr.write("usage: tflite_to_onnx.py [--fixed-size] INPUT.tflite OUTPUT.onnx\n")
        return 2
    try:
        with open(argv[1], "rb") as f:
            data = f.read()
        model = convert_bytes(data, fixed_size)
    except (OSError, ConversionError) as e:
        sys.stderr.write("tflite_to_onnx: %s: %s\n" % (argv[1], e))
        return 1
    onnx.save(model, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
