"""How the report shows its figures: a dash for none, rates with
thousands separators, times in ms or us, memory in MiB or KiB; and a plain
text table, its first two columns to the left and the others to the
right."""


def fmt_rate(v):
    return "-" if v is None else f"{v:,.0f}"


def fmt_us(us):
    return "-" if us is None else f"{us:.0f}"


def fmt_ms(us):
    return "-" if us is None else f"{us / 1000:.2f}"


def fmt_mib(kib):
    return "-" if kib is None else f"{kib / 1024:.1f}"


def fmt_kib(kib):
    return "-" if kib is None else f"{kib:.2f}"


def fmt_pct(v):
    return "-" if v is None else f"{v * 100:.0f}%"


def fmt_count(v):
    return "-" if v is None else f"{v:.0f}"


def fmt_range(values):
    return "-" if not values else f"{min(values):.2f}-{max(values):.2f}"


def fmt_x(v):
    return "-" if v is None else f"{v:.2f}"


def table(head, rows):
    widths = [max(len(str(row[i])) for row in rows + [head]) for i in range(len(head))]
    line = lambda cells: "  ".join(str(c).ljust(w) if i < 2 else str(c).rjust(w)
                                   for i, (c, w) in enumerate(zip(cells, widths)))
    print(line(head))
    print(line(["-" * w for w in widths]))
    for row in rows:
        print(line(row))
