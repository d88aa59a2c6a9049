// The .NET layer on the virtual instrument: open, counts at the configured rates, a histogram
// with its peak, thresholds, time tags to a handler and to a file, and the failure paths.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Threading;
using NUnit.Framework;
using VORKAN_DOTNET;

namespace VORKAN_DOTNET.Tests
{
    [TestFixture]
    public class WrapperTests
    {
        private TDCBackend_wrapper backend;

        [SetUp]
        public void Open()
        {
            backend = TDCBackend_wrapper.OpenVirtual("current", 1.0);
        }

        [TearDown]
        public void Close()
        {
            backend.Dispose();
        }

        [Test]
        public void OpensAnInstrumentByAddress()
        {
            using (var other = TDCBackend_wrapper.OpenAddress("sim:lifetime"))
            {
                Assert.AreEqual("VTDC-0002", other.Serial);
                Assert.Greater(other.CountModules("Channel"), 1u);
            }
            var e = Assert.Throws<TDCException>(() => TDCBackend_wrapper.OpenAddress("sim:lifetme"));
            Assert.AreEqual(TDCStatus.InvalidArgument, e.Code);
            StringAssert.StartsWith("unknown preset 'lifetme'", e.Message);
        }

        [Test]
        public void OpensTheVirtualInstrument()
        {
            StringAssert.StartsWith("VTDC-", backend.Serial);
            Assert.AreEqual(2u, backend.CountModules("Counter"));
            Assert.AreEqual("1.21.5", TDCBackend_wrapper.Version);
            var tdc = backend.GetTDC();
            Assert.AreEqual(8u, tdc.ChannelCount);
            Assert.Greater(tdc.LSB, 0.0);
        }

        [Test]
        public void LogLevelReadsBack()
        {
            int before = TDCBackend_wrapper.LogLevel;
            TDCBackend_wrapper.LogLevel = 3;
            Assert.AreEqual(3, TDCBackend_wrapper.LogLevel);
            TDCBackend_wrapper.LogLevel = before;
            var e = Assert.Throws<TDCException>(() => TDCBackend_wrapper.LogLevel = 9);
            Assert.AreEqual(TDCStatus.InvalidArgument, e.Code);
        }

        [Test]
        public void CountsAtTheConfiguredRates()
        {
            var counter = backend.GetCounter();
            counter.IntegrationTime = 0.02;
            var done = new ManualResetEventSlim();
            uint[] counts = null;
            int blocks = 0;
            counter.CountsReceived += (seconds, values) =>
            {
                // The first block may be partial; the second is a whole integration.
                if (Interlocked.Increment(ref blocks) == 2)
                {
                    counts = values;
                    done.Set();
                }
            };
            counter.AutoPush = true;
            Assert.IsTrue(done.Wait(10000), "no counts pushed");
            counter.AutoPush = false;
            // Preset rates: channel 1 100 kHz, channel 3 50 kHz, channel 2 only its pairs.
            Assert.AreEqual(2000, counts[1], 400);
            Assert.AreEqual(1000, counts[3], 200);
            Assert.AreEqual(counter.ChannelCount, (uint)counts.Length);
        }

        [Test]
        public void HistogramHasItsPeakAtTheDelay()
        {
            var h = backend.GetHistogrammer();
            uint bins = h.Configure(1, Edge.Rising, 2, Edge.Rising, 0, 100e-12, 10e-9);
            Assert.Greater(bins, 0u);
            ulong[] data = h.Acquire(0.1);
            Assert.AreEqual(bins, (uint)data.Length);
            int peak = 0;
            for (int i = 1; i < data.Length; i++)
                if (data[i] > data[peak]) peak = i;
            Assert.Greater(data[peak], 0ul);
            Assert.AreEqual(5e-9, (peak + 0.5) * h.BinWidth, 0.3e-9);
        }

        [Test]
        public void LibraryErrorsArriveWithTheirText()
        {
            var h = backend.GetHistogrammer();
            var e = Assert.Throws<TDCException>(() => h.Configure(1, Edge.Rising, 0, Edge.Rising, 0, -1, 10e-9));
            StringAssert.Contains("Sync channel", e.Message);
            var missing = Assert.Throws<TDCException>(() => backend.GetCounter(7));
            Assert.AreEqual(TDCStatus.NotFound, missing.Code);
        }

        [Test]
        public void ThresholdsSetAndReadBack()
        {
            var t = backend.GetThreshold();
            t.SetThreshold(1, 0.2);
            Assert.AreEqual(0.2, t.GetThreshold(1), 0.01);
            t.SetThreshold(2, 0.15);
            Assert.AreEqual(0.15, t.GetThreshold(2), 0.01);
            Assert.Throws<TDCException>(() => t.SetThreshold((ushort)t.ChannelCount, 0.2));
        }

        // Below, inside and above the channel's range: the threshold set is the nearest within
        // it, said by the return value and read back; the strict setter refuses what is outside.
        [TestCase(-1.0, Description = "below the range")]
        [TestCase(0.3, Description = "inside the range")]
        [TestCase(1.0, Description = "above the range")]
        public void AClampedThresholdSaysTheValueUsed(double offset)
        {
            var t = backend.GetThreshold();
            var range = t.GetRange(1);
            double requested = offset < 0 ? range.Item1 + offset : offset > 0.5 ? range.Item2 + offset : offset;
            double expected = Math.Min(Math.Max(requested, range.Item1), range.Item2);
            double used = t.SetThresholdClamped(1, requested);
            Assert.AreEqual(expected, used, 1e-12);
            Assert.AreEqual(used, t.GetThreshold(1), 0.01);
            if (requested != expected)
            {
                var e = Assert.Throws<TDCException>(() => t.SetThreshold(1, requested));
                Assert.AreEqual(TDCStatus.InvalidArgument, e.Code);
                Assert.AreEqual(used, t.GetThreshold(1), 0.01);
            }
            var missing = Assert.Throws<TDCException>(() => t.SetThresholdClamped((ushort)t.ChannelCount, 0.2));
            Assert.AreNotEqual(TDCStatus.Ok, missing.Code);
        }

        [Test]
        public void ModulesSayTheirKindAndChannelsTheirNumber()
        {
            Assert.AreEqual(ModuleKind.TDC, backend.GetTDC().Kind);
            Assert.AreEqual(ModuleKind.Counter, backend.GetCounter().Kind);
            Assert.AreEqual(ModuleKind.Histogrammer, backend.GetHistogrammer().Kind);
            Assert.AreEqual(ModuleKind.Threshold, backend.GetThreshold().Kind);
            Assert.AreEqual(ModuleKind.TTM, backend.GetTTM().Kind);
            var tdc = backend.GetTDC();
            for (uint c = 0; c < tdc.ChannelCount; c++)
            {
                var channel = tdc.GetChannel(c);
                Assert.AreEqual(ModuleKind.Channel, channel.Kind);
                Assert.AreEqual(c, channel.Index);
                Assert.AreEqual(tdc.GetEdge(c), channel.Edge);
            }
            var past = Assert.Throws<TDCException>(() => tdc.GetChannel(tdc.ChannelCount));
            Assert.AreEqual(TDCStatus.NotFound, past.Code);
            var kept = tdc.GetChannel(1);
            backend.Close();
            Assert.Throws<ObjectDisposedException>(() => { var unused = kept.Index; });
        }

        private static byte[] Bitfile(int dataLength)
        {
            var bytes = new List<byte> { 0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01 };
            foreach (var field in new[] { Tuple.Create('a', "tdc_top;UserID=0XFFFFFFFF;Version=2024.1"),
                                          Tuple.Create('b', "7a100tfgg484"), Tuple.Create('c', "2024/05/31"),
                                          Tuple.Create('d', "17:48:37") })
            {
                int length = field.Item2.Length + 1;
                bytes.Add((byte)field.Item1);
                bytes.Add((byte)(length >> 8));
                bytes.Add((byte)(length & 0xFF));
                foreach (char c in field.Item2) bytes.Add((byte)c);
                bytes.Add(0);
            }
            bytes.Add((byte)'e');
            for (int shift = 24; shift >= 0; shift -= 8) bytes.Add((byte)(dataLength >> shift));
            for (int i = 0; i < dataLength; i++) bytes.Add((byte)(i % 251));
            return bytes.ToArray();
        }

        // What the library writes, and what it refuses before erasing anything: a bitfile's
        // configuration data, raw data, a bitfile cut short (refused unless written raw), data
        // that is not a bitfile named as one, a file that isn't there.
        [TestCase("bitfile", 0, FirmwareFormat.Auto, TDCStatus.Ok, 1000ul, "")]
        [TestCase("bitfile", 0, FirmwareFormat.Bit, TDCStatus.Ok, 1000ul, "")]
        [TestCase("raw", 0, FirmwareFormat.Auto, TDCStatus.Ok, 1000ul, "")]
        [TestCase("bitfile", 600, FirmwareFormat.Auto, TDCStatus.InvalidArgument, 0ul, "damaged bitfile header")]
        [TestCase("bitfile", 600, FirmwareFormat.Bin, TDCStatus.Ok, 600ul, "")]
        [TestCase("raw", 0, FirmwareFormat.Bit, TDCStatus.InvalidArgument, 0ul, "not a bitfile")]
        [TestCase("missing", 0, FirmwareFormat.Auto, TDCStatus.InvalidArgument, 0ul, "can't open the file")]
        public void FirmwareIsWrittenOnlyWhenTheFileChecksOut(string kind, int cutAt, FirmwareFormat format,
                                                              TDCStatus status, ulong written, string said)
        {
            string path = Path.Combine(Path.GetTempPath(), "vorkan_dotnet_" + Guid.NewGuid().ToString("N") + ".bit");
            try
            {
                byte[] content = kind == "bitfile" ? Bitfile(1000) : Enumerable.Repeat((byte)0xFF, 1000).ToArray();
                if (cutAt > 0) content = content.Take(cutAt).ToArray();
                if (kind != "missing") File.WriteAllBytes(path, content);
                if (status == TDCStatus.Ok)
                {
                    Assert.AreEqual(written, backend.WriteFirmware(path, format));
                    return;
                }
                var e = Assert.Throws<TDCException>(() => backend.WriteFirmware(path, format));
                Assert.AreEqual(status, e.Code);
                StringAssert.Contains(said, e.Message);
            }
            finally
            {
                File.Delete(path);
            }
        }

        // The fuller write: refused without confirmation or into the protected region unless the
        // protection is lifted; written there with progress on this thread and read back.
        [Test]
        public void FirmwareWriteWithEveryChoice()
        {
            string path = Path.Combine(Path.GetTempPath(), "vorkan_dotnet_" + Guid.NewGuid().ToString("N") + ".bin");
            try
            {
                File.WriteAllBytes(path, Enumerable.Range(0, 4096).Select(i => (byte)(i % 251)).ToArray());
                var e = Assert.Throws<TDCException>(() => backend.WriteFirmware(path, FirmwareFormat.Auto, false, null, false, true, null));
                Assert.AreEqual(TDCStatus.InvalidArgument, e.Code);
                StringAssert.Contains("pass a non-zero confirm", e.Message);
                e = Assert.Throws<TDCException>(() => backend.WriteFirmware(path, FirmwareFormat.Auto, true, 0x7E0000u, false, true, null));
                StringAssert.Contains("runs into the protected region", e.Message);
                var calls = new List<ulong>();
                int thread = System.Threading.Thread.CurrentThread.ManagedThreadId;
                bool otherThread = false;
                Assert.AreEqual(4096ul, backend.WriteFirmware(path, FirmwareFormat.Auto, true, 0x7E0000u, true, true,
                    (done, total) =>
                    {
                        calls.Add(done);
                        otherThread |= System.Threading.Thread.CurrentThread.ManagedThreadId != thread;
                        return true;
                    }));
                Assert.IsFalse(otherThread);
                Assert.AreEqual(0ul, calls.First());
                Assert.AreEqual(4096ul, calls.Last());
                e = Assert.Throws<TDCException>(() => backend.WriteFirmware(path, FirmwareFormat.Auto, true, null, false, true, (done, total) => false));
                Assert.AreEqual(TDCStatus.Callback, e.Code);
                StringAssert.Contains("the flash was not touched", e.Message);
            }
            finally
            {
                File.Delete(path);
            }
        }

        [Test]
        public void VirtualDelayReadsBack()
        {
            var tdc = backend.GetTDC();
            tdc.VirtualDelayEnabled = true;
            double applied = tdc.SetVirtualDelay(3, 1e-9);
            Assert.AreEqual(1e-9, applied, tdc.LSB);
            Assert.AreEqual(applied, tdc.GetVirtualDelay(3));
        }

        [Test]
        public void TimeTagsToAHandler()
        {
            var ttm = backend.GetTTM();
            var tags = new List<TimeTag>();
            var enough = new ManualResetEventSlim();
            ttm.Start(new Dictionary<byte, Edge> { { 1, Edge.Rising }, { 3, Edge.Falling } }, 0, batch =>
            {
                lock (tags)
                {
                    tags.AddRange(batch);
                    if (tags.Count >= 100) enough.Set();
                }
            });
            Assert.IsTrue(enough.Wait(10000), "no time tags");
            ttm.Stop();
            lock (tags)
            {
                foreach (var t in tags)
                {
                    Assert.IsTrue(t.Channel == 1 || t.Channel == 3);
                    Assert.AreEqual(t.Channel == 1 ? Edge.Rising : Edge.Falling, t.Edge);
                }
            }
        }

        // The pair 1 -> 2 of the virtual instrument, 5 ns apart: a correlation peaks there live,
        // and on the recording of the same kind of run read back in chunks.
        [Test]
        public void CorrelationLiveAndFromARecording()
        {
            var ttm = backend.GetTTM();
            var channels = new Dictionary<byte, Edge> { { 1, Edge.Rising }, { 2, Edge.Rising } };
            // Tags in the TDC's LSB, 3.90625 ps: 20 ps bins are 5 units.
            using (var stream = new TagStream(backend.GetTDC().LSB, 1e-6))
            using (var corr = new Correlation(stream, 1, 2, 10e-9, 20e-12))
            {
                Assert.IsTrue(corr.BinWidth.Rounded);
                Assert.AreEqual(5ul, corr.BinWidth.Units);
                corr.Start();
                stream.Attach(ttm, channels);
                var wait = new ManualResetEventSlim();
                while (stream.Delivered < 20000) wait.Wait(5);
                ttm.Stop();
                stream.Flush();
                Assert.AreEqual(5e-9, Peak(corr), 50e-12);
            }
            string path = Path.Combine(Path.GetTempPath(), "vorkan_dotnet_" + Guid.NewGuid().ToString("N") + ".ttm");
            try
            {
                ttm.StartFiles(channels, 0, path);
                var wait = new ManualResetEventSlim();
                while (ttm.CapturedEvents < 20000) wait.Wait(5);
                ttm.Stop();
                using (var rec = new Recording(new[] { path }))
                using (var stream = new TagStream(rec.Unit, 1e-6))
                using (var corr = new Correlation(stream, 1, 2, 10e-9, 20e-12))
                using (var rate = new CountRate(stream, 1, 2))
                {
                    Assert.IsTrue(corr.BinWidth.Rounded);  // 20 ps is 5.12 units of 3.90625 ps
                    Assert.AreEqual(5ul, corr.BinWidth.Units);
                    corr.Start();
                    rate.Start();
                    ulong pushed = stream.Replay(rec, 4096);
                    Assert.GreaterOrEqual(pushed, 20000ul);
                    var counts = rate.Counts;
                    Assert.AreEqual(pushed, counts[0] + counts[1]);
                    Assert.AreEqual(5e-9, Peak(corr), 50e-12);
                    Assert.AreEqual(corr.Counts.Length, corr.G2.Length);
                }
            }
            finally
            {
                File.Delete(path);
            }
        }

        // Tags the instrument lost leave their share of the tag time out of the duration and are
        // said by the measurement.
        [Test]
        public void LostTagsAreLeftOutOfTheDurationAndSaid()
        {
            using (var stream = new TagStream(1e-9))
            using (var rate = new CountRate(stream, 1))
            {
                rate.Start();
                var tags = new TimeTag[101];
                for (int i = 0; i < tags.Length; i++) tags[i] = new TimeTag { Channel = 1, Edge = Edge.Rising, Time = (ulong)(i * 10) };
                stream.Push(tags);
                Assert.AreEqual(0ul, rate.Losses.Tags);
                Assert.IsTrue(rate.Losses.Exact);
                stream.NoteLost(101);
                stream.Flush();
                var lost = rate.Losses;
                // 101 tags kept over 1000 ns, 101 lost: half of the time.
                Assert.AreEqual(101ul, lost.Tags);
                Assert.IsFalse(lost.Exact);
                Assert.AreEqual(500e-9, lost.Time, 1e-15);
                Assert.AreEqual(500e-9, rate.Duration, 1e-15);
                Assert.AreEqual(101ul, stream.Lost);
            }
        }

        private static double Peak(Correlation corr)
        {
            var counts = corr.Counts;
            var edges = corr.Edges;
            int peak = 0;
            for (int i = 1; i < counts.Length; i++)
                if (counts[i] > counts[peak]) peak = i;
            return (edges[peak] + edges[peak + 1]) / 2;
        }

        [Test]
        public void TimeTagsToAFile()
        {
            var ttm = backend.GetTTM();
            string path = Path.Combine(Path.GetTempPath(), "vorkan_dotnet_" + Guid.NewGuid().ToString("N") + ".csv");
            try
            {
                ttm.StartFiles(new Dictionary<byte, Edge> { { 1, Edge.Rising } }, 0, path, true);
                var wait = new ManualResetEventSlim();
                while (ttm.CapturedEvents < 500) wait.Wait(5);
                ttm.Stop();
                var stats = ttm.FileStats();
                Assert.AreEqual(1u, stats.Item1);
                Assert.Greater(stats.Item2, 0ul);
                Assert.AreEqual(0ul, stats.Item3);
                StringAssert.Contains("\n1,R,", File.ReadAllText(path));
            }
            finally
            {
                File.Delete(path);
            }
        }

        [Test]
        public void AThrowingHandlerIsReportedAndNotCalledAgain()
        {
            var counter = backend.GetCounter();
            counter.IntegrationTime = 0.01;
            int calls = 0;
            var called = new ManualResetEventSlim();
            counter.CountsReceived += (s, v) =>
            {
                Interlocked.Increment(ref calls);
                called.Set();
                throw new InvalidOperationException("handler broke");
            };
            counter.AutoPush = true;
            Assert.IsTrue(called.Wait(10000));
            // The handler signals before its exception reaches the wrapper: the next call
            // throws once the wrapper holds it.
            TDCException e = null;
            Assert.IsTrue(SpinWait.SpinUntil(() =>
            {
                try
                {
                    var unused = counter.IntegrationTime;
                    return false;
                }
                catch (TDCException thrown)
                {
                    e = thrown;
                    return true;
                }
            }, 10000), "the handler's exception was never reported");
            Assert.AreEqual(TDCStatus.Callback, e.Code);
            StringAssert.Contains("handler broke", e.Message);
            Assert.IsInstanceOf<InvalidOperationException>(e.InnerException);
            counter.AutoPush = false;
            Assert.AreEqual(1, calls);
        }

        [Test]
        public void TheFinalizerPathStopsDeliveryToItsHandler()
        {
            var ttm = backend.GetTTM();
            var channels = new Dictionary<byte, Edge> { { 1, Edge.Rising } };
            int oldCalls = 0;
            var first = new ManualResetEventSlim();
            ttm.Start(channels, 0, batch =>
            {
                Interlocked.Increment(ref oldCalls);
                first.Set();
            });
            Assert.IsTrue(first.Wait(10000));
            // What the collector runs for a wrapper dropped with its handler registered: once it
            // returns, the handler (and its delegate) is never called again.
            ttm.ReleaseFromFinalizer();
            int callsAtRelease = Volatile.Read(ref oldCalls);
            Assert.Throws<ObjectDisposedException>(() => { var unused = ttm.CapturedEvents; });

            // The module is free again: a new wrapper tags, and the old handler stays silent.
            var fresh = backend.GetTTM();
            var tags = new ManualResetEventSlim();
            int newTags = 0;
            fresh.Start(channels, 0, batch =>
            {
                if (Interlocked.Add(ref newTags, batch.Length) >= 100) tags.Set();
            });
            Assert.IsTrue(tags.Wait(10000));
            fresh.Stop();
            Assert.AreEqual(callsAtRelease, Volatile.Read(ref oldCalls));
        }

        [Test]
        public void ClosedHandlesThrow()
        {
            var counter = backend.GetCounter();
            backend.Close();
            var closed = Assert.Throws<ObjectDisposedException>(() => counter.Read());
            Assert.AreEqual("the instrument is closed", closed.Message);
            var e = Assert.Throws<TDCException>(() => backend.GetCounter());
            Assert.AreEqual(TDCStatus.State, e.Code);
        }

        [Test]
        public void ModulesOfAnInstrumentThatWentAwaySaySo()
        {
            // Another preset than the open one's: its own serial number.
            SimHandle sim;
            Native.Check(Native.tdc_sim_install("lifetime", 1.0, out sim));
            string serial = Native.Text((buf, size) =>
            {
                UIntPtr needed;
                var st = Native.tdc_sim_serial(sim, buf, size, out needed);
                return Tuple.Create(st, needed.ToUInt64());
            });
            using (sim)
            using (var opened = new TDCBackend_wrapper())
            {
                opened.Open(serial);
                var counter = opened.GetCounter();
                var tdc = opened.GetTDC();
                sim.Dispose();
                var calls = new Action[] { () => counter.Read(), () => { var n = tdc.ChannelCount; } };
                foreach (var call in calls)
                {
                    var e = Assert.Throws<TDCException>(() => call());
                    Assert.AreEqual(TDCStatus.Device, e.Code);
                    Assert.AreEqual("the instrument was disconnected", e.Message);
                }
                // What needs no instrument still works.
                Assert.AreEqual(ModuleKind.Counter, counter.Kind);
                opened.Close();
                foreach (var call in calls)
                    Assert.AreEqual("the instrument is closed",
                                    Assert.Throws<ObjectDisposedException>(() => call()).Message);
            }
        }
    }
}
