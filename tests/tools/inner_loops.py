#!/usr/bin/python3
"""Lists the hot loops of the tensor kernels as the compiler built them, and
whether they touch the stack: a loop of vector multiply-adds whose operands
or sums go through memory on the stack runs at a fraction of the hardware's
speed (a store beside every multiply-add), and nothing but the generated
code shows it.

usage: tests/tools/inner_loops.py [LIBRARY]   (default: build/test-operator/runner/backends/libquor_inference.a)

A loop is a conditional backward branch inside a function with no call in
between and no other such branch within, at most MAX_INSNS instructions long; it is listed
when it holds at least MIN_VECTOR_OPS packed multiply-adds (or multiplies and
adds). Stack operands are those based on %rsp, or on %rbp in
a function that keeps a frame pointer; prefetches do not count. Exits 1 when
a listed loop touches the stack.
"""
import re
import subprocess
import sys

MIN_VECTOR_OPS = 8
VECTOR_OP = re.compile(r"^v?(f(n)?madd\d*p[sd]|mulp[sd]|addp[sd])\s")
# Longer ranges are outer loops whose inner loop the compiler laid out elsewhere.
MAX_INSNS = 200


def functions(library):
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-C", library], capture_output=True, text=True,
                         check=True).stdout
    name, body = None, []
    for line in out.splitlines():
        head = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if head:
            if name:
                yield name, body
            name, body = head.group(1), []
            continue
        ins = re.match(r"^\s+([0-9a-f]+):\s+(.*)$", line)
        if ins and name:
            body.append((int(ins.group(1), 16), ins.group(2)))
    if name:
        yield name, body


def loops(body):
    frame = any(text.startswith("mov    %rsp,%rbp") for _, text in body)
    stack = re.compile(r"\(%rsp" + (r"|\(%rbp" if frame else ""))
    ranges = []
    for at, text in body:
        # Optimised loops end in a conditional branch back to their head; an
        # unconditional one backwards only joins blocks laid out apart.
        jump = re.match(r"^j(?!mp)\w+\s+([0-9a-f]+)\b", text)
        if jump and body[0][0] <= int(jump.group(1), 16) <= at:
            ranges.append((int(jump.group(1), 16), at))
    # Innermost loops only: an outer loop holds its inner loops' work and its
    # own set-up, which may well use the stack.
    for target, at in ranges:
        if any((t, a) != (target, at) and target <= t and a <= at for t, a in ranges):
            continue
        inside = [t for a, t in body if target <= a <= at]
        if len(inside) > MAX_INSNS or any(t.startswith(("call", "ret")) for t in inside):
            continue
        ops = sum(1 for t in inside if VECTOR_OP.match(t))
        if ops < MIN_VECTOR_OPS:
            continue
        touches = [t for t in inside if stack.search(t) and not t.startswith("prefetch")]
        yield target, at, len(inside), ops, touches


def main():
    library = sys.argv[1] if len(sys.argv) > 1 else "build/test-operator/runner/backends/libquor_inference.a"
    bad = 0
    print(f"{'function':<72} {'loop':>13} {'insns':>5} {'vector':>6}  stack")
    for name, body in functions(library):
        for start, end, size, ops, touches in loops(body):
            short = re.sub(r"\(.*", "", name.replace("(anonymous namespace)::", ""))[:72]
            print(f"{short:<72} {start:>6x}-{end:<6x} {size:>5} {ops:>6}  {len(touches) or 'none'}"
                  + (f"  e.g. {touches[0]}" if touches else ""))
            bad += bool(touches)
    print(f"{bad} loop(s) of vector arithmetic touch the stack")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
