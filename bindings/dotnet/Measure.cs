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
        [DllImport(Lib)] internal static extern int tdc_stream_ttm_callback(IntPtr user, IntPtr tags, UIntPtr count);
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
        [DllImport(Lib)] internal static extern TDCStatus tdc_startstop_starts(MeasurementHandle m, out ulong starts, out ulong stops);
        [DllImport(Lib)] internal static extern TDCStatus tdc_fit_decay(double[] edges, ulong[] counts, UIntPtr bins, UIntPtr components, double start, double end, double[] tau, double[] tauError, double[] amplitude, out double background, out double from, out double to, out double chi2PerDof, out int converged);
        [DllImport(Lib)] internal static extern TDCStatus tdc_multitau_create(StreamHandle s, byte a, byte b, double maxLag, double baseWidth, uint lagsPerOctave, UIntPtr fineBins, out MeasurementHandle m);
        [DllImport(Lib)] internal static extern TDCStatus tdc_multitau_lags(MeasurementHandle m, double[] lags, double[] widths, double[] g2, UIntPtr capacity, out UIntPtr count, out ulong countsA, out ulong countsB);
        [DllImport(Lib)] internal static extern TDCStatus tdc_markercounts_create(StreamHandle s, byte[] channels, UIntPtr count, byte begin, byte end, double length, UIntPtr maxWindows, out MeasurementHandle m);
        [DllImport(Lib)] internal static extern TDCStatus tdc_markercounts_windows(MeasurementHandle m, double[] starts, double[] lengths, UIntPtr capacity, out UIntPtr count, out ulong closed);
        [DllImport(Lib)] internal static extern TDCStatus tdc_flim_create(StreamHandle s, byte pixel, byte line, byte frame, byte photon, byte sync, uint pixels, uint lines, double histogramBinWidth, UIntPtr histogramBins, out MeasurementHandle m);
        [DllImport(Lib)] internal static extern TDCStatus tdc_flim_mean_arrival(MeasurementHandle m, int lastFrame, double[] mean, UIntPtr capacity, out UIntPtr count, out ulong frames, out ulong outside);
        [DllImport(Lib)] internal static extern TDCStatus tdc_flim_histograms(MeasurementHandle m, ulong[] counts, UIntPtr capacity, out UIntPtr count);
        [DllImport(Lib)] internal static extern TDCStatus tdc_flim_frame_counts(MeasurementHandle m, ulong[] frameCounts, UIntPtr capacity, out UIntPtr count, out ulong photons, out ulong frameMarkers);
        [DllImport(Lib)] internal static extern TDCStatus tdc_stability_create(StreamHandle s, byte channel, double period, UIntPtr maxEdges, out MeasurementHandle m);
        [DllImport(Lib)] internal static extern TDCStatus tdc_stability_deviations(MeasurementHandle m, double[] taus, double[] adev, double[] mdev, double[] tdev, UIntPtr capacity, out UIntPtr count);
        [DllImport(Lib)] internal static extern TDCStatus tdc_stability_traces(MeasurementHandle m, double[] phase, double[] frequency, UIntPtr capacity, out UIntPtr count, out ulong edges);
        [DllImport(Lib)] internal static extern TDCStatus tdc_stability_period(MeasurementHandle m, out double period, out double measuredPeriod);
        [DllImport(Lib)] internal static extern TDCStatus tdc_hist2d_create(StreamHandle s, byte start, byte x, byte y, double xBinWidth, UIntPtr xBins, double yBinWidth, UIntPtr yBins, out MeasurementHandle m);
        [DllImport(Lib)] internal static extern TDCStatus tdc_hist2d_starts(MeasurementHandle m, out ulong starts, out ulong missed);
        [DllImport(Lib)] internal static extern TDCStatus tdc_timediff_create(StreamHandle s, byte start, byte stop, byte sweep, double binWidth, UIntPtr bins, UIntPtr rows, int stopAfterLastRow, out MeasurementHandle m);
        [DllImport(Lib)] internal static extern TDCStatus tdc_timediff_rows(MeasurementHandle m, ulong[] rowStarts, UIntPtr capacity, out UIntPtr count, out ulong afterLastRow, out ulong sweeps);
        [DllImport(Lib)] internal static extern TDCStatus tdc_logstartstop_create(StreamHandle s, byte start, byte stop, double first, double last, UIntPtr bins, out MeasurementHandle m);
        [DllImport(Lib)] internal static extern TDCStatus tdc_logcorrelation_create(StreamHandle s, byte a, byte b, double first, double last, UIntPtr bins, out MeasurementHandle m);
        [DllImport(Lib)] internal static extern void tdc_measurement_destroy(IntPtr m);
        [DllImport(Lib)] internal static extern TDCStatus tdc_measurement_start(MeasurementHandle m);
        [DllImport(Lib)] internal static extern TDCStatus tdc_measurement_stop(MeasurementHandle m);
        [DllImport(Lib)] internal static extern TDCStatus tdc_measurement_clear(MeasurementHandle m);
        [DllImport(Lib)] internal static extern TDCStatus tdc_measurement_status(MeasurementHandle m, out int running, out double duration);
        [DllImport(Lib)] internal static extern TDCStatus tdc_measurement_bin_width(MeasurementHandle m, out double used, out int rounded);
        [DllImport(Lib)] internal static extern TDCStatus tdc_measurement_counts(MeasurementHandle m, ulong[] counts, UIntPtr capacity, out UIntPtr count);
        [DllImport(Lib)] internal static extern TDCStatus tdc_measurement_edges(MeasurementHandle m, double[] edges, UIntPtr capacity, out UIntPtr count);
        [DllImport(Lib)] internal static extern TDCStatus tdc_measurement_note(MeasurementHandle m, byte[] buffer, UIntPtr size, out UIntPtr needed);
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

        /// Reads several arrays through one function: `read(n)` allocates its arrays of `n`
        /// values, fills them and reports the size it needs; returns that size, which the
        /// arrays (trimmed with Trim) then hold.
        internal static int Sized(Func<int, Tuple<TDCStatus, ulong>> read)
        {
            int size = 0;
            for (int attempt = 0; attempt < 3; attempt++)
            {
                var result = read(size);
                if (result.Item1 == TDCStatus.Ok) return (int)result.Item2;
                if (result.Item1 != TDCStatus.BufferTooSmall) Native.Check(result.Item1);
                size = checked((int)result.Item2);
            }
            throw new TDCException(TDCStatus.Internal, "data changed size while read");
        }

        internal static T[] Trim<T>(T[] values, int size)
        {
            if (values.Length != size) System.Array.Resize(ref values, size);
            return values;
        }

        internal static UIntPtr Size(int n)
        {
            if (n < 0) throw new ArgumentOutOfRangeException("n", n, "a size can't be negative");
            return new UIntPtr((uint)n);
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
        /// seconds, longer than the LSB). The tags go from the library's batch straight into the
        /// stream (the library's tdc_stream_ttm_callback), without a copy into managed
        /// arrays.</summary>
        public void Attach(TTMModule_wrapper ttm, IDictionary<byte, Edge> channels, ulong unitFs = 0)
        {
            ttm.StartNative(channels, unitFs, PushNative);
            attached = ttm;
        }

        private int PushNative(IntPtr tags, UIntPtr count)
        {
            bool added = false;
            try
            {
                // Throws once the stream is disposed: the time tagger then stops calling.
                handle.DangerousAddRef(ref added);
                if (NativeMeasure.tdc_stream_ttm_callback(handle.DangerousGetHandle(), tags, count) != 0)
                    throw new TDCException(TDCStatus.Callback, "the stream refused the tags: " + Native.LastError());
                return 0;
            }
            finally
            {
                if (added) handle.DangerousRelease();
            }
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

        internal double[] ReadEdges()
        {
            return NativeMeasure.Array<double>(a =>
            {
                UIntPtr n;
                var st = NativeMeasure.tdc_measurement_edges(handle, a, new UIntPtr((uint)a.Length), out n);
                return Tuple.Create(st, n.ToUInt64());
            });
        }

        internal BinWidth ReadBinWidth(double unit)
        {
            BinWidth w;
            int rounded;
            Native.Check(NativeMeasure.tdc_measurement_bin_width(handle, out w.Seconds, out rounded));
            w.Rounded = rounded != 0;
            w.Units = (ulong)Math.Round(w.Seconds / unit);
            return w;
        }

        /// Why the result is not what it seems (g2_note, note); empty when there is nothing to say.
        internal string ReadNote()
        {
            return Native.Text((buf, size) =>
            {
                UIntPtr needed;
                var st = NativeMeasure.tdc_measurement_note(handle, buf, size, out needed);
                return Tuple.Create(st, needed.ToUInt64());
            });
        }

        /// Start and stop tags seen of a start-stop histogram.
        internal ulong ReadStarts(bool stops)
        {
            ulong a, b;
            Native.Check(NativeMeasure.tdc_startstop_starts(handle, out a, out b));
            return stops ? b : a;
        }

        /// g(2) of a correlation, with the tags seen on a and b.
        internal double[] ReadG2(out ulong countsA, out ulong countsB)
        {
            ulong a = 0, b = 0;
            var g2 = NativeMeasure.Array<double>(v =>
            {
                UIntPtr n;
                var st = NativeMeasure.tdc_correlation_g2(handle, v, new UIntPtr((uint)v.Length), out n, out a, out b);
                return Tuple.Create(st, n.ToUInt64());
            });
            countsA = a;
            countsB = b;
            return g2;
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
        public double[] Edges { get { return ReadEdges(); } }

        /// <summary>The bin width used (whole units of the data) and whether it was rounded.</summary>
        public BinWidth BinWidth { get { return ReadBinWidth(unit); } }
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

        /// <summary>Why G2 is undefined (a channel had no tags); empty when it is not.</summary>
        public string G2Note { get { return ReadNote(); } }

        /// <summary>Normalised g(2) per bin (NaN, undefined, while a channel had no tags).</summary>
        public double[] G2
        {
            get
            {
                ulong a, b;
                return ReadG2(out a, out b);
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

        /// <summary>Start tags seen.</summary>
        public ulong Starts { get { return ReadStarts(false); } }

        /// <summary>Stop tags seen.</summary>
        public ulong Stops { get { return ReadStarts(true); } }

        /// <summary>The decay fitted to the histogram so far (DecayFit.Of on Counts and Edges).</summary>
        public DecayFit Fit(int components = 1, double start = double.NaN, double end = double.NaN)
        {
            return DecayFit.Of(Counts, Edges, components, start, end);
        }
    }

    /// <summary>A decay fitted to a start-stop (lifetime) histogram: counts = sum_k
    /// Amplitude[k] exp(-(t - FromS) / TauS[k]) + Background over the bins whose centres lie in
    /// [FromS, ToS], each weighted by its Poisson variance.</summary>
    public sealed class DecayFit
    {
        /// <summary>The decay time of each exponential, seconds, shortest first.</summary>
        public double[] TauS;
        /// <summary>The standard error of each decay time, seconds.</summary>
        public double[] TauErrorS;
        /// <summary>Counts per bin of each exponential at FromS.</summary>
        public double[] Amplitude;
        /// <summary>Counts per bin without the decay.</summary>
        public double Background;
        /// <summary>The range fitted, seconds.</summary>
        public double FromS;
        public double ToS;
        /// <summary>Chi-squared per degree of freedom (about 1 for a good fit).</summary>
        public double Chi2PerDof;
        /// <summary>Whether the fit converged.</summary>
        public bool Converged;

        /// <summary>Fits `components` exponentials (1-4) to `counts` per bin between `edges`
        /// (seconds, one more than the counts); start: by default 500 ps past the fullest bin,
        /// end: the last edge. TDCException (InvalidArgument) with the reason when the histogram
        /// gives no fit (no counts in the range, too few bins).</summary>
        public static DecayFit Of(ulong[] counts, double[] edges, int components = 1, double start = double.NaN,
                                  double end = double.NaN)
        {
            if (counts == null) throw new ArgumentNullException("counts");
            if (edges == null) throw new ArgumentNullException("edges");
            if (edges.Length != counts.Length + 1)
                throw new ArgumentException("counts and edges: one more edge than counts");
            if (components < 1 || components > 4)
                throw new ArgumentOutOfRangeException("components", components, "1 to 4");
            var f = new DecayFit
            {
                TauS = new double[components],
                TauErrorS = new double[components],
                Amplitude = new double[components]
            };
            int converged;
            Native.Check(NativeMeasure.tdc_fit_decay(edges, counts, NativeMeasure.Size(counts.Length),
                                                     NativeMeasure.Size(components), start, end, f.TauS, f.TauErrorS,
                                                     f.Amplitude, out f.Background, out f.FromS, out f.ToS,
                                                     out f.Chi2PerDof, out converged));
            f.Converged = converged != 0;
            return f;
        }
    }
    /// <summary>Per lag bin of a multi-tau correlation: the lag and bin width in seconds and
    /// g(2) (NaN while a channel had no tags), with the tags seen on a and b. Named as the
    /// result fields of every interface (lag_s, bin_width_s, ...).</summary>
    public struct MultiTauLags
    {
        public double[] LagS;
        public double[] BinWidthS;
        public double[] G2;
        public ulong CountsA;
        public ulong CountsB;

        [Obsolete("use LagS")]
        public double[] Lags { get { return LagS; } set { LagS = value; } }
        [Obsolete("use BinWidthS")]
        public double[] Widths { get { return BinWidthS; } set { BinWidthS = value; } }
    }

    /// <summary>Multi-tau correlation of a and b (a == b: autocorrelation) over many decades of
    /// lag: `fineBins` linear lags of the base width (0: 2 * lagsPerOctave), then
    /// `lagsPerOctave` lags per level, each level's bins twice as wide, up to `maxLag` seconds.
    /// Counts: one per lag bin, from the most negative lag (b before a, cross-correlations
    /// only).</summary>
    public sealed class MultiTau : Measurement
    {
        private readonly double unit;

        /// <summary>`baseWidth`: the finest bin width in seconds (0: the stream's unit; else
        /// rounded to whole units, BaseWidth says the width used).</summary>
        public MultiTau(TagStream stream, byte a, byte b, double maxLag, double baseWidth = 0,
                        uint lagsPerOctave = 8, int fineBins = 0)
            : base(Create(stream, a, b, maxLag, baseWidth, lagsPerOctave, fineBins))
        {
            unit = stream.Unit;
        }

        private static MeasurementHandle Create(TagStream stream, byte a, byte b, double maxLag, double baseWidth,
                                                uint lagsPerOctave, int fineBins)
        {
            MeasurementHandle h;
            Native.Check(NativeMeasure.tdc_multitau_create(stream.handle, a, b, maxLag, baseWidth, lagsPerOctave,
                                                           NativeMeasure.Size(fineBins), out h));
            return h;
        }

        /// <summary>The base bin width used (whole units of the data) and whether it was rounded.</summary>
        public BinWidth BaseWidth { get { return ReadBinWidth(unit); } }

        /// <summary>Why G2 is undefined (a channel had no tags); empty when it is not.</summary>
        public string G2Note { get { return ReadNote(); } }

        public MultiTauLags Lags
        {
            get
            {
                var r = new MultiTauLags();
                int n = NativeMeasure.Sized(size =>
                {
                    r.LagS = new double[size];
                    r.BinWidthS = new double[size];
                    r.G2 = new double[size];
                    UIntPtr count;
                    var st = NativeMeasure.tdc_multitau_lags(handle, r.LagS, r.BinWidthS, r.G2, NativeMeasure.Size(size),
                                                             out count, out r.CountsA, out r.CountsB);
                    return Tuple.Create(st, count.ToUInt64());
                });
                r.LagS = NativeMeasure.Trim(r.LagS, n);
                r.BinWidthS = NativeMeasure.Trim(r.BinWidthS, n);
                r.G2 = NativeMeasure.Trim(r.G2, n);
                return r;
            }
        }
    }

    /// <summary>The windows a MarkerCounts keeps, oldest first: start (tag time of the opening
    /// marker) and length in seconds; Closed: windows closed since start or clear, kept or
    /// not.</summary>
    public struct MarkerWindows
    {
        public double[] StartS;
        public double[] LengthS;
        public ulong Windows;

        [Obsolete("use StartS")]
        public double[] Starts { get { return StartS; } set { StartS = value; } }
        [Obsolete("use LengthS")]
        public double[] Lengths { get { return LengthS; } set { LengthS = value; } }
        [Obsolete("use Windows")]
        public ulong Closed { get { return Windows; } set { Windows = value; } }
    }

    /// <summary>Counts on channels in windows opened by a tag on `begin` and closed by the next
    /// tag on `end` (end == begin: windows back to back), or, with length > 0, `length`
    /// seconds after the begin marker. The newest `maxWindows` closed windows are kept. Counts:
    /// channel by channel, oldest window first.</summary>
    public sealed class MarkerCounts : Measurement
    {
        private readonly double unit;

        public MarkerCounts(TagStream stream, byte[] channels, byte begin, byte end, double length = 0,
                            int maxWindows = 1000)
            : base(Create(stream, channels, begin, end, length, maxWindows))
        {
            unit = stream.Unit;
        }

        private static MeasurementHandle Create(TagStream stream, byte[] channels, byte begin, byte end,
                                                double length, int maxWindows)
        {
            if (channels == null) throw new ArgumentNullException("channels");
            MeasurementHandle h;
            Native.Check(NativeMeasure.tdc_markercounts_create(stream.handle, channels, NativeMeasure.Size(channels.Length),
                                                               begin, end, length, NativeMeasure.Size(maxWindows), out h));
            return h;
        }

        /// <summary>The fixed window length used (rounded to whole units; 0 for windows between
        /// markers) and whether it was rounded.</summary>
        public BinWidth WindowLength { get { return ReadBinWidth(unit); } }

        public MarkerWindows Windows
        {
            get
            {
                var r = new MarkerWindows();
                int n = NativeMeasure.Sized(size =>
                {
                    r.StartS = new double[size];
                    r.LengthS = new double[size];
                    UIntPtr count;
                    var st = NativeMeasure.tdc_markercounts_windows(handle, r.StartS, r.LengthS, NativeMeasure.Size(size),
                                                                    out count, out r.Windows);
                    return Tuple.Create(st, count.ToUInt64());
                });
                r.StartS = NativeMeasure.Trim(r.StartS, n);
                r.LengthS = NativeMeasure.Trim(r.LengthS, n);
                return r;
            }
        }
    }

    /// <summary>Mean arrival time per pixel of a FLIM image, in seconds after SYNC (NaN without
    /// photons), with the frames ended and the photons outside the image.</summary>
    public struct FlimArrival
    {
        /// <summary>mean_arrival_s, or frame_mean_arrival_s of the last ended frame.</summary>
        public double[] MeanArrivalS;
        public ulong Frames;
        public ulong Outside;

        [Obsolete("use MeanArrivalS")]
        public double[] Mean { get { return MeanArrivalS; } set { MeanArrivalS = value; } }
    }

    /// <summary>FLIM image of pixels x lines: a tag on `frame` starts a frame, on `line` the
    /// next line, on `pixel` the next pixel; a photon lands in its pixel with its time after the
    /// latest tag on `sync`. With histogramBins > 0, per-pixel histograms of the arrival time
    /// from 0 (Histograms; Edges are theirs). Counts: photons per pixel over every ended frame,
    /// line by line ([line * pixels + pixel]).</summary>
    public sealed class Flim : BinnedMeasurement
    {
        public Flim(TagStream stream, byte pixel, byte line, byte frame, byte photon, byte sync, uint pixels,
                    uint lines, double histogramBinWidth = 0, int histogramBins = 0)
            : base(Create(stream, pixel, line, frame, photon, sync, pixels, lines, histogramBinWidth, histogramBins),
                   stream.Unit) { }

        private static MeasurementHandle Create(TagStream stream, byte pixel, byte line, byte frame, byte photon,
                                                byte sync, uint pixels, uint lines, double histogramBinWidth,
                                                int histogramBins)
        {
            MeasurementHandle h;
            Native.Check(NativeMeasure.tdc_flim_create(stream.handle, pixel, line, frame, photon, sync, pixels, lines,
                                                       histogramBinWidth, NativeMeasure.Size(histogramBins), out h));
            return h;
        }

        /// <summary>Over every ended frame, or (lastFrame) over the last ended frame alone.</summary>
        public FlimArrival MeanArrival(bool lastFrame = false)
        {
            var r = new FlimArrival();
            int n = NativeMeasure.Sized(size =>
            {
                r.MeanArrivalS = new double[size];
                UIntPtr count;
                var st = NativeMeasure.tdc_flim_mean_arrival(handle, lastFrame ? 1 : 0, r.MeanArrivalS,
                                                             NativeMeasure.Size(size), out count, out r.Frames,
                                                             out r.Outside);
                return Tuple.Create(st, count.ToUInt64());
            });
            r.MeanArrivalS = NativeMeasure.Trim(r.MeanArrivalS, n);
            return r;
        }

        /// <summary>Photons per pixel of the last ended frame alone ([line * pixels + pixel]).</summary>
        public ulong[] FrameCounts { get { return ReadFrameCounts().FrameCounts; } }

        /// <summary>Photons placed in a pixel over every ended frame.</summary>
        public ulong Photons { get { return ReadFrameCounts().Photons; } }

        /// <summary>Frame markers seen.</summary>
        public ulong FrameMarkers { get { return ReadFrameCounts().FrameMarkers; } }

        /// <summary>What went wrong with the markers (e.g. no frame marker was seen); empty when
        /// nothing did.</summary>
        public string Note { get { return ReadNote(); } }

        private struct FrameCountsRead
        {
            public ulong[] FrameCounts;
            public ulong Photons;
            public ulong FrameMarkers;
        }

        private FrameCountsRead ReadFrameCounts()
        {
            var r = new FrameCountsRead();
            int n = NativeMeasure.Sized(size =>
            {
                r.FrameCounts = new ulong[size];
                UIntPtr count;
                var st = NativeMeasure.tdc_flim_frame_counts(handle, r.FrameCounts, NativeMeasure.Size(size), out count,
                                                             out r.Photons, out r.FrameMarkers);
                return Tuple.Create(st, count.ToUInt64());
            });
            r.FrameCounts = NativeMeasure.Trim(r.FrameCounts, n);
            return r;
        }

        /// <summary>Per-pixel arrival histograms: [(line * pixels + pixel) * bins + bin].</summary>
        public ulong[] Histograms
        {
            get
            {
                return NativeMeasure.Array<ulong>(a =>
                {
                    UIntPtr n;
                    var st = NativeMeasure.tdc_flim_histograms(handle, a, new UIntPtr((uint)a.Length), out n);
                    return Tuple.Create(st, n.ToUInt64());
                });
            }
        }
    }

    /// <summary>Per averaging time: tau (seconds), ADEV and MDEV (fractional), TDEV (seconds).</summary>
    public struct StabilityDeviations
    {
        public double[] TauS;
        public double[] Adev;
        public double[] Mdev;
        public double[] TdevS;

        [Obsolete("use TauS")]
        public double[] Taus { get { return TauS; } set { TauS = value; } }
        [Obsolete("use TdevS")]
        public double[] Tdev { get { return TdevS; } set { TdevS = value; } }
    }

    /// <summary>The phase x_k of each kept edge (seconds), the fractional frequency y_k of each
    /// period (one fewer), and the edges seen.</summary>
    public struct StabilityTraces
    {
        public double[] PhaseS;
        public double[] Frequency;
        public ulong Edges;

        [Obsolete("use PhaseS")]
        public double[] Phase { get { return PhaseS; } set { PhaseS = value; } }
    }

    /// <summary>Frequency stability of a periodic input on `channel` of nominal period `period`
    /// seconds: the phase of each edge against the period (every edge must be there), and the
    /// overlapping Allan, modified Allan and time deviation at 1, 2, 4, ... periods. The first
    /// `maxEdges` (>= 3) phases are kept. Counts: the second differences in each Allan
    /// deviation.</summary>
    public sealed class Stability : Measurement
    {
        public Stability(TagStream stream, byte channel, double period, int maxEdges = 1 << 20)
            : base(Create(stream, channel, period, maxEdges)) { }

        private static MeasurementHandle Create(TagStream stream, byte channel, double period, int maxEdges)
        {
            MeasurementHandle h;
            Native.Check(NativeMeasure.tdc_stability_create(stream.handle, channel, period, NativeMeasure.Size(maxEdges), out h));
            return h;
        }

        /// <summary>The nominal period, seconds.</summary>
        public double PeriodS { get { return ReadPeriods(false); } }

        /// <summary>The edges' own least-squares period, seconds (0 with fewer than two edges).</summary>
        public double MeasuredPeriodS { get { return ReadPeriods(true); } }

        /// <summary>Why the deviations are not what they seem (the periods differ by more than
        /// 1 %); empty otherwise.</summary>
        public string Note { get { return ReadNote(); } }

        private double ReadPeriods(bool measured)
        {
            double nominal, own;
            Native.Check(NativeMeasure.tdc_stability_period(handle, out nominal, out own));
            return measured ? own : nominal;
        }

        public StabilityDeviations Deviations
        {
            get
            {
                var r = new StabilityDeviations();
                int n = NativeMeasure.Sized(size =>
                {
                    r.TauS = new double[size];
                    r.Adev = new double[size];
                    r.Mdev = new double[size];
                    r.TdevS = new double[size];
                    UIntPtr count;
                    var st = NativeMeasure.tdc_stability_deviations(handle, r.TauS, r.Adev, r.Mdev, r.TdevS,
                                                                    NativeMeasure.Size(size), out count);
                    return Tuple.Create(st, count.ToUInt64());
                });
                r.TauS = NativeMeasure.Trim(r.TauS, n);
                r.Adev = NativeMeasure.Trim(r.Adev, n);
                r.Mdev = NativeMeasure.Trim(r.Mdev, n);
                r.TdevS = NativeMeasure.Trim(r.TdevS, n);
                return r;
            }
        }

        public StabilityTraces Traces
        {
            get
            {
                var r = new StabilityTraces();
                int n = NativeMeasure.Sized(size =>
                {
                    r.PhaseS = new double[size];
                    r.Frequency = new double[size];
                    UIntPtr count;
                    var st = NativeMeasure.tdc_stability_traces(handle, r.PhaseS, r.Frequency, NativeMeasure.Size(size),
                                                                out count, out r.Edges);
                    return Tuple.Create(st, count.ToUInt64());
                });
                r.PhaseS = NativeMeasure.Trim(r.PhaseS, n);
                r.Frequency = NativeMeasure.Trim(r.Frequency, Math.Max(n - 1, 0));
                return r;
            }
        }
    }

    /// <summary>2-D start-stop histogram: for each start, the delays to the first stop on x and
    /// on y, in xBins x yBins bins (1-4096 each) of the widths given (rounded to whole units;
    /// start, x, y different). Counts: [x bin * yBins + y bin]; Edges: x's edges, then y's;
    /// BinWidth: x's. Every start lands once: in a bin, or missed.</summary>
    public sealed class Hist2D : BinnedMeasurement
    {
        public Hist2D(TagStream stream, byte start, byte x, byte y, double xBinWidth, int xBins, double yBinWidth,
                      int yBins)
            : base(Create(stream, start, x, y, xBinWidth, xBins, yBinWidth, yBins), stream.Unit) { }

        private static MeasurementHandle Create(TagStream stream, byte start, byte x, byte y, double xBinWidth,
                                                int xBins, double yBinWidth, int yBins)
        {
            MeasurementHandle h;
            Native.Check(NativeMeasure.tdc_hist2d_create(stream.handle, start, x, y, xBinWidth, NativeMeasure.Size(xBins),
                                                         yBinWidth, NativeMeasure.Size(yBins), out h));
            return h;
        }

        /// <summary>Starts seen.</summary>
        public ulong Starts
        {
            get
            {
                ulong starts, missed;
                Native.Check(NativeMeasure.tdc_hist2d_starts(handle, out starts, out missed));
                return starts;
            }
        }

        /// <summary>Starts not binned (a newer start came first, or a delay beyond its axis).</summary>
        public ulong Missed
        {
            get
            {
                ulong starts, missed;
                Native.Check(NativeMeasure.tdc_hist2d_starts(handle, out starts, out missed));
                return missed;
            }
        }
    }

    /// <summary>The starts of a TimeDifferences: while each row was current, after the last row
    /// (filling stopped), and the sweep markers seen.</summary>
    public struct TimeDifferenceRows
    {
        public ulong[] RowStarts;
        public ulong StartsAfterLastRow;
        public ulong Sweeps;

        [Obsolete("use StartsAfterLastRow")]
        public ulong AfterLastRow { get { return StartsAfterLastRow; } set { StartsAfterLastRow = value; } }
    }

    /// <summary>Start-multistop histograms in `rows` rows (1-65536) of `bins` bins from 0: every
    /// stop against the newest start before it in the current row; a tag on `sweep` moves to
    /// the next row; after the last row the rows wrap, or (stopAfterLastRow) filling stops.
    /// Counts: row by row; Edges: one row's.</summary>
    public sealed class TimeDifferences : BinnedMeasurement
    {
        public TimeDifferences(TagStream stream, byte start, byte stop, byte sweep, double binWidth, int bins, int rows,
                               bool stopAfterLastRow = false)
            : base(Create(stream, start, stop, sweep, binWidth, bins, rows, stopAfterLastRow), stream.Unit) { }

        private static MeasurementHandle Create(TagStream stream, byte start, byte stop, byte sweep, double binWidth,
                                                int bins, int rows, bool stopAfterLastRow)
        {
            MeasurementHandle h;
            Native.Check(NativeMeasure.tdc_timediff_create(stream.handle, start, stop, sweep, binWidth,
                                                           NativeMeasure.Size(bins), NativeMeasure.Size(rows),
                                                           stopAfterLastRow ? 1 : 0, out h));
            return h;
        }

        public TimeDifferenceRows Rows
        {
            get
            {
                var r = new TimeDifferenceRows();
                int n = NativeMeasure.Sized(size =>
                {
                    r.RowStarts = new ulong[size];
                    UIntPtr count;
                    var st = NativeMeasure.tdc_timediff_rows(handle, r.RowStarts, NativeMeasure.Size(size), out count,
                                                             out r.StartsAfterLastRow, out r.Sweeps);
                    return Tuple.Create(st, count.ToUInt64());
                });
                r.RowStarts = NativeMeasure.Trim(r.RowStarts, n);
                return r;
            }
        }
    }

    /// <summary>Start-stop histogram with logarithmic bins (0 &lt; first &lt; last seconds,
    /// 1-65536 bins; a delay on an edge is in the bin above): every stop against every start
    /// before it, a bin [0, first) then `bins` log-spaced bins to `last`.</summary>
    public sealed class LogStartStop : Measurement
    {
        public LogStartStop(TagStream stream, byte start, byte stop, double first, double last, int bins)
            : base(Create(stream, start, stop, first, last, bins)) { }

        private static MeasurementHandle Create(TagStream stream, byte start, byte stop, double first, double last, int bins)
        {
            MeasurementHandle h;
            Native.Check(NativeMeasure.tdc_logstartstop_create(stream.handle, start, stop, first, last,
                                                               NativeMeasure.Size(bins), out h));
            return h;
        }

        /// <summary>Start tags seen.</summary>
        public ulong Starts { get { return ReadStarts(false); } }

        /// <summary>Stop tags seen.</summary>
        public ulong Stops { get { return ReadStarts(true); } }

        /// <summary>Bin edges in seconds, one more than bins.</summary>
        public double[] Edges { get { return ReadEdges(); } }
    }

    /// <summary>Histogram of t_b - t_a with logarithmic bins: a central bin [-first, first) and
    /// `bins` log-spaced bins each side out to +-last, with g(2).</summary>
    public sealed class LogCorrelation : Measurement
    {
        public LogCorrelation(TagStream stream, byte a, byte b, double first, double last, int bins)
            : base(Create(stream, a, b, first, last, bins)) { }

        private static MeasurementHandle Create(TagStream stream, byte a, byte b, double first, double last, int bins)
        {
            MeasurementHandle h;
            Native.Check(NativeMeasure.tdc_logcorrelation_create(stream.handle, a, b, first, last,
                                                                 NativeMeasure.Size(bins), out h));
            return h;
        }

        /// <summary>Bin edges in seconds, one more than bins.</summary>
        public double[] Edges { get { return ReadEdges(); } }

        /// <summary>Normalised g(2) per bin (NaN, undefined, while a channel had no tags).</summary>
        public double[] G2
        {
            get
            {
                ulong a, b;
                return ReadG2(out a, out b);
            }
        }

        /// <summary>Why G2 is undefined (a channel had no tags); empty when it is not.</summary>
        public string G2Note { get { return ReadNote(); } }
    }
}
