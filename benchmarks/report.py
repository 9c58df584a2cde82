"""Ratios, geometric means, the terminal tables and the chart.

Figures arrive as {workload: {direction: {impl: value}}} with value a time or an instruction
count per operation; a ratio is always peer / ours, so above 1 means ours is faster.
"""

import math
import textwrap

from impls import PEERS

OURS, NATIVE = "bson", "bson-native"
DIRECTIONS = ("encode", "decode")
TARGET_PEERS = ("orjson", "msgpack")
TARGET_GEOMEAN = 1.3


def ratios(figures, base=OURS):
    out = {}
    for wl, by_dir in figures.items():
        for direction, by_impl in by_dir.items():
            ours = by_impl.get(base)
            if not ours:
                continue
            for peer in PEERS:
                if peer in by_impl:
                    out.setdefault(wl, {}).setdefault(direction, {})[peer] = by_impl[peer] / ours
    return out


def geomeans(ratio_table):
    """Per peer and direction, over the workloads where both were measured."""
    logs = {}
    for by_dir in ratio_table.values():
        for direction, by_peer in by_dir.items():
            for peer, r in by_peer.items():
                logs.setdefault(peer, {}).setdefault(direction, []).append(math.log(r))
    return {
        peer: {d: math.exp(sum(v) / len(v)) for d, v in by_dir.items()}
        for peer, by_dir in logs.items()
    }


def format_ratio(r):
    # Truncated, not rounded: a ratio shown as 1.00 is never below 1.
    return f"{math.floor(r * 100) / 100:.2f}"


def format_time(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f}ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.3g}us" if ns < 1e5 else f"{ns / 1e3:.0f}us"
    return f"{ns:.0f}ns"


def format_count(ir):
    if ir >= 1e6:
        return f"{ir / 1e6:.2f}M"
    if ir >= 1e4:
        return f"{ir / 1e3:.1f}k"
    return f"{ir:.0f}"


class Notes:
    """Footnotes for cells that hold no figure: a peer's missing type or a broken round trip."""

    def __init__(self):
        self.texts = []

    def mark(self, text):
        if text not in self.texts:
            self.texts.append(text)
        return f"[{self.texts.index(text) + 1}]"

    def lines(self):
        return [f"  [{i}] {t}" for i, t in enumerate(self.texts, 1)]


def _row(cells, widths):
    return "  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(cells, widths)))


def _table(header, rows):
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]
    out = [_row(header, widths), _row(["-" * w for w in widths], widths)]
    out += [_row(r, widths) for r in rows]
    return out


def _cell(wl, impl, by_impl, status, notes, fmt):
    if impl in by_impl:
        return fmt(by_impl[impl])
    reason = status.get(wl, {}).get(impl)
    if reason:
        return notes.mark(f"{impl} / {wl}: {reason}")
    return "-"


def tables(figures, status, impl_names, unit="time"):
    """The lines of the figures table and the ratio table."""
    fmt = format_time if unit == "time" else format_count
    notes = Notes()
    lines = []
    shown = [i for i in (OURS, NATIVE) if i in impl_names]
    peers = [p for p in PEERS if p in impl_names]
    header = ["workload", "dir"] + shown + (["wrap"] if len(shown) == 2 else []) + peers
    rows = []
    for wl, by_dir in figures.items():
        for direction in DIRECTIONS:
            by_impl = by_dir.get(direction, {})
            row = [wl, direction[:3]]
            row += [_cell(wl, i, by_impl, status, notes, fmt) for i in shown]
            if len(shown) == 2:
                ours, native = by_impl.get(OURS), by_impl.get(NATIVE)
                row.append(f"{(ours / native - 1) * 100:+.0f}%" if ours and native else "-")
            row += [_cell(wl, p, by_impl, status, notes, fmt) for p in peers]
            rows.append(row)
    what = "time" if unit == "time" else "instructions"
    lines.append(f"{what} per operation ('wrap': what the Python wrappers add to the native call)")
    lines += _table(header, rows)

    rt = ratios(figures)
    header = ["workload", "dir"] + [p if p != "marshal" else "marshal(floor)" for p in peers]
    rows = []
    for wl, by_dir in figures.items():
        for direction in DIRECTIONS:
            by_peer = rt.get(wl, {}).get(direction, {})
            by_impl = by_dir.get(direction, {})
            row = [wl, direction[:3]]
            for p in peers:
                if p in by_peer:
                    row.append(format_ratio(by_peer[p]))
                elif OURS not in by_impl:
                    row.append(_cell(wl, OURS, by_impl, status, notes, fmt))
                else:
                    row.append(_cell(wl, p, by_impl, status, notes, fmt))
            rows.append(row)
    for base in (OURS, NATIVE):
        if base not in impl_names:
            continue
        gm = geomeans(ratios(figures, base))
        for direction in DIRECTIONS:
            label = "geomean" if base == OURS else "geomean/native"
            row = [label, direction[:3]]
            row += [format_ratio(gm[p][direction]) if direction in gm.get(p, {}) else "-"
                    for p in peers]
            rows.append(row)
    lines.append("")
    lines.append(f"ratio peer {what} / bson {what} (above 1.00: bson is faster)")
    lines += _table(header, rows)
    if notes.texts:
        lines.append("")
        lines += notes.lines()
    return lines


def targets(figures):
    """Where ours misses the goals: below 1.0 against orjson or msgpack, geomeans below 1.3,
    and the record stream decoded slower than pickle."""
    rt = ratios(figures)
    lines = []
    for p in TARGET_PEERS:
        below = [
            f"{wl} {d[:3]} {format_ratio(by_dir[d][p])}"
            for wl, by_dir in rt.items()
            for d in DIRECTIONS
            if p in by_dir.get(d, {}) and by_dir[d][p] < 1.0
        ]
        text = f"below 1.0 against {p}: " + (", ".join(below) if below else "none")
        lines += textwrap.wrap(text, 100, subsequent_indent="    ")
    gm = geomeans(rt)
    parts = []
    for p in TARGET_PEERS:
        for d in DIRECTIONS:
            if d in gm.get(p, {}):
                g = gm[p][d]
                parts.append(f"{p} {d} {format_ratio(g)}{'' if g >= TARGET_GEOMEAN else ' (MISS)'}")
    lines += textwrap.wrap(f"geomeans (target {TARGET_GEOMEAN}): " + ("; ".join(parts) or "-"),
                           100, subsequent_indent="    ")
    stream = rt.get("record_stream", {}).get("decode", {}).get("pickle")
    if stream is not None:
        verdict = "ok" if stream > 1.0 else "MISS"
        lines.append(f"record_stream decode vs pickle: {format_ratio(stream)} ({verdict}, "
                     "target above 1.0)")
    return lines


def chart(figures, path, title, unit="time"):
    """Grouped bars of the ratios per workload, one panel per direction; False without
    matplotlib."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib import ticker
    except ImportError:
        return False
    rt = ratios(figures)
    if not rt:
        return True  # nothing to draw: ours was not measured
    workloads = list(figures)
    peers = [p for p in PEERS if any(p in rt.get(w, {}).get(d, {}) for w in rt for d in DIRECTIONS)]
    fig, axes = plt.subplots(2, 1, figsize=(12, 8), sharex=True)
    width = 0.8 / max(len(peers), 1)
    for ax, direction in zip(axes, DIRECTIONS):
        for k, peer in enumerate(peers):
            xs, ys = [], []
            for i, wl in enumerate(workloads):
                r = rt.get(wl, {}).get(direction, {}).get(peer)
                if r is not None:
                    xs.append(i - 0.4 + width * (k + 0.5))
                    ys.append(r)
            # Bars stand on 1, so a peer that is faster hangs below the line.
            ax.bar(xs, [y - 1 for y in ys], width, bottom=1, label=peer)
        values = [r for by_dir in rt.values() for r in by_dir.get(direction, {}).values()]
        if values:
            ax.set_ylim(min(min(values), 1) / 1.25, max(max(values), 1) * 1.25)
        ax.axhline(1.0, color="black", linewidth=1)
        ax.set_yscale("log", base=2)
        ax.yaxis.set_major_formatter(ticker.FuncFormatter(lambda y, _: f"{y:g}"))
        ax.yaxis.set_minor_formatter(ticker.NullFormatter())
        ax.set_ylabel(f"{direction}: peer / bson")
        ax.grid(axis="y", which="both", alpha=0.3)
        ax.set_xticks(range(len(workloads)))
        ax.set_xticklabels(workloads, rotation=20, ha="right")
    axes[0].legend(ncol=len(peers), loc="upper center", bbox_to_anchor=(0.5, 1.25))
    what = "time" if unit == "time" else "instruction count"
    fig.suptitle(f"{title}\npeer {what} / bson {what}, above 1: bson is faster", y=0.99)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True
