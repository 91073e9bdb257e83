#!/usr/bin/env python3
"""Writes a checkpoint folder in the common layout (config.json and
model.safetensors) as a .pt file of the model family's Python package: a zip
archive with archive/data.pkl (protocol 2) and archive/data/<key> storages,
using only the standard library.

usage: write_torch_checkpoint.py CHECKPOINT_DIR OUT.pt [--fault NAME]
faults: global (data.pkl calls os.system), missing-record (one storage
record left out), no-dims (no "dims" entry), huge-size (the directory
claims data.pkl holds almost 4 GiB).
"""

import argparse
import collections
import json
import os
import pickle
import struct
import sys
import types
import zipfile

# Stand-ins for the framework's names, so that pickle writes the same
# GLOBAL opcodes the framework writes.
torch = types.ModuleType("torch")
torch_utils = types.ModuleType("torch._utils")
torch._utils = torch_utils
sys.modules["torch"], sys.modules["torch._utils"] = torch, torch_utils


def _rebuild_tensor_v2(*arguments):
    raise RuntimeError("never called")


_rebuild_tensor_v2.__module__ = "torch._utils"
torch_utils._rebuild_tensor_v2 = _rebuild_tensor_v2
STORAGES = {}
for name in ("HalfStorage", "FloatStorage", "BFloat16Storage"):
    STORAGES[name] = type(name, (), {"__module__": "torch"})
    setattr(torch, name, STORAGES[name])

DTYPES = {"F16": ("HalfStorage", 2), "F32": ("FloatStorage", 4), "BF16": ("BFloat16Storage", 2)}


class Storage:
    def __init__(self, kind, key, count):
        self.kind, self.key, self.count = kind, key, count


class Tensor:
    def __init__(self, storage, offset, shape):
        self.storage, self.offset, self.shape = storage, offset, tuple(shape)

    def __reduce__(self):
        stride, step = [], 1
        for extent in reversed(self.shape):
            stride.insert(0, step)
            step *= extent
        return (_rebuild_tensor_v2, (self.storage, self.offset, self.shape, tuple(stride), False,
                                     collections.OrderedDict()))


class Evil:
    def __reduce__(self):
        return (os.system, ("true",))


class Pickler(pickle.Pickler):
    def persistent_id(self, value):
        if isinstance(value, Storage):
            return ("storage", STORAGES[value.kind], value.key, "cpu", value.count)
        return None


def original_name(name):
    """The original layout's name of a common-layout tensor name."""
    name = name[len("model."):]
    whole = {"encoder.embed_positions.weight": "encoder.positional_embedding",
             "decoder.embed_positions.weight": "decoder.positional_embedding",
             "decoder.embed_tokens.weight": "decoder.token_embedding.weight"}
    if name in whole:
        return whole[name]
    parts = name.split(".")
    if parts[1] == "layer_norm":
        parts[1] = "ln_post" if parts[0] == "encoder" else "ln"
    if parts[1] == "layers":
        parts[1] = "blocks"
        block = {"self_attn": ["attn"], "encoder_attn": ["cross_attn"],
                 "self_attn_layer_norm": ["attn_ln"], "encoder_attn_layer_norm": ["cross_attn_ln"],
                 "final_layer_norm": ["mlp_ln"], "fc1": ["mlp", "0"], "fc2": ["mlp", "2"]}
        projection = {"q_proj": "query", "k_proj": "key", "v_proj": "value", "out_proj": "out"}
        parts[3:4] = block[parts[3]]
        if parts[3] in ("attn", "cross_attn"):
            parts[4] = projection[parts[4]]
    return ".".join(parts)


def read_safetensors(path):
    with open(path, "rb") as handle:
        content = handle.read()
    size = struct.unpack("<Q", content[:8])[0]
    header = json.loads(content[8:8 + size])
    data = content[8 + size:]
    header.pop("__metadata__", None)
    return {name: (info["dtype"], info["shape"], data[info["data_offsets"][0]:info["data_offsets"][1]])
            for name, info in header.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("checkpoint")
    parser.add_argument("output")
    parser.add_argument("--fault", default="")
    arguments = parser.parse_args()
    with open(os.path.join(arguments.checkpoint, "config.json")) as handle:
        config = json.load(handle)
    dims = {"n_mels": config["num_mel_bins"], "n_vocab": config["vocab_size"],
            "n_audio_ctx": config["max_source_positions"], "n_audio_state": config["d_model"],
            "n_audio_head": config["encoder_attention_heads"],
            "n_audio_layer": config["encoder_layers"],
            "n_text_ctx": config["max_target_positions"], "n_text_state": config["d_model"],
            "n_text_head": config["decoder_attention_heads"],
            "n_text_layer": config["decoder_layers"]}
    tensors = read_safetensors(os.path.join(arguments.checkpoint, "model.safetensors"))
    records, state = {}, collections.OrderedDict()
    state._metadata = collections.OrderedDict([("", {"version": 1})])
    names = sorted(tensors)
    # The final norm's weight and bias share one storage, the bias at an
    # offset, as views of one buffer do.
    shared = ("model.decoder.layer_norm.weight", "model.decoder.layer_norm.bias")
    for name in names:
        dtype, shape, raw = tensors[name]
        kind, size = DTYPES[dtype]
        if name == shared[1]:
            continue
        key = str(len(records))
        if name == shared[0]:
            bias = tensors[shared[1]]
            storage = Storage(kind, key, (len(raw) + len(bias[2])) // size)
            records[key] = raw + bias[2]
            state[original_name(name)] = Tensor(storage, 0, shape)
            state[original_name(shared[1])] = Tensor(storage, len(raw) // size, bias[1])
            continue
        records[key] = raw
        state[original_name(name)] = Tensor(Storage(kind, key, len(raw) // size), 0, shape)
    root = {"dims": dims, "model_state_dict": state}
    if arguments.fault == "no-dims":
        del root["dims"]
    if arguments.fault == "global":
        root["extra"] = Evil()
    if arguments.fault == "missing-record":
        del records["1"]
    with zipfile.ZipFile(arguments.output, "w", zipfile.ZIP_STORED) as archive:
        with archive.open("archive/data.pkl", "w") as handle:
            Pickler(handle, protocol=2).dump(root)
        archive.writestr("archive/byteorder", "little")
        for key, raw in records.items():
            archive.writestr("archive/data/" + key, raw)
        archive.writestr("archive/version", "3\n")
    if arguments.fault == "huge-size":
        claim_huge_size(arguments.output, b"archive/data.pkl")


def claim_huge_size(path, name):
    with open(path, "r+b") as handle:
        content = handle.read()
        entry = content.rfind(b"PK\x01\x02", 0, content.rfind(name))
        handle.seek(entry + 24)
        handle.write(struct.pack("<I", 0xFFFFFFF0))


if __name__ == "__main__":
    main()
