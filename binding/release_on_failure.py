"""Completes the failure paths of the wrappers that cffi generates, editing the file in place.

A wrapper returns at once when one of its argument conversions fails, leaving behind the
heap blocks that earlier pointer arguments took; here every such return first releases
the wrapper's chain of blocks. A block that PyObject_Malloc cannot provide is reported
with the interpreter's out-of-memory error instead of a failure with no error set.
A wrapper that already releases its chain on a failure path is left as it is.
"""

import re
import sys

RELEASE = "_cffi_free_array_arguments(large_args_free)"
WRAPPER = re.compile(r"^_cffi_f_\w+\(PyObject \*self, PyObject \*\w+\)\n\{\n.*?^\}\n", re.MULTILINE | re.DOTALL)
EARLY_RETURN = re.compile(r"^(\s+)return NULL;$", re.MULTILINE)
UNREPORTED_NO_MEMORY = "if (fp == NULL)\n            return -1;"


def release_chain(match):
    body = match.group(0)
    if "large_args_free = NULL" not in body or body.count(RELEASE) > 1:
        return body
    return EARLY_RETURN.sub(r"\1{ if (large_args_free != NULL) " + RELEASE + r"; return NULL; }", body)


def main(path):
    with open(path, encoding="utf-8") as f:
        source = f.read()
    if not WRAPPER.search(source):
        sys.exit(f"{path}: no cffi call wrapper found")
    source = WRAPPER.sub(release_chain, source)
    source = source.replace(UNREPORTED_NO_MEMORY, "if (fp == NULL) {\n            PyErr_NoMemory();\n            return -1;\n        }")
    with open(path, "w", encoding="utf-8") as f:
        f.write(source)


if __name__ == "__main__":
    main(sys.argv[1])
