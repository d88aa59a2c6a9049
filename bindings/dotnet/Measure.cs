// Measurements on streams of time tags (tdc_c_measure.h) and recordings read back
// (tdc_c_recording.h): thin wrappers over the C interface.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

namespace VORKAN_DOTNET
{
    internal static class NativeMeasure
    {
        private const string Lib = "tdc_c";

        [DllImport(Lib)] internal static extern TDCStatus tdc_bin_width(double requested, double unit, out double used, out ulong units, out int rounded);

        [DllImport(Lib)] internal static extern TDCStatus tdc_stream_create(double unit, double reorderWindow, out StreamHandle stream);
        [DllImport(Lib)] internal static extern void tdc_stream_destroy(IntPtr stream);
        [DllImport(Lib)] internal static extern TDCStatus tdc_stream_add_delayed(StreamHandle s, byte input, double delay, out byte channel);
        [DllImport(Lib)] internal static extern TDCStatus tdc_stream_add_combined(StreamHandle s, byte[] inputs, UIntPtr count, out byte channel);
        [DllImport(Lib)] internal static extern TDCStatus tdc_stream_add_gated(StreamHandle s, byte input, byte gate, double window, out byte channel);
        [DllImport(Lib)] internal static extern TDCStatus tdc_stream_add_divided(StreamHandle s, byte input, uint n, out byte channel);
        [DllImport(Lib)] internal static extern TDCStatus tdc_stream_push(StreamHandle s, TimeTag[] tags, UIntPtr count);
        [DllImport(Lib)] internal static extern TDCStatus tdc_stream_flush(StreamHandle s);
        [DllImport(Lib)] internal static extern TDCStatus tdc_stream_counts(StreamHandle s, out ulong delivered, out ulong outOfOrder);
        [DllImport(Lib)] internal static extern TDCStatus tdc_stream_note_lost(StreamHandle s, ulong totalLost);
        [DllImport(Lib)] internal static extern TDCStatus tdc_stream_add_lost(StreamHandle s, ulong tags);
        [DllImport(Lib)] internal static extern TDCStatus tdc_stream_lost(StreamHandle s, out ulong lost);
        [DllImport(Lib)] internal static extern TDCStatus tdc_measurement_losses(MeasurementHandle m, out ulong lostTags, out double lostTime, out int exact);

        [DllImport(Lib)] internal static extern TDCStatus tdc_countrate_create(StreamHandle s, byte[] channels, UIntPtr count, out MeasurementHandle m);
        [DllImport(Lib)] internal static extern TDCStatus tdc_counttrace_create(StreamHandle s, byte[] channels, UIntPtr count, double binWidth, UIntPtr bins, out MeasurementHandle m);
        [DllImport(Lib)] internal static extern TDCStatus tdc_coincidences_create(StreamHandle s, byte[] channels, UIntPtr[] groupSizes, UIntPtr groups, double window, out MeasurementHandle m);
        [DllImport(Lib)] internal static extern TDCStatus tdc_correlation_create(StreamHandle s, byte a, byte b, double range, double binWidth, out MeasurementHandle m);
        [DllImport(Lib)] internal static extern TDCStatus tdc_startstop_create(StreamHandle s, byte start, byte stop, double binWidth, UIntPtr bins, int singleStart, out MeasurementHandle m);
        [DllImport(Lib)] internal static extern void tdc_measurement_destroy(IntPtr m);
        [DllImport(Lib)] internal static extern TDCStatus tdc_measurement_start(MeasurementHandle m);
        [DllImport(Lib)] internal static extern TDCStatus tdc_measurement_stop(MeasurementHandle m);
        [DllImport(Lib)] internal static extern TDCStatus tdc_measurement_clear(MeasurementHandle m);
        [DllImport(Lib)] internal static extern TDCStatus tdc_measurement_status(MeasurementHandle m, out int running, out double duration);
        [DllImport(Lib)] internal static extern TDCStatus tdc_measurement_bin_width(MeasurementHandle m, out double used, out int rounded);
        [DllImport(Lib)] internal static extern TDCStatus tdc_measurement_counts(MeasurementHandle m, ulong[] counts, UIntPtr capacity, out UIntPtr count);
        [DllImport(Lib)] internal static extern TDCStatus tdc_measurement_edges(MeasurementHandle m, double[] edges, UIntPtr capacity, out UIntPtr count);
        [DllImport(Lib)] internal static extern TDCStatus tdc_correlation_g2(MeasurementHandle m, double[] g2, UIntPtr capacity, out UIntPtr count, out ulong countsA, out ulong countsB);

        [DllImport(Lib)] internal static extern TDCStatus tdc_recording_open(string[] files, UIntPtr count, double from, double to, out RecordingHandle recording);
        [DllImport(Lib)] internal static extern TDCStatus tdc_recording_info(RecordingHandle r, out double unit, out ulong count);
        [DllImport(Lib)] internal static extern TDCStatus tdc_recording_read(RecordingHandle r, [Out] TimeTag[] tags, UIntPtr max, out UIntPtr got);
        [DllImport(Lib)] internal static extern TDCStatus tdc_recording_close(IntPtr r);

        /// Reads an array through a function that fills it and reports the size it needs.
        internal static T[] Array<T>(Func<T[], Tuple<TDCStatus, ulong>> read)
        {
            var values = new T[0];
            for (int attempt = 0; attempt < 3; attempt++)
            {
                var result = read(values);
                if (result.Item1 == TDCStatus.Ok)
                {
                    if ((ulong)values.Length != result.Item2) System.Array.Resize(ref values, (int)result.Item2);
                    return values;
                }
                if (result.Item1 != TDCStatus.BufferTooSmall) Native.Check(result.Item1);
                values = new T[result.Item2];
            }
            throw new TDCException(TDCStatus.Internal, "data changed size while read");
        }
    }

    internal sealed class StreamHandle : SafeHandle
    {
        private StreamHandle() : base(IntPtr.Zero, true) { }
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle()
        {
            NativeMeasure.tdc_stream_destroy(handle);
            return true;
        }
    }

    internal sealed class MeasurementHandle : SafeHandle
    {
        private MeasurementHandle() : base(IntPtr.Zero, true) { }
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle()
        {
            NativeMeasure.tdc_measurement_destroy(handle);
            return true;
        }
    }

    internal sealed class RecordingHandle : SafeHandle
    {
        private RecordingHandle() : base(IntPtr.Zero, true) { }
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle()
        {
            NativeMeasure.tdc_recording_close(handle);
            return true;
        }
    }

    /// <summary>The bin width a software histogram uses: whole units of the data.</summary>
    public struct BinWidth
    {
        public double Seconds;
        public ulong Units;
        public bool Rounded;

        /// <summary>The width used for `requested` seconds on data of `unit` seconds.</summary>
        public static BinWidth For(double requested, double unit)
        {
            BinWidth w;
            int rounded;
            Native.Check(NativeMeasure.tdc_bin_width(requested, unit, out w.Seconds, out w.Units, out rounded));
            w.Rounded = rounded != 0;
            return w;
        }
    }

    /// <summary>A recording (one file, several, or the pattern of a rotated series) read back
    /// as one sequence of tags, in chunks.</summary>
    public sealed class Recording : IDisposable
    {
        internal readonly RecordingHandle handle;

        /// <summary>Opens the files; `from` and `to` (seconds after the first tag, negative for
        /// open) cut it.</summary>
        public Recording(string[] files, double from = -1, double to = -1)
        {
            Native.Check(NativeMeasure.tdc_recording_open(files, new UIntPtr((uint)files.Length), from, to, out handle));
        }

        /// <summary>Seconds per unit of the tags' times.</summary>
        public double Unit
        {
            get
            {
                double unit;
                ulong count;
                Native.Check(NativeMeasure.tdc_recording_info(handle, out unit, out count));
                return unit;
            }
        }

        /// <summary>The next tags, at most `max`; empty at the end.</summary>
        public TimeTag[] Read(int max = 65536)
        {
            var tags = new TimeTag[max];
            UIntPtr got;
            Native.Check(NativeMeasure.tdc_recording_read(handle, tags, new UIntPtr((uint)max), out got));
            if ((int)got.ToUInt32() != max) System.Array.Resize(ref tags, (int)got.ToUInt32());
            return tags;
        }

        public void Dispose()
        {
            handle.Dispose();
        }
    }

    /// <summary>A stream of time tags that measurements attach to: fed live from a time-tagging
    /// module (Attach) or from a recording (Replay). One thread at a time feeds it; measurements
    /// are read from any thread.</summary>
    public sealed class TagStream : IDisposable
    {
        internal readonly StreamHandle handle;
        private readonly double unit;
        private TTMModule_wrapper attached;  // the time tagger of Attach, whose losses Flush takes in

        /// <summary>Tags' times in units of `unit` seconds; tags up to `reorderWindow` seconds
        /// late are put back in order.</summary>
        public TagStream(double unit, double reorderWindow = 0)
        {
            this.unit = unit;
            Native.Check(NativeMeasure.tdc_stream_create(unit, reorderWindow, out handle));
        }

        public double Unit { get { return unit; } }

        /// <summary>Virtual channel: the tags of `input` moved by `delay` seconds (either sign).</summary>
        public byte AddDelayed(byte input, double delay)
        {
            byte c;
            Native.Check(NativeMeasure.tdc_stream_add_delayed(handle, input, delay, out c));
            return c;
        }

        /// <summary>Virtual channel: the tags of any of `inputs`.</summary>
        public byte AddCombined(params byte[] inputs)
        {
            byte c;
            Native.Check(NativeMeasure.tdc_stream_add_combined(handle, inputs, new UIntPtr((uint)inputs.Length), out c));
            return c;
        }

        /// <summary>Virtual channel: the tags of `input` at most `window` seconds after a tag of `gate`.</summary>
        public byte AddGated(byte input, byte gate, double window)
        {
            byte c;
            Native.Check(NativeMeasure.tdc_stream_add_gated(handle, input, gate, window, out c));
            return c;
        }

        /// <summary>Virtual channel: every n-th tag of `input`.</summary>
        public byte AddDivided(byte input, uint n)
        {
            byte c;
            Native.Check(NativeMeasure.tdc_stream_add_divided(handle, input, n, out c));
            return c;
        }

        public void Push(TimeTag[] tags)
        {
            Native.Check(NativeMeasure.tdc_stream_push(handle, tags, new UIntPtr((uint)tags.Length)));
        }

        /// <summary>The end of the data: delivers every tag still held back. A stream attached to
        /// a time tagger first takes in the tags it lost (call it after the tagger stopped).</summary>
        public void Flush()
        {
            if (attached != null) NoteLost(attached.LostEvents);
            Native.Check(NativeMeasure.tdc_stream_flush(handle));
        }

        /// <summary>The instrument's count of lost tags since its acquisition started: what it
        /// grew by since the last call counts as lost for the measurements running, which leave the
        /// tag time those tags stand for out of their duration (see Measurement.Losses).</summary>
        public void NoteLost(ulong totalLost)
        {
            Native.Check(NativeMeasure.tdc_stream_note_lost(handle, totalLost));
        }

        /// <summary>`tags` more tags were lost (by the instrument, or on their way here).</summary>
        public void AddLost(ulong tags)
        {
            Native.Check(NativeMeasure.tdc_stream_add_lost(handle, tags));
        }

        /// <summary>Tags lost, as given to NoteLost and AddLost.</summary>
        public ulong Lost
        {
            get
            {
                ulong lost;
                Native.Check(NativeMeasure.tdc_stream_lost(handle, out lost));
                return lost;
            }
        }

        /// <summary>Starts the module tagging `channels` into this stream, in the time unit
        /// `unitFs` (0: the TDC's LSB, which must then be this stream's unit; else unitFs * 1e-15
        /// seconds, longer than the LSB).</summary>
        public void Attach(TTMModule_wrapper ttm, IDictionary<byte, Edge> channels, ulong unitFs = 0)
        {
            attached = ttm;
            ttm.Start(channels, unitFs, Push);
        }

        /// <summary>Pushes every tag of the recording, in chunks, and flushes; returns the tags pushed.</summary>
        public ulong Replay(Recording recording, int chunk = 65536)
        {
            ulong n = 0;
            for (var tags = recording.Read(chunk); tags.Length != 0; tags = recording.Read(chunk))
            {
                Push(tags);
                n += (ulong)tags.Length;
            }
            Flush();
            return n;
        }

        public ulong Delivered
        {
            get
            {
                ulong delivered, late;
                Native.Check(NativeMeasure.tdc_stream_counts(handle, out delivered, out late));
                return delivered;
            }
        }

        public ulong OutOfOrder
        {
            get
            {
                ulong delivered, late;
                Native.Check(NativeMeasure.tdc_stream_counts(handle, out delivered, out late));
                return late;
            }
        }

        public void Dispose()
        {
            handle.Dispose();
        }
    }

    /// <summary>What the instrument lost while a measurement ran.</summary>
    public struct Losses
    {
        public readonly ulong Tags;
        public readonly double Time;
        public readonly bool Exact;

        public Losses(ulong tags, double time, bool exact)
        {
            Tags = tags;
            Time = time;
            Exact = exact;
        }
    }

    /// <summary>A measurement on a TagStream: accumulates between Start and Stop; Counts can be
    /// read at any time.</summary>
    public abstract class Measurement : IDisposable
    {
        internal readonly MeasurementHandle handle;

        internal Measurement(MeasurementHandle handle) { this.handle = handle; }

        public void Start() { Native.Check(NativeMeasure.tdc_measurement_start(handle)); }
        public void Stop() { Native.Check(NativeMeasure.tdc_measurement_stop(handle)); }
        public void Clear() { Native.Check(NativeMeasure.tdc_measurement_clear(handle)); }

        public bool IsRunning
        {
            get
            {
                int running;
                double duration;
                Native.Check(NativeMeasure.tdc_measurement_status(handle, out running, out duration));
                return running != 0;
            }
        }

        /// <summary>Tag time covered while running, in seconds, less the time the instrument lost
        /// tags in (Losses).</summary>
        public double Duration
        {
            get
            {
                int running;
                double duration;
                Native.Check(NativeMeasure.tdc_measurement_status(handle, out running, out duration));
                return duration;
            }
        }

        /// <summary>What the instrument lost while the measurement ran: the tags, the tag time in
        /// seconds they stand for (left out of Duration), and whether that time is exact (true only
        /// when nothing was lost; otherwise estimated from the share of lost tags).</summary>
        public Losses Losses
        {
            get
            {
                ulong tags;
                double time;
                int exact;
                Native.Check(NativeMeasure.tdc_measurement_losses(handle, out tags, out time, out exact));
                return new Losses(tags, time, exact != 0);
            }
        }

        public ulong[] Counts
        {
            get
            {
                return NativeMeasure.Array<ulong>(a =>
                {
                    UIntPtr n;
                    var st = NativeMeasure.tdc_measurement_counts(handle, a, new UIntPtr((uint)a.Length), out n);
                    return Tuple.Create(st, n.ToUInt64());
                });
            }
        }

        public void Dispose()
        {
            handle.Dispose();
        }
    }

    /// <summary>A measurement with bins of time.</summary>
    public abstract class BinnedMeasurement : Measurement
    {
        private readonly double unit;

        internal BinnedMeasurement(MeasurementHandle handle, double unit) : base(handle) { this.unit = unit; }

        /// <summary>Bin edges in seconds, one more than bins.</summary>
        public double[] Edges
        {
            get
            {
                return NativeMeasure.Array<double>(a =>
                {
                    UIntPtr n;
                    var st = NativeMeasure.tdc_measurement_edges(handle, a, new UIntPtr((uint)a.Length), out n);
                    return Tuple.Create(st, n.ToUInt64());
                });
            }
        }

        /// <summary>The bin width used (whole units of the data) and whether it was rounded.</summary>
        public BinWidth BinWidth
        {
            get
            {
                BinWidth w;
                int rounded;
                Native.Check(NativeMeasure.tdc_measurement_bin_width(handle, out w.Seconds, out rounded));
                w.Rounded = rounded != 0;
                w.Units = (ulong)Math.Round(w.Seconds / unit);
                return w;
            }
        }
    }

    /// <summary>Events per channel (Counts: one per channel).</summary>
    public sealed class CountRate : Measurement
    {
        public CountRate(TagStream stream, params byte[] channels) : base(Create(stream, channels)) { }

        private static MeasurementHandle Create(TagStream stream, byte[] channels)
        {
            MeasurementHandle h;
            Native.Check(NativeMeasure.tdc_countrate_create(stream.handle, channels, new UIntPtr((uint)channels.Length), out h));
            return h;
        }
    }

    /// <summary>Counts per channel in the newest `bins` bins (Counts: channel by channel, oldest bin first).</summary>
    public sealed class CountTrace : BinnedMeasurement
    {
        public CountTrace(TagStream stream, byte[] channels, double binWidth, int bins)
            : base(Create(stream, channels, binWidth, bins), stream.Unit) { }

        private static MeasurementHandle Create(TagStream stream, byte[] channels, double binWidth, int bins)
        {
            MeasurementHandle h;
            Native.Check(NativeMeasure.tdc_counttrace_create(stream.handle, channels, new UIntPtr((uint)channels.Length), binWidth, new UIntPtr((uint)bins), out h));
            return h;
        }
    }

    /// <summary>N-fold coincidences of channel groups within a window (Counts: one per group).</summary>
    public sealed class Coincidences : Measurement
    {
        public Coincidences(TagStream stream, byte[][] groups, double window) : base(Create(stream, groups, window)) { }

        private static MeasurementHandle Create(TagStream stream, byte[][] groups, double window)
        {
            var all = new List<byte>();
            var sizes = new UIntPtr[groups.Length];
            for (int g = 0; g < groups.Length; g++)
            {
                all.AddRange(groups[g]);
                sizes[g] = new UIntPtr((uint)groups[g].Length);
            }
            MeasurementHandle h;
            Native.Check(NativeMeasure.tdc_coincidences_create(stream.handle, all.ToArray(), sizes, new UIntPtr((uint)groups.Length), window, out h));
            return h;
        }
    }

    /// <summary>Histogram of t_b - t_a over [-range, +range), with g(2).</summary>
    public sealed class Correlation : BinnedMeasurement
    {
        public Correlation(TagStream stream, byte a, byte b, double range, double binWidth)
            : base(Create(stream, a, b, range, binWidth), stream.Unit) { }

        private static MeasurementHandle Create(TagStream stream, byte a, byte b, double range, double binWidth)
        {
            MeasurementHandle h;
            Native.Check(NativeMeasure.tdc_correlation_create(stream.handle, a, b, range, binWidth, out h));
            return h;
        }

        /// <summary>Normalised g(2) per bin (0 while a channel had no tags).</summary>
        public double[] G2
        {
            get
            {
                return NativeMeasure.Array<double>(v =>
                {
                    UIntPtr n;
                    ulong a, b;
                    var st = NativeMeasure.tdc_correlation_g2(handle, v, new UIntPtr((uint)v.Length), out n, out a, out b);
                    return Tuple.Create(st, n.ToUInt64());
                });
            }
        }
    }

    /// <summary>Start-stop (lifetime) histogram from 0.</summary>
    public sealed class StartStop : BinnedMeasurement
    {
        public StartStop(TagStream stream, byte start, byte stop, double binWidth, int bins, bool singleStart = false)
            : base(Create(stream, start, stop, binWidth, bins, singleStart), stream.Unit) { }

        private static MeasurementHandle Create(TagStream stream, byte start, byte stop, double binWidth, int bins, bool singleStart)
        {
            MeasurementHandle h;
            Native.Check(NativeMeasure.tdc_startstop_create(stream.handle, start, stop, binWidth, new UIntPtr((uint)bins), singleStart ? 1 : 0, out h));
            return h;
        }
    }
}
