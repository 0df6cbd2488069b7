"""Example and benchmark inputs of models whose sizes are left open: the message that asks for them shows
input dimensions of the model's own ranks, with the sizes the model implies and its guesses named, and
following it works (on ONNX Runtime and OpenVINO); inputs made while a child is forked."""
import ast
import re

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper, save

import ostrel
from ostrel.common import exceptions as exc


def identity_model(path, inputs):
    """An ONNX model that returns each of its inputs: {name: (element type, shape)}."""
    nodes = [helper.make_node("Identity", [name], [f"{name}_out"]) for name in inputs]
    graph = helper.make_graph(nodes, "identity",
                              [helper.make_tensor_value_info(n, t, s) for n, (t, s) in inputs.items()],
                              [helper.make_tensor_value_info(f"{n}_out", t, s) for n, (t, s) in inputs.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    save(model, str(path))
    return str(path)


@pytest.fixture(scope="module")
def open_sizes(tmp_path_factory):
    """A token sequence, an image, a channels-last image and a sequence of feature vectors, each with the
    batch axis and open sizes of its own."""
    return identity_model(tmp_path_factory.mktemp("models") / "open_sizes.onnx", {
        "input_ids": (TensorProto.INT64, ["batch", "seq"]),
        "pixels": (TensorProto.FLOAT, ["batch", 3, "height", "width"]),
        "nhwc": (TensorProto.FLOAT, ["batch", "h", "w", 3]),
        "features": (TensorProto.FLOAT, ["batch", "frames", 80]),
    })


EXAMPLE = "[(128,), (3, 224, 224), (224, 224, 3), (128, 80)]"


@pytest.mark.parametrize("ask", ["example_inputs", "benchmark", "inferencer's benchmark"])
def test_the_message_for_open_sizes_shows_dimensions_of_the_models_own_ranks(open_sizes, ask):
    model = ostrel.load(open_sizes, framework_type="onnx")
    ask_for = {"example_inputs": lambda: model.example_inputs,
               "benchmark": lambda: model.benchmark(1, repetitions=1, warmup_calls=1),
               "inferencer's benchmark": lambda: model._LoadedModel__inferencer.benchmark(repetitions=1)}[ask]
    with pytest.raises(exc.InputDimensionsNotSpecifiedError) as info:
        ask_for()
    assert str(info.value) == (
        "Input 'input_ids' has the shape ('seq',) (without the batch axis), whose dimension 'seq' has no fixed "
        "size, so no inputs can be generated for it. Please specify the input shapes without the batch axis: "
        f"ostrel.load(..., input_dims={EXAMPLE}) or the loaded model's benchmark(..., input_dims={EXAMPLE}) (an "
        f"inferencer's own benchmark takes input_dimensions={EXAMPLE}). Sizes the model does not tell are guesses "
        "there: 'seq' = 128, 'height' = 224, 'width' = 224, 'h' = 224, 'w' = 224 and 'frames' = 128 (give your "
        "data's own).")


def test_the_dimensions_the_message_shows_give_inputs(open_sizes):
    model = ostrel.load(open_sizes, framework_type="onnx", input_dims=ast.literal_eval(EXAMPLE))
    x = model.example_inputs
    assert [(a.shape, a.dtype) for a in x] == [((1, 128), np.int64), ((1, 3, 224, 224), np.float32),
                                               ((1, 224, 224, 3), np.float32), ((1, 128, 80), np.float32)]
    # random values in [0, 1) as float64, converted: float32 may round the largest up to 1
    assert (x[0] == 0).all() and all(((a >= 0) & (a <= 1)).all() and a.std() > 0 for a in x[1:])
    again = ostrel.load(open_sizes, framework_type="onnx")
    assert again.benchmark(2, input_dims=ast.literal_eval(EXAMPLE), repetitions=1, warmup_calls=1).batch_size == 2


def hint_of(error):
    """The input dimensions the message of `error` shows for ostrel.load."""
    return ast.literal_eval(re.search(r"ostrel\.load\(\.\.\., input_dims=(.*?)\) or ", str(error)).group(1))


def stacked_lstm(path, batch, layers, hidden):
    """A stacked LSTM as exporters write one: `x [batch, seq]` (one feature per step), the recurrent state
    `h0 [layers, ?, hidden]` whose batch axis has no name, and `lens [batch]` (each sequence's length);
    each layer runs the ONNX LSTM operator on its slice of `h0`. Returns the last layer's final state."""
    rng = np.random.default_rng(0)
    tensor = helper.make_tensor_value_info
    weights = [numpy_helper.from_array(np.array(v, np.int64), n) for n, v in (("axis", [2]), ("seq_axis", [1]))]
    nodes = [helper.make_node("Transpose", ["x"], ["steps"], perm=[1, 0]),
             helper.make_node("Unsqueeze", ["steps", "axis"], ["layer_in0"])]
    size = 1
    for layer in range(layers):
        weights += [numpy_helper.from_array(rng.standard_normal((1, 4 * hidden, n)).astype(np.float32) * 0.1, name)
                    for name, n in ((f"W{layer}", size), (f"R{layer}", hidden))]
        weights += [numpy_helper.from_array(np.array([v], np.int64), f"{name}{layer}")
                    for name, v in (("from", layer), ("to", layer + 1))]
        nodes += [helper.make_node("Slice", ["h0", f"from{layer}", f"to{layer}"], [f"h0_{layer}"]),
                  helper.make_node("LSTM", [f"layer_in{layer}", f"W{layer}", f"R{layer}", "", "lens", f"h0_{layer}"],
                                   [f"y{layer}", f"state{layer}"], hidden_size=hidden),
                  helper.make_node("Squeeze", [f"y{layer}", "seq_axis"], [f"layer_in{layer + 1}"])]
        size = hidden
    nodes.append(helper.make_node("Identity", [f"state{layers - 1}"], ["h"]))
    graph = helper.make_graph(nodes, "stacked_lstm",
                              [tensor("x", TensorProto.FLOAT, [batch, None]),
                               tensor("h0", TensorProto.FLOAT, [layers, None, hidden]),
                               tensor("lens", TensorProto.INT32, [batch])],
                              [tensor("h", TensorProto.FLOAT, [1, batch, hidden])], weights)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    save(model, str(path))
    return str(path)


def as_framework(onnx_path, framework):
    """The model for `framework`: the ONNX file, or an OpenVINO IR converted from it."""
    if framework == "onnx":
        return onnx_path
    import openvino as ov

    xml = onnx_path.replace(".onnx", ".xml")
    ov.save_model(ov.convert_model(onnx_path), xml)
    return xml


@pytest.mark.parametrize("framework, batch, layers, hidden", [
    ("onnx", None, 2, 128),
    ("onnx", 4, 2, 16),  # a static batch: the state takes that batch
    ("openvino", None, 3, 32),
])
def test_a_recurrent_states_open_axis_takes_the_batch_in_the_hint(tmp_path, framework, batch, layers, hidden):
    path = as_framework(stacked_lstm(tmp_path / "lstm.onnx", batch, layers, hidden), framework)
    model = ostrel.load(path, framework_type=framework, inference_hardware="cpu")
    with pytest.raises(exc.InputDimensionsNotSpecifiedError) as info:
        model.example_inputs
    rows = batch or 1
    hint = hint_of(info.value)
    assert hint == [(128,), (layers, rows, hidden), ()]
    # Only the sequence's length is a guess: the model tells nothing of it.
    assert str(info.value).endswith(" Sizes the model does not tell are guesses there: index 0 of 'x' = 128 (give "
                                    "your data's own).")
    given = ostrel.load(path, framework_type=framework, inference_hardware="cpu", input_dims=hint)
    x = given.example_inputs
    assert [a.shape for a in x] == [(rows, 128), (layers, rows, hidden), (rows,)]
    (h,) = given.predict(x)
    assert h.shape == (1, rows, hidden)
    assert model.benchmark(rows, input_dims=hint, repetitions=2, warmup_calls=1).batch_size == rows
    # The image size the hint once gave that axis is refused by the framework: the state must match the batch.
    with pytest.raises(Exception, match="initial_h|batch_size"):  # ONNX Runtime|OpenVINO
        given.predict([x[0], np.zeros((layers, 224, hidden), np.float32), x[2]])


def broadcast_product(path, a, b):
    """`a * b`, inputs of the shapes `a` and `b`: the runtime checks that the sizes of each axis match or one
    of them is 1."""
    graph = helper.make_graph([helper.make_node("Mul", ["a", "b"], ["y"])], "product",
                              [helper.make_tensor_value_info("a", TensorProto.FLOAT, a),
                               helper.make_tensor_value_info("b", TensorProto.FLOAT, b)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    save(model, str(path))
    return str(path)


@pytest.mark.parametrize("a, b, given, hint, guesses", [
    # An image and its mask: one name for the sides of both.
    (["batch", 3, "side", "side"], ["batch", "side", "side"], None, [(3, 224, 224), (224, 224)],
     " Sizes the model does not tell are guesses there: 'side' = 224 (give your data's own)."),
    # The size given for 'side' on one input holds on the other.
    (["batch", 3, "side", "side"], ["batch", "side", "side"], [(3, 64, 64)], [(3, 64, 64), (64, 64)], ""),
    # A mask that takes no batch: its open axis carries the name of another input's, so it is no batch.
    (["batch", "seq"], [1, "seq"], None, [(128,), (1, 128)], " Sizes the model does not tell are guesses there: "
                                                            "'seq' = 128 (give your data's own)."),
])
def test_a_size_named_like_another_inputs_takes_its_size(tmp_path, a, b, given, hint, guesses):
    path = broadcast_product(tmp_path / "product.onnx", a, b)
    model = ostrel.load(path, framework_type="onnx", inference_hardware="cpu", input_dims=given)
    with pytest.raises(exc.InputDimensionsNotSpecifiedError) as info:
        model.example_inputs
    assert hint_of(info.value) == hint
    assert str(info.value).endswith(f"input_dimensions={hint}).{guesses}")
    x, y = ostrel.load(path, framework_type="onnx", input_dims=hint).example_inputs
    np.testing.assert_allclose(model.predict([x, y])[0], x * y, rtol=1e-6)


def test_a_child_forked_while_a_thread_makes_example_inputs_makes_its_own(tmp_path, run_python):
    """numpy's global generator keeps a lock while it fills an array, without the GIL: a child forked then
    would inherit it held and wait for good. 20 forks beside a thread that makes example inputs without a
    pause; each child has 60 s to make its own, and the first that fails ends the test."""
    path = identity_model(tmp_path / "seq.onnx", {"input_ids": (TensorProto.INT64, ["batch", "seq"]),
                                                   "scores": (TensorProto.FLOAT, ["batch", "seq"])})
    code = f"""
import os, signal, threading, time
import ostrel
model = ostrel.load({path!r}, framework_type="onnx", input_dims=[(4096,), (4096,)])
# The model's tensor records are made before the thread starts: the first record of its kind builds its
# validator under a lock of pydantic's own.
model.example_inputs
stop = threading.Event()
def make():
    while not stop.is_set():
        model.example_inputs
thread = threading.Thread(target=make)
thread.start()
outcomes = []
for _ in range(20):
    time.sleep(0.01)
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)  # a hang ends the child with SIGALRM
        x = model.example_inputs
        os._exit(0 if [(a.shape, a.dtype.name) for a in x] == [((1, 4096), "int64"), ((1, 4096), "float32")]
                 else 1)
    outcomes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    if outcomes[-1] != 0:
        break
stop.set()
thread.join()
print(outcomes)
"""
    assert run_python(code).stdout.splitlines()[-1] == str([0] * 20)
