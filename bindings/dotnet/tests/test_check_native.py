#!/usr/bin/env python3
"""The comparison of C declarations with P/Invoke declarations finds each kind of disagreement
(and none where the two agree)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_native  # noqa: E402

HEADER = """
#define TDC_C_API __attribute__((visibility("default")))
typedef enum tdc_status { TDC_OK = 0 } tdc_status;
typedef enum tdc_edge { TDC_EDGE_NONE = 0 } tdc_edge;
typedef struct tdc_stream tdc_stream;
typedef struct tdc_measurement tdc_measurement;
typedef struct tdc_timetag { uint8_t channel; uint8_t edge; uint64_t time; } tdc_timetag;
typedef int (*tdc_ttm_callback)(void* user, const tdc_timetag* tags, size_t count);
/* TDC_C_API int tdc_in_a_comment(void); */
TDC_C_API const char* tdc_last_error(void);
TDC_C_API tdc_status tdc_stream_push(tdc_stream* stream, const tdc_timetag* tags,
                                     size_t count);
TDC_C_API tdc_status tdc_edge_of(tdc_measurement* m, tdc_edge edge, tdc_edge* out,
                                 const char* const* files, char* buffer);
"""

AGREEING = """
enum TDCStatus { Ok = 0 }
enum Edge : byte { None = 0 }
public struct TimeTag
{
    public byte Channel;
    public Edge Edge;
    public ulong Time;
    public double Seconds(double unit) { return Time * unit; }
}
delegate int NativeTimeTagCallback(IntPtr user, IntPtr tags, UIntPtr count);
[DllImport(Lib)] internal static extern IntPtr tdc_last_error();
[DllImport(Lib)] internal static extern TDCStatus tdc_stream_push(StreamHandle s,
    TimeTag[] tags, UIntPtr count);
[DllImport(Lib, EntryPoint = "tdc_edge_of")] internal static extern TDCStatus EdgeOf(
    MeasurementHandle m, int edge, out int edge2, string[] files, [Out] byte[] buffer);
"""


class CompareTest(unittest.TestCase):
    def test_agreeing_declarations_pass(self):
        problems, count = check_native.compare(HEADER, AGREEING)
        self.assertEqual(problems, [])
        self.assertEqual(count, 3)  # the one in a comment is not a function

    def test_each_disagreement_is_named(self):
        # (what is changed in the C# text, from, to, what the report says)
        cases = [
            ("a function without declaration",
             "[DllImport(Lib)] internal static extern IntPtr tdc_last_error();", "",
             "tdc_last_error: no [DllImport] declaration"),
            ("a string return the marshaller would free", "extern IntPtr tdc_last_error",
             "extern string tdc_last_error", "tdc_last_error: returns string"),
            ("a parameter missing", "TimeTag[] tags, UIntPtr count", "TimeTag[] tags",
             "tdc_stream_push: 2 parameters, the C declaration has 3"),
            ("an array of another element type", "TimeTag[] tags", "byte[] tags",
             "tdc_stream_push: parameter 2 is byte[]"),
            ("out for a const pointer", "TimeTag[] tags", "out TimeTag tags",
             "tdc_stream_push: parameter 2 is out TimeTag"),
            ("another handle class", "StreamHandle s", "MeasurementHandle s",
             "tdc_stream_push: parameter 1 is MeasurementHandle"),
            ("a byte-sized enum for a C enum", "int edge,", "Edge edge,",
             "tdc_edge_of: parameter 2 is Edge"),
            ("a pointer taken by value", "out int edge2", "int edge2",
             "tdc_edge_of: parameter 3 is int"),
            ("one string for an array of strings", "string[] files", "string files",
             "tdc_edge_of: parameter 4 is string"),
            ("a delegate of another shape", "IntPtr tags, UIntPtr count);\n[",
             "IntPtr tags, uint count);\n[",
             "tdc_ttm_callback (delegate NativeTimeTagCallback): parameter 3 is uint"),
            ("a structure's field of another size", "public Edge Edge;", "public int Edge;",
             "tdc_timetag (struct TimeTag): field 2 is int"),
            ("a structure's field missing", "public ulong Time;", "",
             "tdc_timetag (struct TimeTag): 2 fields, the C structure has 3"),
            ("a declaration of no C function", "internal static extern IntPtr tdc_last_error();",
             "internal static extern IntPtr tdc_last_error();\n"
             "[DllImport(Lib)] internal static extern void tdc_gone();",
             "tdc_gone: declared in C# but not exported by the C interface"),
        ]
        for what, old, new, said in cases:
            with self.subTest(what):
                self.assertIn(old, AGREEING)
                problems, _ = check_native.compare(HEADER, AGREEING.replace(old, new, 1))
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(said), problems)


if __name__ == "__main__":
    unittest.main()
