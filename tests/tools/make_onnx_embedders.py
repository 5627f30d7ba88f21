#!/usr/bin/python3
"""Small ONNX embedding graphs for the ONNX backend tests, with numpy references.

Usage: make_onnx_embedders.py OUT_DIR IDS_JSON

Every graph computes H = tanh((E[input_ids] + T[token_type_ids]) @ W) * mask
(without a token_type_ids input the type row 0 is added), shapes [B, L, D].
Variants:
  typed/model.onnx        H, with a token_type_ids input
  untyped/model.onnx      H, without token_type_ids
  pooled/model.onnx       the masked mean of H over positions, [B, D]
  external/onnx/model.onnx + model.onnx_data   H with its weights in an external file
  two_rows/model.onnx     H of the first two rows only
  ints/model.onnx         H cast to int64
  no_mask/model.onnx      H without the mask (no attention_mask input)
  large/model.onnx        H plus 0 times the sum of a 32 MiB weight: a graph the
                          runtime needs memory beyond its size to set up
IDS_JSON is a list of id lists; OUT_DIR/expected.json receives, per id list,
the numpy reference of the first-token vector, the mean vector and the pooled
vector, each unnormalised, so the test can normalise as the layout says.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

VOCAB, TYPES, DIM = 32, 2, 8
rng = np.random.default_rng(20261214)
E = rng.normal(0, 0.5, (VOCAB, DIM)).astype(np.float32)
T = rng.normal(0, 0.5, (TYPES, DIM)).astype(np.float32)
W = rng.normal(0, 0.5, (DIM, DIM)).astype(np.float32)


def graph(name, typed=True, masked=True, pooled=False, rows=None, ints=False, large=False):
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["B", "L"])]
    if masked:
        inputs.append(helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["B", "L"]))
    if typed:
        inputs.append(helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["B", "L"]))
    inits = [numpy_helper.from_array(E, "E"), numpy_helper.from_array(T, "T"), numpy_helper.from_array(W, "W")]
    nodes = [helper.make_node("Gather", ["E", "input_ids"], ["tok"], axis=0)]
    if typed:
        nodes.append(helper.make_node("Gather", ["T", "token_type_ids"], ["typ"], axis=0))
    else:
        inits.append(numpy_helper.from_array(np.array(0, dtype=np.int64), "zero"))
        nodes.append(helper.make_node("Gather", ["T", "zero"], ["typ"], axis=0))
    nodes += [helper.make_node("Add", ["tok", "typ"], ["sum"]),
              helper.make_node("MatMul", ["sum", "W"], ["proj"]),
              helper.make_node("Tanh", ["proj"], ["act"])]
    last = "act"
    if masked:
        inits.append(numpy_helper.from_array(np.array([2], dtype=np.int64), "last_axis"))
        nodes += [helper.make_node("Cast", ["attention_mask"], ["maskf"], to=TensorProto.FLOAT),
                  helper.make_node("Unsqueeze", ["maskf", "last_axis"], ["mask3"]),
                  helper.make_node("Mul", ["act", "mask3"], ["hidden"])]
        last = "hidden"
    if pooled:
        inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "pos_axis"))
        nodes += [helper.make_node("ReduceSum", [last, "pos_axis"], ["total"], keepdims=0),
                  helper.make_node("ReduceSum", ["mask3", "pos_axis"], ["count"], keepdims=0),
                  helper.make_node("Div", ["total", "count"], ["pooled"])]
        last = "pooled"
    if rows is not None:
        inits += [numpy_helper.from_array(np.array([0], dtype=np.int64), "s0"),
                  numpy_helper.from_array(np.array([rows], dtype=np.int64), "s1"),
                  numpy_helper.from_array(np.array([0], dtype=np.int64), "ax0")]
        nodes.append(helper.make_node("Slice", [last, "s0", "s1", "ax0"], ["sliced"]))
        last = "sliced"
    if large:
        big = np.full(8 << 20, 0.5, dtype=np.float32)
        inits += [numpy_helper.from_array(big, "big"), numpy_helper.from_array(np.float32(0), "nought")]
        nodes += [helper.make_node("ReduceSum", ["big"], ["big_sum"], keepdims=0),
                  helper.make_node("Mul", ["big_sum", "nought"], ["big_zero"]),
                  helper.make_node("Add", [last, "big_zero"], ["with_big"])]
        last = "with_big"
    if ints:
        nodes.append(helper.make_node("Cast", [last], ["as_ints"], to=TensorProto.INT64))
        last = "as_ints"
    nodes.append(helper.make_node("Identity", [last], ["embedding"]))
    out_type = TensorProto.INT64 if ints else TensorProto.FLOAT
    out_shape = ["B", DIM] if pooled else ["B", "L", DIM]
    # A second output, which the backend must ignore.
    nodes.append(helper.make_node("Identity", ["tok"], ["extra"]))
    outputs = [helper.make_tensor_value_info("embedding", out_type, out_shape),
               helper.make_tensor_value_info("extra", TensorProto.FLOAT, ["B", "L", DIM])]
    g = helper.make_graph(nodes, name, inputs, outputs, inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def save(model, path, external=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if external:
        onnx.save_model(model, path, save_as_external_data=True, all_tensors_to_one_file=True,
                        location="model.onnx_data", size_threshold=128)
    else:
        onnx.save_model(model, path)


def reference(ids):
    ids = np.array(ids, dtype=np.int64)
    h = np.tanh((E[ids] + T[0]) @ W).astype(np.float32)
    mean = np.zeros(DIM, dtype=np.float32)
    for row in h:  # in position order, 32-bit sums
        mean = (mean + row).astype(np.float32)
    mean = (mean / np.float32(len(ids))).astype(np.float32)
    return {"first": h[0].tolist(), "mean": mean.tolist()}


def main():
    out, ids = sys.argv[1], json.loads(sys.argv[2])
    save(graph("typed"), f"{out}/typed/model.onnx")
    save(graph("untyped", typed=False), f"{out}/untyped/model.onnx")
    save(graph("pooled", typed=False, pooled=True), f"{out}/pooled/model.onnx")
    save(graph("external"), f"{out}/external/onnx/model.onnx", external=True)
    save(graph("two_rows", rows=2), f"{out}/two_rows/model.onnx")
    save(graph("ints", ints=True), f"{out}/ints/model.onnx")
    save(graph("no_mask", masked=False), f"{out}/no_mask/model.onnx")
    save(graph("large", large=True), f"{out}/large/model.onnx")
    with open(f"{out}/expected.json", "w") as f:
        json.dump([reference(i) for i in ids], f)


if __name__ == "__main__":
    main()
