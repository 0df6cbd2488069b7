"""Example and benchmark inputs of models whose sizes are left open: the message that asks for them shows
input dimensions of the model's own ranks, and following it works; inputs made while a child is forked."""
import ast

import numpy as np
import pytest
from onnx import TensorProto, helper, save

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
    assert (x[0] == 0).all() and all(((a >= 0) & (a < 1)).all() and a.std() > 0 for a in x[1:])
    again = ostrel.load(open_sizes, framework_type="onnx")
    assert again.benchmark(2, input_dims=ast.literal_eval(EXAMPLE), repetitions=1, warmup_calls=1).batch_size == 2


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
