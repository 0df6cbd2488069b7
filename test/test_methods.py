"""Every back-end's predict, and the loaded-model handle's forwarders, are Python functions: they bind
like methods written in Python, also when a subclass body stores them under another name, and
mock.patch.object(..., autospec=True) records the instance they are called on."""
import importlib
import inspect
from unittest import mock

import numpy as np
import pytest

from ostrel.frameworks.base_inferencer import BaseInferencer
from ostrel.inference.ostrel_manager import LoadedModel

BACK_ENDS = {  # back-end module, class, sample, constructor keywords
    "onnx": ("onnx_inferencer", "OnnxInferencer", "onnx/two_inputs.onnx", {}),
    "openvino": ("openvino_inferencer", "OpenVinoInferencer", "openvino/two_inputs_batch_1.xml", {}),
    "tflite": ("tflite_inferencer", "TFLiteInferencer", "mobilenet_v2_1.0_224.tflite", {}),
    "keras": ("keras_inferencer", "KerasInferencer", "keras/two_inputs.keras", {}),
    "tf2": ("tensorflow_inferencer", "TF2Inferencer", "tf/multi_output.zip", {}),
    "torchscript": ("torchscript_inferencer", "TorchScriptInferencer", "torch/two_inputs_tuple.pth",
                    {"input_dims": [(3, 32, 32), (10,)]}),
    "coreml": ("coreml_inferencer", "CoreMLInferencer", "coreml/double_input.mlmodel", {"input_dims": [(16,)]}),
}
NEEDED = [sample for _, _, sample, _ in BACK_ENDS.values()]


def same_outputs(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(np.array_equal(a[k], b[k]) for k in a)
    return len(a) == len(b) and all(np.array_equal(x, y) for x, y in zip(a, b))


@pytest.mark.parametrize("back_end", BACK_ENDS)
def test_predict_binds_like_a_python_method(samples, back_end):
    module, name, sample, kwargs = BACK_ENDS[back_end]
    cls = getattr(importlib.import_module(f"ostrel.frameworks.{module}"), name)
    owner = next(c for c in cls.__mro__ if "predict" in c.__dict__)  # the torch engine, for TorchScript
    assert owner is not BaseInferencer and inspect.isfunction(owner.__dict__["predict"])

    class Aliased(cls):
        p = owner.predict

    m = Aliased(str(samples / sample), **kwargs)
    x = m.example_inputs
    expected = m.predict(x)
    assert same_outputs(m.p(x), expected)
    loaded = LoadedModel(lambda: m)
    assert same_outputs(loaded.predict(x), expected) and same_outputs(loaded(x), expected)
    with mock.patch.object(owner, "predict", autospec=True) as patched:
        m.predict(x)
        loaded.predict(x)
        loaded(x)
    assert patched.call_args_list == [mock.call(m, x), mock.call(m, x=x), mock.call(m, x)]


def test_loaded_model_forwarders_bind_like_python_methods():
    class Echo:
        def predict(self, x=None, **kwargs):
            return ("predict", x, kwargs)

        def safe_predict(self, x=None, **kwargs):
            return ("safe_predict", x, kwargs)

    class Aliased(LoadedModel):
        p, s, c = LoadedModel.predict, LoadedModel.safe_predict, LoadedModel.__call__

    handle = Aliased(lambda: Echo())
    for method in ("predict", "safe_predict", "__call__"):
        assert inspect.isfunction(LoadedModel.__dict__[method])
    assert handle.p(1, a=2) == ("predict", 1, {"a": 2}) == handle.predict(1, a=2)
    assert handle.s(1, None, None, a=2) == ("safe_predict", 1, {"a": 2})
    assert handle.c(1, a=2) == ("predict", 1, {"a": 2})
    with mock.patch.object(LoadedModel, "predict", autospec=True) as patched:
        handle.predict(1, a=2)
    patched.assert_called_once_with(handle, 1, a=2)
