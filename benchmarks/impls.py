"""The implementations measured: ours (public API and raw native entry points) and the peers.

Each gives, for a workload, an encode call and a decode call as (function, arguments after the
data), so the timing loop calls the function directly with no wrapper of the benchmark's own in
between. Every peer is used in its fastest ordinary form (a reused msgpack packer, for example).
"""

import importlib
import importlib.metadata
import marshal
import pickle


class Unavailable(Exception):
    pass


class Impl:
    name = ""
    ours = False
    version = ""
    # Workload features this implementation cannot express, with the reason shown in the table.
    unsupported = {}
    # Encodes only tz-aware datetimes, so gets the workload's aware variant.
    wants_aware = False

    def skip_reason(self, wl):
        for feature in sorted(wl.features):
            if feature in self.unsupported:
                return self.unsupported[feature]
        return None

    def data(self, wl):
        return wl.aware if self.wants_aware and wl.aware is not None else wl.data

    def encoder(self, wl):
        raise NotImplementedError

    def decoder(self, wl):
        raise NotImplementedError


def _import(name):
    try:
        return importlib.import_module(name)
    except ImportError as exc:
        raise Unavailable(f"cannot import {name}: {exc}") from exc


def _version(dist):
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return "?"


class Ours(Impl):
    """The public functions users call."""

    name = "bson"
    ours = True

    def __init__(self):
        self.bson = _import("bson")
        self.version = _version("bson")

    def encoder(self, wl):
        return (self.bson.encode_all if wl.stream else self.bson.encode), ()

    def decoder(self, wl):
        return (self.bson.decode_all if wl.stream else self.bson.decode), ()


class OursNative(Ours):
    """The native entry points with no Python wrapper: what the wrappers cost is the difference."""

    name = "bson-native"

    def __init__(self):
        super().__init__()
        self.native = _import("bson._quern")
        self.opts = self.bson.DEFAULT_CODEC_OPTIONS

    def encoder(self, wl):
        native = self.native._encode_all if wl.stream else self.native._dict_to_bson
        return native, (False, self.opts)

    def decoder(self, wl):
        return (self.native._decode_all if wl.stream else self.native._bson_to_dict), (self.opts,)


class Peer(Impl):
    """A serializer with module-level dumps and loads."""

    module = ""

    def __init__(self):
        self.mod = _import(self.module)
        self.version = self.version or _version(self.module)

    def encoder(self, wl):
        return self.mod.dumps, ()

    def decoder(self, wl):
        return self.mod.loads, ()


class Orjson(Peer):
    name = module = "orjson"
    unsupported = {"datetime": "decodes datetimes as strings", "binary": "no bytes type"}


class Msgpack(Peer):
    name = module = "msgpack"
    wants_aware = True

    def encoder(self, wl):
        # A reused packer is about twice as fast as packb on small documents.
        packer = self.mod.Packer(datetime="datetime" in wl.features)
        return packer.pack, ()

    def decoder(self, wl):
        if "datetime" in wl.features:
            return (lambda data, unpackb=self.mod.unpackb: unpackb(data, timestamp=3)), ()
        return self.mod.unpackb, ()


class Cbor2(Peer):
    name = module = "cbor2"
    wants_aware = True

    def encoder(self, wl):
        if "datetime" in wl.features:
            dumps = self.mod.dumps
            return (lambda data: dumps(data, datetime_as_timestamp=True)), ()
        return self.mod.dumps, ()


class Pickle(Peer):
    name = module = "pickle"
    version = "protocol 5"

    def encoder(self, wl):
        return pickle.dumps, (5,)


class Marshal(Peer):
    """The floor: the least work that turns bytes into the same objects."""

    name = module = "marshal"
    version = f"format {marshal.version}"
    unsupported = {"datetime": "no datetime type"}


ALL = [Ours, OursNative, Orjson, Msgpack, Cbor2, Pickle, Marshal]
PEERS = ["orjson", "msgpack", "cbor2", "pickle", "marshal"]


def load(names=None):
    """The implementations that import, and the reasons of those that do not."""
    impls, missing = [], {}
    for cls in ALL:
        if names and cls.name not in names:
            continue
        try:
            impls.append(cls())
        except Unavailable as exc:
            missing[cls.name] = str(exc)
    return impls, missing
