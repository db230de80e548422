"""Reference answers for bigint_test from Python's own integers.

Reads one operation a line ("op operand..." with signed hexadecimal numbers, decimal shift counts) and writes one
answer a line: a signed hexadecimal number, or "none" (no inverse), or "error" (division by zero).
"""
import sys


def trunc_rem(a, b):
    r = abs(a) % abs(b)
    return -r if a < 0 else r


def inverse(a, m):
    try:
        return pow(a, -1, m)
    except ValueError:
        return None


def answer(op, args):
    if op == "shl":
        return int(args[0], 16) << int(args[1])
    if op == "shr":
        a = int(args[0], 16)
        return -(abs(a) >> int(args[1])) if a < 0 else a >> int(args[1])
    a, b = (int(x, 16) for x in args)
    if op == "add":
        return a + b
    if op == "sub":
        return a - b
    if op == "mul":
        return a * b
    if op == "mod":
        return "error" if b == 0 else trunc_rem(a, b)
    if op == "cmp":
        return (a > b) - (a < b)
    if op == "inv":
        value = 1 if a == 1 else inverse(a, b)
        return "none" if value is None else value
    raise ValueError(op)


def text(value):
    if isinstance(value, str):
        return value
    return ("-%x" % -value) if value < 0 else ("%x" % value)


for line in sys.stdin:
    parts = line.split()
    print(text(answer(parts[0], parts[1:])))
