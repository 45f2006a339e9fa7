#!/usr/bin/env python3
"""Generates bcd_oracle.txt: decimal arithmetic cases whose expected results come from
Python's decimal module, written as the digit-byte images of the decimal layout.

Run from this folder: python3 gen_bcd_oracle.py > bcd_oracle.txt

Line format (whitespace separated, '#' starts a comment):
  op mode rtype aType aHex bType bHex flags expected
op is add, sub, mul, div, mod, copy (b is "-") or round (rtype is a's type, b is the scale
to round to). Types are written P.S; a hex image is the digit bytes, two hex digits a byte.
expected is the result's digit bytes, "nan" for a NaN result (only its first byte is
defined) or "-" for a result that must stay unwritten. Two more kinds:
  str mode type text flags expected         text parsed into the type
  fmt mode type hex decimals error text     value formatted with flags 0 ("" is empty)
"""
import random
from decimal import (Decimal, Context, Inexact, ROUND_HALF_UP, ROUND_CEILING, ROUND_FLOOR,
                     ROUND_UP, ROUND_DOWN, setcontext)

MODES = {0: ROUND_HALF_UP, 1: ROUND_CEILING, 2: ROUND_FLOOR, 3: ROUND_UP, 4: ROUND_DOWN}
CTX = Context(prec=2000, Emax=10**6, Emin=-10**6)
setcontext(CTX)  # every operator, abs() and unary minus included, exact


def rounding(mode):
    return MODES.get(mode, ROUND_HALF_UP)  # any other mode acts as 0


def geometry(p, s):
    i = p - s
    n = ((s + 1) >> 1) + ((i + 1) >> 1)
    e = 2 * ((s + 1) >> 1)
    return i, n, e


def encode(v, p, s):
    """Digit bytes of the value v (exact at scale s) in type (p, s)."""
    _, n, e = geometry(p, s)
    r = int(CTX.scaleb(abs(v), e))
    assert Decimal(r) == CTX.scaleb(abs(v), e)
    out = []
    for _ in range(n):
        out.append(r % 100)
        r //= 100
    assert r == 0
    out.reverse()
    if v < 0 and v != 0:
        out[0] |= 0x80
    return bytes(out).hex()


def fits(v, p, s):
    return abs(v) < CTX.scaleb(Decimal(1), p - s)


def quantize(v, s, mode):
    if v == 0:
        return Decimal(0)
    return v.quantize(Decimal(1).scaleb(-s), rounding=rounding(mode), context=CTX)


def store(v_exact, p, s, mode):
    """Rounds an exact value into (p, s): returns (flags, expected image)."""
    if v_exact == 0:
        return 2, encode(Decimal(0), p, s)
    r = quantize(v_exact, s, mode)
    inexact = r != v_exact
    if not fits(r, p, s):
        return 17, "nan"
    if r == 0:
        return (66 if inexact else 2), encode(Decimal(0), p, s)
    flags = (4 if r < 0 else 0) | (64 if inexact else 0)
    return flags, encode(r, p, s)


def random_type(rng, wide=False):
    if wide:
        p = rng.randint(39, 63)
    else:
        p = rng.choice([rng.randint(1, 18), rng.randint(1, 38), 18, 16, 10, 5])
    s = rng.choice([rng.randint(0, min(p, 12)), rng.randint(-4, p + 2), 2, 5, 6])
    s = max(-62, min(62, s))
    return p, s


def random_value(rng, p, s, zero_chance=0.04):
    if rng.random() < zero_chance:
        return Decimal(0)
    digits = rng.randint(1, p)
    m = rng.randint(1, 10 ** digits - 1)
    v = CTX.scaleb(Decimal(m), -s)
    if rng.random() < 0.45:
        v = -v
    return v


def fmt_type(p, s):
    return "%d.%d" % (p, s)


def divide(a, b):
    """a / b as a truncated long quotient, plus a sticky digit far below it when the division
    was inexact, so that rounding it to any kept scale gives the exact quotient's rounding."""
    ctx = Context(prec=1500, rounding=ROUND_DOWN, Emax=10**6, Emin=-10**6)
    ctx.clear_flags()
    q = ctx.divide(a, b)
    if ctx.flags[Inexact]:
        # A non-zero digit far below anything kept, so that directed modes see the tail.
        tail = Decimal(1).scaleb(q.adjusted() - 1600)  # below q's last digit (1500 kept)
        q = CTX.add(q, tail) if q > 0 else CTX.subtract(q, tail)
    return q


def op_line(op, mode, rt, at, av, bt, bv, flags, expected, note):
    b_type = fmt_type(*bt) if bt else "-"
    b_hex = encode(bv, *bt) if bt else ("%d" % bv if op == "round" else "-")
    return "%s %d %s %s %s %s %s %d %s  # %s" % (op, mode, fmt_type(*rt), fmt_type(*at),
                                                encode(av, *at), b_type, b_hex, flags,
                                                expected, note)


def case_binary(rng, op, wide=False):
    at = random_type(rng, wide and rng.random() < 0.7)
    bt = random_type(rng, wide and rng.random() < 0.7)
    if rng.random() < 0.3:
        bt = at
    a = random_value(rng, *at)
    b = random_value(rng, *bt, zero_chance=0.06 if op in ("div", "mod") else 0.04)
    if rng.random() < 0.5:
        rt = at
    else:
        rt = random_type(rng, wide and rng.random() < 0.5)
    mode = rng.choice([0, 0, 1, 2, 3, 4, 7]) if rng.random() < 0.9 else 0
    p, s = rt
    if op == "add":
        flags, exp = store(CTX.add(a, b), p, s, mode)
    elif op == "sub":
        flags, exp = store(CTX.subtract(a, b), p, s, mode)
    elif op == "mul":
        if a == 0 or b == 0:
            flags, exp = 2, encode(Decimal(0), p, s)
        else:
            flags, exp = store(CTX.multiply(a, b), p, s, mode)
    elif op == "div":
        if b == 0:
            flags, exp = 17, "nan"
        elif a == 0:
            flags, exp = 2, encode(Decimal(0), p, s)
        else:
            q = divide(a, b)
            flags, exp = store(q, p, s, mode)
    else:  # mod
        if b == 0:
            flags, exp = 17, "nan"
        else:
            q = CTX.divide_int(abs(a), abs(b))
            t = CTX.multiply(q, abs(b))
            if q >= Decimal(10) ** 31 or not fits(t, 62, bt[1]):
                flags, exp = 17, "-"
            else:
                r = CTX.subtract(abs(a), t)
                if a < 0:
                    r = -r
                assert r == CTX.remainder(a, b)
                flags, exp = store(r, p, s, mode)
    return op_line(op, mode, rt, at, a, bt, b, flags, exp, "%s %s %s" % (a, op, b))


def extreme_value(rng, p, s):
    """Values that push carries through every digit: runs of 9s, powers of ten, one unit."""
    kind = rng.randint(0, 4)
    if kind == 0:
        m = 10 ** rng.randint(1, p) - 1
    elif kind == 1:
        m = 10 ** rng.randint(0, p - 1)
    elif kind == 2:
        m = rng.randint(1, 10 ** p - 1)
    elif kind == 3:
        m = 1
    else:
        m = (10 ** p - 1) - rng.randint(0, 3)
    v = Decimal(m).scaleb(-s)
    return -v if rng.random() < 0.5 else v


def case_same_type(rng, op):
    """Operands and result of one type: the byte-wise paths."""
    p = rng.choice([rng.randint(1, 18), rng.randint(1, 63)])
    s = rng.choice([rng.randint(0, p), rng.randint(-3, p + 2), 0, 1])
    t = (p, s)
    a, b = extreme_value(rng, p, s), extreme_value(rng, p, s)
    if rng.random() < 0.15:
        b = a if op == "sub" else -a
    exact = a + b if op == "add" else a - b
    flags, exp = store(exact, p, s, 0)
    return op_line(op, 0, t, t, a, t, b, flags, exp, "%s %s %s" % (a, op, b))


def case_copy(rng, wide=False):
    at = random_type(rng, wide)
    a = random_value(rng, *at)
    rt = random_type(rng, wide and rng.random() < 0.5)
    mode = rng.choice([0, 1, 2, 3, 4])
    flags, exp = store(a, *rt, mode)
    return op_line("copy", mode, rt, at, a, None, None, flags, exp, "copy %s" % a)


def round_expected(v, p, s, k, mode):
    """Rounding in place as the decimal layout defines it, the value keeping its type."""
    i = p - s
    if v == 0:
        return 2, encode(Decimal(0), p, s)
    neg = v < 0
    if k >= s:
        return (4 if neg else 0), encode(v, p, s)
    if -k >= i:
        if (mode == 1 and not neg) or (mode == 2 and neg):
            return 21, "nan"
        digit = int(CTX.scaleb(abs(v), k + 1)) % 10  # the digit at position -k-1
        if mode == 3 or (mode not in (1, 2, 4) and digit >= 5):
            return 17, "nan"
        return 66, encode(Decimal(0), p, s)
    r = quantize(v, k, mode)
    if r == v:
        return (4 if neg else 0), encode(v, p, s)
    if not fits(r, p, s):
        return 17, "nan"
    if r == 0:
        return 66, encode(Decimal(0), p, s)
    return (68 if neg else 64), encode(r, p, s)


def case_round(rng, wide=False):
    at = random_type(rng, wide)
    a = random_value(rng, *at)
    p, s = at
    k = rng.randint(s - 6, s + 1) if rng.random() < 0.8 else rng.randint(-(p - s) - 2, s)
    mode = rng.choice([0, 1, 2, 3, 4, 9])
    flags, exp = round_expected(a, p, s, k, mode)
    return op_line("round", mode, at, at, a, None, k, flags, exp, "round %s to %d" % (a, k))


def random_text(rng, p, s):
    """A number text as the parser takes it (no blanks: the table is blank-separated)."""
    sign = rng.choice(["", "", "-", "+"])
    zeros = "0" * rng.choice([0, 0, 1, 3])
    int_len = rng.choice([0, 1, rng.randint(0, max(0, p - s) + 1)])
    int_part = "".join(rng.choice("0123456789") for _ in range(int_len))
    if int_part:
        int_part = rng.choice("123456789") + int_part[1:]
    text = sign + zeros + int_part
    if rng.random() < 0.8:
        frac_len = rng.choice([0, rng.randint(0, max(s, 0) + 3), rng.randint(0, 60)])
        frac = "".join(rng.choice("0123456789") for _ in range(frac_len))
        text += rng.choice(".,") + frac
    if not (zeros or int_part) and text.endswith((".", ",")):
        text += "5"
    return text, rng.choice(["", "", "x", "e7"]), len(int_part)


def case_text(rng, wide=False):
    t = random_type(rng, wide)
    p, s = t
    body, suffix, int_len = random_text(rng, p, s)
    text = body + (suffix or ("x" if not body else ""))  # the table cannot hold an empty text
    mode = rng.choice([0, 1, 2, 3, 4])
    digits = body.lstrip("+-")
    if not any(ch in "0123456789" for ch in digits):
        flags, exp = 48, "nan"
    elif int_len > max(p - s, 0):  # a type without integer digits still reads 0.0x
        flags, exp = 17, "nan"
    else:
        flags, exp = store(Decimal(body.replace(",", ".")), p, s, mode)
    return "str %d %s %s %d %s" % (mode, fmt_type(p, s), text, flags, exp)


def case_format(rng, wide=False):
    t = random_type(rng, wide)
    p, s = t
    v = random_value(rng, p, s)
    mode = rng.choice([0, 1, 2, 3, 4])
    decimals = rng.choice([-1, -1, 0, rng.randint(0, max(s, 0) + 3)])
    d = (max(s, 0)) if decimals < 0 else decimals
    err, text = 0, None
    if d == s or (d == 0 and s < 0):
        q = v
    else:
        q = quantize(v, d, mode)
        if p + d - s < 1 or not fits(q, p + d - s, d):
            err, text = 14, '""'
    if text is None:
        text = format(q, "f") if q != 0 else format(Decimal(0).scaleb(-d), "f")
        if d > 0 and "." not in text:
            text += "." + "0" * d
        if text.startswith("-") and q == 0:
            text = text[1:]
    return "fmt %d %s %s %d %d %s  # %s" % (mode, fmt_type(p, s), encode(v, p, s), decimals,
                                           err, text, v)


def main():
    rng = random.Random(20240511)
    lines = []
    plan = [("add", 260), ("sub", 160), ("mul", 300), ("div", 360), ("mod", 140)]
    for op, count in plan:
        for j in range(count):
            lines.append(case_binary(rng, op, wide=j % 4 == 3))
    for j in range(200):
        lines.append(case_same_type(rng, "add" if j % 2 == 0 else "sub"))
    for j in range(160):
        lines.append(case_copy(rng, wide=j % 4 == 3))
    for j in range(220):
        lines.append(case_round(rng, wide=j % 4 == 3))
    for j in range(160):
        lines.append(case_text(rng, wide=j % 4 == 3))
    for j in range(160):
        lines.append(case_format(rng, wide=j % 4 == 3))
    print("# Generated by gen_bcd_oracle.py (Python decimal); do not edit.")
    print("# op mode rtype atype a btype b flags expected")
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
