"""The correctness guard and the cases it lets through.

Before anything is timed, every implementation encodes and decodes every workload it can express
and must get back a value equal to what it was given; ours must also give the same bytes through
the public functions and the native entry points. A case that fails is reported, never timed.
"""

import traceback

from timing import Case


def _shorten(text, width=90):
    text = " ".join(str(text).split())
    return text if len(text) <= width else text[: width - 3] + "..."


def _first_difference(expected, actual, path="$"):
    """Where two decoded values part, for a readable guard failure."""
    if type(expected) is not type(actual):
        return f"{path}: {type(expected).__name__} became {type(actual).__name__}"
    if isinstance(expected, dict):
        if list(expected) != list(actual):
            return f"{path}: keys {list(expected)[:5]} became {list(actual)[:5]}"
        for key in expected:
            found = _first_difference(expected[key], actual[key], f"{path}.{key}")
            if found:
                return found
        return None
    if isinstance(expected, list):
        if len(expected) != len(actual):
            return f"{path}: length {len(expected)} became {len(actual)}"
        for i, (e, a) in enumerate(zip(expected, actual)):
            found = _first_difference(e, a, f"{path}[{i}]")
            if found:
                return found
        return None
    if expected != actual:
        return f"{path}: {_shorten(repr(expected), 40)} became {_shorten(repr(actual), 40)}"
    return None


def guard(impls, workloads):
    """Round-trip every (workload, implementation).

    Returns (cases, encoded, status): the encode and decode cases ready to time, the encoded bytes
    per (workload, impl), and per workload a dict impl -> None (passed) or the reason it was not
    timed ("skip: ..." for what a peer cannot express, "broken: ..." for a failed round trip).
    """
    cases, encoded, status = [], {}, {}
    for wl in workloads:
        status[wl.name] = {}
        reference_bytes = None
        for impl in impls:
            reason = impl.skip_reason(wl)
            if reason:
                status[wl.name][impl.name] = f"skip: {reason}"
                continue
            data = impl.data(wl)
            try:
                enc_fn, enc_args = impl.encoder(wl)
                dec_fn, dec_args = impl.decoder(wl)
                blob = enc_fn(data, *enc_args)
                back = dec_fn(blob, *dec_args)
            except Exception as exc:  # a broken path is reported, not timed
                where = traceback.extract_tb(exc.__traceback__)[-1]
                status[wl.name][impl.name] = (
                    f"broken: {type(exc).__name__}: {_shorten(exc, 70)} "
                    f"({where.filename.rsplit('/', 1)[-1]}:{where.lineno})"
                )
                continue
            problem = None if back == data else (_first_difference(data, back) or "not equal")
            if problem is None and impl.ours:
                if reference_bytes is None:
                    reference_bytes = blob
                elif blob != reference_bytes:
                    problem = "native entry points and public functions give different bytes"
            if problem:
                status[wl.name][impl.name] = f"broken: round trip: {_shorten(problem, 80)}"
                continue
            status[wl.name][impl.name] = None
            encoded[wl.name, impl.name] = blob
            cases.append(Case(wl.name, "encode", impl.name, enc_fn, data, enc_args))
            cases.append(Case(wl.name, "decode", impl.name, dec_fn, blob, dec_args))
    return cases, encoded, status
