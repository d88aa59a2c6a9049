#!/usr/bin/env python3
"""Compares the C interface's exported functions with the .NET layer's P/Invoke declarations.

    check_native.py --header tdc_c.h --header tdc_c_measure.h ... --cs Native.cs --cs Measure.cs

Every function the headers mark TDC_C_API must have one [DllImport] declaration of the same
name, with as many parameters, each of a C# type that marshals as the C type does (a pointer
may be an out/ref parameter, an array or an IntPtr; a const pointer never an out parameter; a C
enum an int or an int-sized C# enum; a handle its SafeHandle class or an IntPtr). The return
type must match too. Exits 1 naming every function missing or whose declaration disagrees, and
every declaration of a function the headers do not have; and each structure passed by pointer
must have a C# struct of fields of the same types in the same order.
"""
import argparse
import re
import sys

# C scalars and the C# type each marshals as.
SCALARS = {
    "int": "int",
    "unsigned": "uint",
    "unsigned int": "uint",
    "double": "double",
    "size_t": "UIntPtr",
    "uint8_t": "byte",
    "uint16_t": "ushort",
    "uint32_t": "uint",
    "uint64_t": "ulong",
    "int64_t": "long",
    "tdc_status": "TDCStatus",
}

# The library's opaque objects and the SafeHandle class that owns each (None: only IntPtr).
HANDLES = {
    "tdc_backend": "BackendHandle",
    "tdc_module": None,
    "tdc_sim": "SimHandle",
    "tdc_stream": "StreamHandle",
    "tdc_measurement": "MeasurementHandle",
    "tdc_recording": "RecordingHandle",
    "tdc_group": "GroupHandle",
}

# Structures passed by pointer and the C# struct of the same layout.
STRUCTS = {
    "tdc_timetag": "TimeTag",
    "tdc_threshold_result": "NativeThresholdResult",
    "tdc_histogram_status": "NativeHistogramStatus",
    "tdc_group_options": "NativeGroupOptions",
    "tdc_group_member_status": "NativeGroupMemberStatus",
}

# C enums and the C# enum of the same values; the C# one must be int-sized to stand for it.
ENUMS = {
    "tdc_edge": "Edge",
    "tdc_module_kind": "ModuleKind",
    "tdc_firmware_format": "FirmwareFormat",
    "tdc_ttm_format": "TimeTagFormat",
}

# The C# spelling of an enum's underlying type, as a field of that type marshals.
FIELD_BASES = {"Int32": "int", "Byte": "byte", "UInt16": "ushort", "UInt32": "uint"}

# Function-pointer types and their C# delegates.
CALLBACKS = {
    "tdc_counter_callback": "NativeCounterCallback",
    "tdc_histogram_callback": "NativeHistogramCallback",
    "tdc_ttm_callback": "NativeTimeTagCallback",
    "tdc_firmware_progress": "NativeFirmwareProgress",
}


def strip_c_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def c_enums(text):
    """Names of the enums the headers declare (typedef enum name {...} name;)."""
    return set(re.findall(r"typedef\s+enum\s+\w*\s*\{[^}]*\}\s*(\w+)\s*;", text))


def c_functions(text):
    """{name: (return type, [parameter types])} of every TDC_C_API declaration."""
    functions = {}
    for m in re.finditer(r"\bTDC_C_API\s+([^;{(]*?)\b(\w+)\s*\(([^)]*)\)\s*;", text):
        ret, name, params = m.group(1), m.group(2), m.group(3)
        types = []
        for p in params.split(","):
            p = " ".join(p.replace("*", " * ").split())
            if p in ("", "void"):
                continue
            # The last word is the parameter's name unless the parameter is only a type.
            words = p.split(" ")
            if len(words) > 1 and re.fullmatch(r"\w+", words[-1]) and words[-2] != "const" \
                    and not (words[-1] in SCALARS or words[-1] in HANDLES):
                words = words[:-1]
            types.append(" ".join(words))
        functions[name] = (" ".join(ret.replace("*", " * ").split()), types)
    return functions


def c_callbacks(text):
    """{name: (return type, [parameter types])} of the function-pointer typedefs."""
    callbacks = {}
    for m in re.finditer(r"typedef\s+(\w+)\s*\(\s*\*\s*(\w+)\s*\)\s*\(([^)]*)\)\s*;", text):
        decl = c_functions(f"TDC_C_API {m.group(1)} {m.group(2)}({m.group(3)});")
        callbacks.update(decl)
    return callbacks


def c_structs(text):
    """{name: [field types]} of the structures (typedef struct name {...} name;)."""
    structs = {}
    for m in re.finditer(r"typedef\s+struct\s+\w*\s*\{([^}]*)\}\s*(\w+)\s*;", text):
        fields = []
        for decl in m.group(1).split(";"):
            words = decl.split()
            if len(words) >= 2:
                fields.append(" ".join(words[:-1]))
        structs[m.group(2)] = fields
    return structs


def cs_structs(text):
    """{name: [field types]} of the C# structs: their instance fields, in order."""
    structs = {}
    for m in re.finditer(r"\bstruct\s+(\w+)\s*\{", text):
        depth, i = 1, m.end()
        while depth and i < len(text):
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        body = text[m.end():i - 1]
        # Only the struct's own level: drop the bodies of its methods and properties.
        flat, depth = "", 0
        for ch in body:
            if ch == "{":
                depth += 1
            elif ch == "}":
                depth -= 1
                flat += ";"
            elif depth == 0:
                flat += ch
        fields = re.findall(r"(?:^|;)\s*(?:\[[^\]]*\]\s*)*(?:public|internal|private)\s+"
                            r"(?:readonly\s+)?([\w.]+)\s+\w+\s*(?=;)", flat)
        structs[m.group(1)] = fields
    return structs


def strip_cs_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def cs_enums(text):
    """{name: underlying type} of the C# enums (int when none is given)."""
    return {m.group(1): m.group(2) or "int"
            for m in re.finditer(r"\benum\s+(\w+)\s*(?::\s*(\w+))?\s*\{", text)}


def cs_imports(text):
    """{entry point: [(return type, [(modifier, type)])]} of every [DllImport] declaration."""
    imports = {}
    pattern = (r"\[DllImport\(([^\]]*)\)\]\s*((?:\w+\s+)*?)extern\s+([\w.\[\]]+)\s+(\w+)\s*"
               r"\(([^)]*)\)\s*;")
    for m in re.finditer(pattern, text):
        attrs, ret, name, params = m.group(1), m.group(3), m.group(4), m.group(5)
        entry = re.search(r"EntryPoint\s*=\s*\"(\w+)\"", attrs)
        if entry:
            name = entry.group(1)
        parsed = []
        for p in split_params(params):
            p = re.sub(r"\[\s*[A-Za-z][^\]]*\]", " ", p)  # [Out], [In], [MarshalAs(...)]
            words = p.split()
            if not words:
                continue
            modifier = "val"
            if words[0] in ("out", "ref", "in"):
                modifier, words = words[0], words[1:]
            if words[0] == "params":
                words = words[1:]
            cs_type = words[0]
            if cs_type.endswith("[]"):
                modifier, cs_type = "array", cs_type[:-2]
            parsed.append((modifier, cs_type))
        imports.setdefault(name, []).append((ret, parsed))
    return imports


def cs_delegates(text):
    """{name: [(return type, [(modifier, type)])]} of the delegates, parsed as imports are."""
    declarations = re.sub(r"\bdelegate\s+([\w.\[\]]+)\s+(\w+)\s*\(",
                          r"[DllImport(Lib)] extern \1 \2(",
                          "\n".join(re.findall(r"\bdelegate\s+[\w.\[\]]+\s+\w+\s*\([^)]*\)\s*;",
                                               text)))
    return cs_imports(declarations)


def split_params(params):
    """Splits at the commas outside brackets (attributes may hold commas)."""
    out, depth, current = [], 0, ""
    for ch in params:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(current)
            current = ""
        else:
            current += ch
    out.append(current)
    return [p for p in (s.strip() for s in out) if p]


class Mapper:
    """What C# parameter types may stand for each C type."""

    def __init__(self, enums_c, enums_cs):
        self.enums_c = enums_c
        self.int_enums = {name for name, base in enums_cs.items() if base in ("int", "Int32")}

    def value(self, base):
        """C# types of a C value of type `base` (no pointer)."""
        if base in SCALARS:
            if base == "tdc_status":
                return {"TDCStatus"}
            return {SCALARS[base]}
        if base in self.enums_c:
            # An int, or the C# enum of this C enum when it is int-sized (a byte-sized one
            # would pass a quarter of the value).
            return {"int"} | ({ENUMS[base]} & self.int_enums if base in ENUMS else set())
        if base in CALLBACKS:
            return {CALLBACKS[base]}
        return set()

    def allowed(self, c_type):
        """The (modifier, C# type) pairs that marshal as `c_type`."""
        words = c_type.split(" ")
        stars = words.count("*")
        const_pointee = words[0] == "const"
        base = " ".join(w for w in words if w not in ("const", "*"))
        intptr = {("val", "IntPtr")}
        if stars == 0:
            return {("val", t) for t in self.value(base)}
        if base == "void" and stars == 1:
            return intptr
        if base == "char" and stars == 1:
            if const_pointee:
                return intptr | {("val", "string"), ("array", "byte")}
            return intptr | {("array", "byte"), ("val", "StringBuilder")}
        if base == "char" and stars == 2 and const_pointee:
            return intptr | {("array", "string")}
        if base in HANDLES:
            handle_types = {"IntPtr"} | ({HANDLES[base]} if HANDLES[base] else set())
            if stars == 1:
                return {("val", t) for t in handle_types}
            if stars == 2:
                return {("out", t) for t in handle_types} | intptr
            return set()
        if stars != 1:
            return set()
        pointees = self.value(base) | ({STRUCTS[base]} if base in STRUCTS else set())
        # A pointer to a value: an array, or a single value in (ref/in) or, unless the C type is
        # const, out.
        modifiers = ("array", "ref", "in") if const_pointee else ("array", "ref", "out")
        return intptr | {(m, t) for m in modifiers for t in pointees}

    def returns(self, c_type):
        if c_type == "void":
            return {"void"}
        if c_type == "const char *":
            return {"IntPtr"}  # a string return would be freed by the marshaller
        return self.value(c_type)


def describe(param):
    modifier, cs_type = param
    if modifier == "array":
        return cs_type + "[]"
    if modifier == "val":
        return cs_type
    return f"{modifier} {cs_type}"


def compare(c_text, cs_text):
    """The list of disagreements, one text per function, and the number of C functions."""
    c_text = strip_c_comments(c_text)
    cs_text = strip_cs_comments(cs_text)
    functions = c_functions(c_text)
    imports = cs_imports(cs_text)
    mapper = Mapper(c_enums(c_text), cs_enums(cs_text))
    problems = []
    for name in sorted(functions):
        if name not in imports:
            problems.append(f"{name}: no [DllImport] declaration")
            continue
        if len(imports[name]) > 1:
            problems.append(f"{name}: declared {len(imports[name])} times")
        problems += compare_one(name, functions[name], imports[name][0], mapper)
    for name in sorted(set(imports) - set(functions)):
        problems.append(f"{name}: declared in C# but not exported by the C interface")
    # The callbacks the library calls: each delegate as its function-pointer type.
    delegates = cs_delegates(cs_text)
    for name, (ret, params) in sorted(c_callbacks(c_text).items()):
        cs_name = CALLBACKS.get(name)
        if cs_name is None:
            problems.append(f"{name}: a callback type this check does not know")
        elif cs_name not in delegates:
            problems.append(f"{name}: no delegate {cs_name}")
        else:
            problems += compare_one(f"{name} (delegate {cs_name})", (ret, params),
                                    delegates[cs_name][0], mapper)
    # The structures passed by pointer: fields of the same sizes, in the same order.
    managed = cs_structs(cs_text)
    enum_bases = cs_enums(cs_text)
    for name, fields in sorted(c_structs(c_text).items()):
        cs_name = STRUCTS.get(name)
        if cs_name is None:
            continue  # opaque or not passed to .NET
        if cs_name not in managed:
            problems.append(f"{name}: no struct {cs_name}")
            continue
        cs_fields = managed[cs_name]
        if len(cs_fields) != len(fields):
            problems.append(f"{name} (struct {cs_name}): {len(cs_fields)} fields, the C "
                            f"structure has {len(fields)}")
            continue
        for i, (c_type, cs_type) in enumerate(zip(fields, cs_fields)):
            want = SCALARS.get(c_type)
            got = FIELD_BASES.get(enum_bases.get(cs_type), enum_bases.get(cs_type)) \
                if cs_type in enum_bases else cs_type
            if want is None or got != want:
                problems.append(f"{name} (struct {cs_name}): field {i + 1} is {cs_type}, the C "
                                f"field is {c_type}")
    return problems, len(functions)


def compare_one(name, c_decl, cs_decl, mapper):
    """The disagreements of one C declaration and its C# counterpart."""
    ret, params = c_decl
    cs_ret, cs_params = cs_decl
    problems = []
    if cs_ret not in mapper.returns(ret):
        problems.append(f"{name}: returns {cs_ret}, the C declaration returns {ret}")
    if len(cs_params) != len(params):
        problems.append(f"{name}: {len(cs_params)} parameters, the C declaration has "
                        f"{len(params)}")
        return problems
    for i, (c_type, cs_param) in enumerate(zip(params, cs_params)):
        allowed = mapper.allowed(c_type)
        if not allowed:
            problems.append(f"{name}: parameter {i + 1} is of a C type this check does not "
                            f"know ({c_type})")
        elif cs_param not in allowed:
            choices = ", ".join(sorted(describe(a) for a in allowed))
            problems.append(f"{name}: parameter {i + 1} is {describe(cs_param)}, the C type "
                            f"{c_type} needs one of: {choices}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--header", action="append", required=True)
    parser.add_argument("--cs", action="append", required=True)
    args = parser.parse_args()
    c_text = "\n".join(open(h, encoding="utf-8").read() for h in args.header)
    cs_text = "\n".join(open(f, encoding="utf-8").read() for f in args.cs)
    problems, count = compare(c_text, cs_text)
    if count == 0:
        print("no TDC_C_API function found in the headers", file=sys.stderr)
        return 1
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} disagreement(s) between the C headers and the P/Invoke "
              f"declarations", file=sys.stderr)
        return 1
    print(f"{count} C functions, each with its P/Invoke declaration")
    return 0


if __name__ == "__main__":
    sys.exit(main())
