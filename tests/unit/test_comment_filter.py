#!/usr/bin/env python3
"""The Doxygen input filter (docs/api/comment_filter.py) turns the plain comments of declarations
into documentation comments, also inside C typedef structs and enums, and leaves the comments of
function bodies alone. Usage: test_comment_filter.py docs/api"""
import os
import sys
import unittest

sys.path.insert(0, os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "docs/api")
sys.dont_write_bytecode = True
import comment_filter  # noqa: E402


def filtered(text):
    return comment_filter.filter_text(text, "example.h").split("\n")


class MemberComments(unittest.TestCase):
    def test_members_of_scopes_are_documented_and_bodies_are_not(self):
        cases = [
            # (what, source lines, the line looked at, what it becomes)
            ("typedef struct, trailing C comment",
             ["int x;", "typedef struct tdc_point {", "  double t; /* seconds */", "} tdc_point;"],
             2, "  double t; /**< seconds */"),
            ("typedef struct, C block above",
             ["int x;", "typedef struct tdc_point {", "  /* The channel. */", "  unsigned ch;",
              "} tdc_point;"],
             2, "  /** The channel. */"),
            ("typedef enum, trailing C comment",
             ["int x;", "typedef enum tdc_kind {", "  TDC_A = 0, /* the first */", "  TDC_B = 1",
              "} tdc_kind;"],
             2, "  TDC_A = 0, /**< the first */"),
            ("typedef struct with the brace on the next line",
             ["int x;", "typedef struct tdc_pair", "{", "  int a; // first", "} tdc_pair;"],
             3, "  int a; ///< first"),
            ("C++ struct, trailing comment",
             ["int x;", "struct Point {", "  double t;  // seconds", "};"],
             2, "  double t;  ///< seconds"),
            ("function body stays plain",
             ["int x;", "inline int f() {", "  int a; // local", "  return a;", "}"],
             2, "  int a; // local"),
            ("forward typedef does not open a scope",
             ["int x;", "typedef struct tdc_h tdc_h;", "inline int g() {", "  int a; // local",
              "  return a;", "}"],
             3, "  int a; // local"),
        ]
        for what, lines, index, expected in cases:
            with self.subTest(what):
                self.assertEqual(filtered("\n".join(lines))[index], expected)


if __name__ == "__main__":
    unittest.main()
