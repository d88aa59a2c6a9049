// The measurements of the .NET layer on tags whose answer is known exactly (pushed into a
// stream), live on the virtual instrument through the library's own tag callback, and their
// refusals.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading;
using NUnit.Framework;
using VORKAN_DOTNET;

namespace VORKAN_DOTNET.Tests
{
    [TestFixture]
    public class MeasureTests
    {
        private static TimeTag Tag(byte channel, ulong time)
        {
            return new TimeTag { Channel = channel, Edge = Edge.Rising, Time = time };
        }

        private static void PushAll(TagStream stream, IEnumerable<TimeTag> tags)
        {
            var ordered = tags.OrderBy(t => t.Time).ToArray();
            for (int at = 0; at < ordered.Length; at += 1000)
                stream.Push(ordered.Skip(at).Take(1000).ToArray());
            stream.Flush();
        }

        // Index of the first value not below `value` in a sorted list.
        private static int LowerBound(List<ulong> sorted, ulong value)
        {
            int i = sorted.BinarySearch(value);
            if (i < 0) return ~i;
            while (i > 0 && sorted[i - 1] == value) i--;
            return i;
        }

        private static ulong NextUnit(Random rng, int below)
        {
            return (ulong)rng.Next(below);
        }

        // With a base width of one unit, the finest level of multi-tau holds what a correlation
        // of one-unit bins holds at the same lags: every pair 10-12 units apart.
        [Test]
        public void MultiTauFinestLevelEqualsTheCorrelation()
        {
            using (var stream = new TagStream(1e-12))
            using (var mt = new MultiTau(stream, 1, 2, 1e-6, 0, 8, 32))
            using (var corr = new Correlation(stream, 1, 2, 32e-12, 1e-12))
            {
                mt.Start();
                corr.Start();
                var rng = new Random(5);
                var tags = new List<TimeTag>();
                ulong t = 1000;
                for (int i = 0; i < 5000; i++)
                {
                    t += 500 + NextUnit(rng, 2000);
                    tags.Add(Tag(1, t));
                    tags.Add(Tag(2, t + 10 + NextUnit(rng, 3)));
                }
                PushAll(stream, tags);

                var counts = mt.Counts;
                var linear = corr.Counts;  // delay k units in bin k + 32
                var lags = mt.Lags;
                Assert.AreEqual(counts.Length, lags.LagS.Length);
                Assert.AreEqual(counts.Length, lags.BinWidthS.Length);
                Assert.AreEqual(counts.Length, lags.G2.Length);
                Assert.AreEqual(5000ul, lags.CountsA);
                Assert.AreEqual(5000ul, lags.CountsB);
                int fine = 0;
                ulong paired = 0;
                for (int i = 0; i < counts.Length; i++)
                {
                    if (Math.Abs(lags.BinWidthS[i] - 1e-12) > 1e-21) continue;
                    long lag = (long)Math.Round(lags.LagS[i] / 1e-12);
                    Assert.That((int)lag, Is.InRange(-32, 31));
                    Assert.AreEqual(linear[lag + 32], counts[i], "lag " + lag);
                    if (lag >= 10 && lag <= 12) paired += counts[i];
                    fine++;
                }
                Assert.GreaterOrEqual(fine, 32);
                Assert.AreEqual(5000ul, paired);
                Assert.AreEqual(1e-12, mt.BaseWidth.Seconds);
                Assert.IsFalse(mt.BaseWidth.Rounded);
            }
        }

        // Windows between markers count exactly the tags between them; fixed windows of 500.4
        // units are 500 units (said as rounded) after their begin marker.
        [Test]
        public void MarkerCountsEqualTheTagsBetweenTheMarkers()
        {
            using (var stream = new TagStream(1e-12))
            using (var between = new MarkerCounts(stream, new byte[] { 1, 2 }, 3, 4, 0, 1000))
            using (var fixedLength = new MarkerCounts(stream, new byte[] { 1 }, 3, 0, 500.4e-12, 1000))
            {
                between.Start();
                fixedLength.Start();
                var rng = new Random(9);
                var tags = new List<TimeTag>();
                var begins = new List<ulong>();
                var ends = new List<ulong>();
                for (ulong w = 0; w < 50; w++)  // markers on even, photons on odd times
                {
                    begins.Add(10000 * (w + 1) + 2 * NextUnit(rng, 500));
                    ends.Add(begins[(int)w] + 2 + 2 * NextUnit(rng, 2000));
                    tags.Add(Tag(3, begins[(int)w]));
                    tags.Add(Tag(4, ends[(int)w]));
                }
                for (int i = 0; i < 20000; i++) tags.Add(Tag((byte)(1 + i % 2), 2 * NextUnit(rng, 300000) + 1));
                PushAll(stream, tags);

                var counts = between.Counts;  // channel 1's windows, then channel 2's
                Assert.AreEqual(100, counts.Length);
                var fixedCounts = fixedLength.Counts;
                Assert.AreEqual(50, fixedCounts.Length);
                for (int w = 0; w < 50; w++)
                {
                    var inside = tags.Where(g => g.Channel <= 2 && g.Time > begins[w] && g.Time < ends[w]).ToList();
                    Assert.AreEqual((ulong)inside.Count(g => g.Channel == 1), counts[w], "window " + w);
                    Assert.AreEqual((ulong)inside.Count(g => g.Channel == 2), counts[50 + w], "window " + w);
                    ulong inFixed = (ulong)tags.Count(g => g.Channel == 1 && g.Time > begins[w] && g.Time < begins[w] + 500);
                    Assert.AreEqual(inFixed, fixedCounts[w], "window " + w);
                }
                var windows = between.Windows;
                Assert.AreEqual(50, windows.StartS.Length);
                Assert.AreEqual(50, windows.LengthS.Length);
                Assert.AreEqual(50ul, windows.Windows);
                Assert.AreEqual(begins[7] * 1e-12, windows.StartS[7], 1e-24);
                Assert.AreEqual((ends[7] - begins[7]) * 1e-12, windows.LengthS[7], 1e-24);
                Assert.AreEqual(500e-12, fixedLength.WindowLength.Seconds, 1e-24);
                Assert.IsTrue(fixedLength.WindowLength.Rounded);
                Assert.AreEqual(0.0, between.WindowLength.Seconds);
            }
        }

        // Every start lands once in a 2-D histogram (binned or missed) and in the rows of a
        // sweep histogram (a row or after the last); the log-bin histograms hold every pair
        // within their range.
        [Test]
        public void HistogramsHoldEveryStartOnce()
        {
            using (var stream = new TagStream(1e-12))
            using (var h2 = new Hist2D(stream, 0, 1, 2, 16e-12, 64, 32e-12, 32))
            using (var td = new TimeDifferences(stream, 0, 1, 3, 8e-12, 100, 4, true))
            using (var lc = new LogCorrelation(stream, 1, 2, 5e-12, 2e-9, 20))
            using (var ls = new LogStartStop(stream, 1, 2, 5e-12, 2e-9, 20))
            {
                foreach (Measurement m in new Measurement[] { h2, td, lc, ls }) m.Start();
                var rng = new Random(3);
                var tags = new List<TimeTag>();
                for (int i = 0; i < 4000; i++) tags.Add(Tag(0, NextUnit(rng, 10000000)));
                // Channel 1 on even, channel 2 on odd times: no stop at the time of a start.
                for (int i = 0; i < 16000; i++) tags.Add(Tag((byte)(1 + i % 2), 2 * NextUnit(rng, 5000000) + (ulong)(i % 2)));
                for (int i = 0; i < 6; i++) tags.Add(Tag(3, NextUnit(rng, 10000000)));
                PushAll(stream, tags);

                Assert.AreEqual(4000ul, h2.Starts);
                ulong binned = 0;
                foreach (var c in h2.Counts) binned += c;
                Assert.AreEqual(h2.Starts, binned + h2.Missed);
                Assert.AreEqual(64 * 32, h2.Counts.Length);
                Assert.AreEqual(65 + 33, h2.Edges.Length);
                Assert.AreEqual(16e-12, h2.BinWidth.Seconds, 1e-24);

                var rows = td.Rows;
                Assert.AreEqual(4, rows.RowStarts.Length);
                Assert.AreEqual(6ul, rows.Sweeps);
                Assert.AreEqual(4000ul, rows.RowStarts.Aggregate(0ul, (a, b) => a + b) + rows.StartsAfterLastRow);
                Assert.AreEqual(400, td.Counts.Length);
                Assert.AreEqual(101, td.Edges.Length);

                Assert.AreEqual(41, lc.Counts.Length);
                Assert.AreEqual(42, lc.Edges.Length);
                Assert.AreEqual(41, lc.G2.Length);
                Assert.AreEqual(-2e-9, lc.Edges[0], 1e-21);
                Assert.AreEqual(2e-9, lc.Edges[41], 1e-21);
                // Start-stop: every stop against every start before it, within 2 ns.
                var ones = tags.Where(g => g.Channel == 1).Select(g => g.Time).OrderBy(x => x).ToList();
                ulong pairs = 0;
                foreach (var stop in tags.Where(g => g.Channel == 2))
                    pairs += (ulong)(LowerBound(ones, stop.Time) - LowerBound(ones, stop.Time < 1999 ? 0 : stop.Time - 1999));
                Assert.AreEqual(21, ls.Counts.Length);
                Assert.AreEqual(pairs, ls.Counts.Aggregate(0ul, (a, b) => a + b));
                Assert.AreEqual(0.0, ls.Edges[0]);
                Assert.AreEqual(5e-12, ls.Edges[1], 1e-24);
            }
        }

        // A clock on channel 0 whose edges alternate 0 and 7 units off the period; a 2 x 2 FLIM
        // image whose pixel p gets 1 + p photons per frame, 20 + p % 2 units after SYNC.
        [Test]
        public void StabilityAndFlimFromPushedTags()
        {
            using (var stream = new TagStream(1e-12))
            using (var fs = new Stability(stream, 0, 1000e-12))
            using (var flim = new Flim(stream, 3, 4, 5, 1, 0, 2, 2, 1e-12, 50))
            {
                fs.Start();
                flim.Start();
                var tags = new List<TimeTag>();
                for (ulong k = 0; k < 2000; k++) tags.Add(Tag(0, 100000 + 1000 * k + (k % 2) * 7));
                for (ulong f = 0; f < 3; f++)
                {
                    for (ulong p = 0; p < 4; p++)
                    {
                        ulong at = 200000 + (4 * f + p) * 10000;
                        tags.Add(Tag(3, at));
                        if (p % 2 == 0) tags.Add(Tag(4, at));
                        if (p == 0) tags.Add(Tag(5, at));
                        for (ulong j = 0; f < 2 && j < 1 + p; j++) tags.Add(Tag(1, at + 2000 * j + 20 + p % 2));
                    }
                }
                PushAll(stream, tags);

                var dev = fs.Deviations;
                Assert.GreaterOrEqual(dev.TauS.Length, 2);
                Assert.AreEqual(dev.TauS.Length, dev.Mdev.Length);
                // One period: the least-squares period of the edges, off 1000 units by the slope
                // of the alternating phases, 7 units * 6 / N^2 at most.
                Assert.AreEqual(1000e-12, dev.TauS[0], 1000e-12 * 42.0 / 2000 / 2000 / 1000);
                // second differences of +-14 units at one period
                Assert.AreEqual(14e-12 / Math.Sqrt(2.0) / 1000e-12, dev.Adev[0], 1e-9);
                var traces = fs.Traces;
                Assert.AreEqual(2000, traces.PhaseS.Length);
                Assert.AreEqual(1999, traces.Frequency.Length);
                Assert.AreEqual(2000ul, traces.Edges);
                Assert.AreEqual(7e-12, traces.PhaseS[1], 1e-18);

                var counts = flim.Counts;
                Assert.AreEqual(4, counts.Length);
                var arrival = flim.MeanArrival();
                Assert.AreEqual(2ul, arrival.Frames);
                Assert.AreEqual(0ul, arrival.Outside);
                for (int p = 0; p < 4; p++)
                {
                    Assert.AreEqual((ulong)(2 * (1 + p)), counts[p], "pixel " + p);
                    Assert.AreEqual((20.0 + p % 2) * 1e-12, arrival.MeanArrivalS[p], 1e-18, "pixel " + p);
                }
                var hist = flim.Histograms;
                Assert.AreEqual(200, hist.Length);
                Assert.AreEqual(8ul, hist[3 * 50 + 21]);
                Assert.AreEqual(51, flim.Edges.Length);
            }
        }

        // The fields the C interface gives besides the counts: a start-stop histogram's starts and
        // stops, FLIM's counts of the last frame, the stability's periods, the note beside g(2),
        // and the decay fitted to a histogram.
        [Test]
        public void EveryResultFieldIsRead()
        {
            using (var stream = new TagStream(1e-12))
            using (var life = new StartStop(stream, 1, 2, 10e-12, 100))
            using (var loglife = new LogStartStop(stream, 1, 2, 1e-12, 1e-9, 10))
            using (var fs = new Stability(stream, 0, 1000e-12))
            using (var flim = new Flim(stream, 3, 4, 5, 1, 7, 2, 2))
            using (var corr = new Correlation(stream, 8, 9, 1e-9, 10e-12))
            {
                foreach (var m in new Measurement[] { life, loglife, fs, flim, corr }) m.Start();
                var tags = new List<TimeTag>();
                for (ulong k = 0; k < 100; k++)
                {
                    tags.Add(Tag(1, 1000000 + 1000 * k));
                    if (k < 60) tags.Add(Tag(2, 1000000 + 1000 * k + 50));
                }
                for (ulong k = 0; k < 500; k++) tags.Add(Tag(0, 100 + 1001 * k));
                for (ulong f = 0; f < 3; f++)
                {
                    for (ulong p = 0; p < 4; p++)
                    {
                        ulong at = 2000000 + (4 * f + p) * 10000;
                        tags.Add(Tag(3, at));
                        if (p % 2 == 0) tags.Add(Tag(4, at));
                        if (p == 0) tags.Add(Tag(5, at));
                        for (ulong j = 0; f < 2 && j < 1 + p; j++)
                        {
                            tags.Add(Tag(7, at + 2000 * j));
                            tags.Add(Tag(1, at + 2000 * j + 20));
                        }
                    }
                }
                PushAll(stream, tags);

                // The photons on 1 are starts too.
                Assert.AreEqual(120ul, life.Starts);
                Assert.AreEqual(60ul, life.Stops);
                Assert.AreEqual(120ul, loglife.Starts);
                Assert.AreEqual(60ul, loglife.Stops);
                Assert.AreEqual(1000e-12, fs.PeriodS);
                Assert.AreEqual(1001e-12, fs.MeasuredPeriodS, 1e-21);
                Assert.AreEqual("", fs.Note);
                CollectionAssert.AreEqual(new ulong[] { 1, 2, 3, 4 }, flim.FrameCounts);
                Assert.AreEqual(20ul, flim.Photons);
                Assert.AreEqual(3ul, flim.FrameMarkers);
                Assert.AreEqual("", flim.Note);
                Assert.IsNotEmpty(corr.G2Note);
            }

            // 1e6 counts per bin at 0 falling with 2 ns, 10 counts background; fitted from 500 ps
            // past the fullest bin by default.
            var edges = Enumerable.Range(0, 201).Select(i => i * 100e-12).ToArray();
            var counts = Enumerable.Range(0, 200)
                             .Select(i => (ulong)Math.Round(1e6 * Math.Exp(-(edges[i] + 50e-12) / 2e-9) + 10))
                             .ToArray();
            var fit = DecayFit.Of(counts, edges);
            Assert.AreEqual(550e-12, fit.FromS, 1e-18);
            Assert.AreEqual(20e-9, fit.ToS, 1e-18);
            Assert.IsTrue(fit.Converged);
            Assert.AreEqual(2e-9, fit.TauS[0], 5 * fit.TauErrorS[0] + 1e-15);
            var e = Assert.Throws<TDCException>(() => DecayFit.Of(new ulong[200], edges));
            Assert.AreEqual(TDCStatus.InvalidArgument, e.Code);
        }

        // The results' fields are named as the library's result fields (lag_s -> LagS); the
        // names they had before still answer, marked obsolete.
        private static IEnumerable<TestCaseData> ResultStructs()
        {
            yield return new TestCaseData(typeof(MultiTauLags), "lag_s bin_width_s g2 counts_a counts_b",
                                          "Lags:LagS Widths:BinWidthS");
            yield return new TestCaseData(typeof(MarkerWindows), "start_s length_s windows",
                                          "Starts:StartS Lengths:LengthS Closed:Windows");
            yield return new TestCaseData(typeof(FlimArrival), "mean_arrival_s frames outside", "Mean:MeanArrivalS");
            yield return new TestCaseData(typeof(StabilityDeviations), "tau_s adev mdev tdev_s",
                                          "Taus:TauS Tdev:TdevS");
            yield return new TestCaseData(typeof(StabilityTraces), "phase_s frequency edges", "Phase:PhaseS");
            yield return new TestCaseData(typeof(TimeDifferenceRows), "row_starts starts_after_last_row sweeps",
                                          "AfterLastRow:StartsAfterLastRow");
            yield return new TestCaseData(typeof(DecayFit),
                                          "tau_s tau_error_s amplitude background from_s to_s chi2_per_dof converged",
                                          "");
        }

        private static string DotNetName(string field)
        {
            return string.Concat(field.Split('_').Select(w => char.ToUpperInvariant(w[0]) + w.Substring(1)));
        }

        [TestCaseSource("ResultStructs")]
        public void ResultFieldsAreNamedAsTheLibraryNamesThem(Type type, string fields, string former)
        {
            var names = type.GetFields().Select(f => f.Name).ToArray();
            CollectionAssert.AreEqual(fields.Split(' ').Select(DotNetName).ToArray(), names);
            foreach (var pair in former.Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries))
            {
                var old = type.GetProperty(pair.Split(':')[0]);
                Assert.IsNotNull(old, pair);
                var obsolete = (ObsoleteAttribute)Attribute.GetCustomAttribute(old, typeof(ObsoleteAttribute));
                Assert.IsNotNull(obsolete, pair);
                Assert.AreEqual("use " + pair.Split(':')[1], obsolete.Message);
                // The old name reads and writes the new field.
                object value = Activator.CreateInstance(type);
                var field = type.GetField(pair.Split(':')[1]);
                object sample = field.FieldType == typeof(ulong) ? (object)7ul : new double[] { 1.5 };
                old.SetValue(value, sample);
                Assert.AreEqual(sample, field.GetValue(value), pair);
                Assert.AreEqual(sample, old.GetValue(value), pair);
            }
        }

        private static IEnumerable<TestCaseData> Refusals()
        {
            Func<TagStream, Measurement>[] creates =
            {
                s => new MultiTau(s, 1, 2, 1e-6, 0, 0, 0),                  // no lags per octave
                s => new MarkerCounts(s, new byte[0], 3, 4, 0, 10),        // no channels
                s => new MarkerCounts(s, new byte[] { 1 }, 3, 4, 0, 0),    // no window kept
                s => new Flim(s, 3, 4, 5, 1, 0, 0, 2),                     // no pixels
                s => new Stability(s, 0, 0),                               // no period
                s => new Stability(s, 0, 1e-9, 2),                         // under 3 edges
                s => new Hist2D(s, 1, 1, 2, 1e-12, 8, 1e-12, 8),           // start is x
                s => new Hist2D(s, 0, 1, 2, 1e-12, 5000, 1e-12, 8),        // too many bins
                s => new TimeDifferences(s, 0, 1, 3, 1e-12, 10, 0),        // no rows
                s => new LogStartStop(s, 1, 2, 2e-9, 1e-9, 10),            // first after last
                s => new LogCorrelation(s, 1, 2, 0, 1e-9, 10),             // first is 0
            };
            string[] names =
            {
                "multi-tau without lags", "marker counts without channels", "marker counts keeping nothing",
                "FLIM without pixels", "stability without period", "stability of 2 edges",
                "2-D histogram with start on x", "2-D histogram of 5000 bins", "sweeps without rows",
                "log start-stop with first after last", "log correlation from 0",
            };
            for (int i = 0; i < creates.Length; i++)
                yield return new TestCaseData(creates[i]).SetName("Refuses " + names[i]);
        }

        [TestCaseSource("Refusals")]
        public void BadArgumentsAreRefusedWithTheLibrarysText(Func<TagStream, Measurement> create)
        {
            using (var stream = new TagStream(1e-12))
            {
                var e = Assert.Throws<TDCException>(() => create(stream).Dispose());
                Assert.AreEqual(TDCStatus.InvalidArgument, e.Code);
                Assert.IsNotEmpty(e.Message);
            }
        }

        // Live: the stream takes the tagger's batches through the library's own callback. Every
        // tag the tagger delivered reaches the stream. The preset pairs channel 2 with channel 1,
        // 5 ns (50 ps jitter) later, and channel 2 has no other events: multi-tau and the
        // correlation both hold each of channel 2's tags once within +-0.375 ns of 5 ns, plus
        // accidental pairs of the two rates.
        [Test]
        public void AnAttachedStreamTakesEveryTagAndMeasuresTheDelay()
        {
            using (var backend = TDCBackend_wrapper.OpenVirtual("current", 1.0))
            {
                var ttm = backend.GetTTM();
                double lsb = backend.GetTDC().LSB;
                double w = 32 * lsb;  // 125 ps
                using (var stream = new TagStream(lsb, 1e-6))
                using (var mt = new MultiTau(stream, 1, 2, 20e-9, w, 8, 64))
                using (var corr = new Correlation(stream, 1, 2, 64 * w, w))
                {
                    mt.Start();
                    corr.Start();
                    stream.Attach(ttm, new Dictionary<byte, Edge> { { 1, Edge.Rising }, { 2, Edge.Rising } });
                    var wait = new ManualResetEventSlim();
                    while (stream.Delivered < 20000) wait.Wait(5);
                    ttm.Stop();
                    stream.Flush();
                    Assert.AreEqual(ttm.CapturedEvents, stream.Delivered);

                    var lags = mt.Lags;
                    var counts = mt.Counts;
                    ulong nearMt = 0, peak = 0;
                    double peakLag = 0;
                    for (int i = 0; i < counts.Length; i++)
                    {
                        if (Math.Abs(lags.BinWidthS[i] - w) > 1e-18) continue;
                        // A delay d lands in lag bin floor(d / w) or the one above.
                        long k = (long)Math.Round(lags.LagS[i] / w);
                        if (k >= 37 && k <= 43) nearMt += counts[i];
                        if (counts[i] > peak)
                        {
                            peak = counts[i];
                            peakLag = lags.LagS[i];
                        }
                    }
                    ulong nearCorr = 0;
                    var linear = corr.Counts;
                    for (int b = 64 + 37; b < 64 + 43; b++) nearCorr += linear[b];

                    ulong pairs = lags.CountsB;
                    Assert.Greater(pairs, 1000ul);
                    // Accidentals within 8 bins: Poisson of mean nA nB 8w / T, bounded at 5
                    // sigma above one; one more for the first tag of channel 2, whose partner
                    // may have come before the start.
                    double accidental = lags.CountsA * (double)lags.CountsB * 8 * w / mt.Duration;
                    double bound = accidental + 5 * Math.Sqrt(accidental + 1) + 1;
                    Assert.AreEqual(pairs, nearMt, bound, "multi-tau");
                    Assert.AreEqual(pairs, nearCorr, bound, "correlation");
                    Assert.AreEqual(5e-9, peakLag, w);
                }
            }
        }

        // A stream disposed while the tagger feeds it: the next batch finds it gone, the tagger
        // stops calling, and its next call says why; the tagger then stops cleanly.
        [Test]
        public void ADisposedStreamStopsTheTaggersCalls()
        {
            using (var backend = TDCBackend_wrapper.OpenVirtual("current", 1.0))
            {
                var ttm = backend.GetTTM();
                var stream = new TagStream(backend.GetTDC().LSB, 1e-6);
                stream.Attach(ttm, new Dictionary<byte, Edge> { { 1, Edge.Rising } });
                var wait = new ManualResetEventSlim();
                while (stream.Delivered < 100) wait.Wait(5);
                stream.Dispose();
                TDCException e = null;
                Assert.IsTrue(SpinWait.SpinUntil(() =>
                {
                    try
                    {
                        var unused = ttm.CapturedEvents;
                        return false;
                    }
                    catch (TDCException thrown)
                    {
                        e = thrown;
                        return true;
                    }
                }, 10000), "the tagger went on feeding a disposed stream");
                Assert.AreEqual(TDCStatus.Callback, e.Code);
                Assert.IsInstanceOf<ObjectDisposedException>(e.InnerException);
                ttm.Stop();
            }
        }
    }
}
