// A group of two virtual instruments through the .NET layer: one merged stream of both
// instruments' tags in time order under the group's channels, channel texts refused, and a
// closed group refused with the library's text.
using System;
using System.Collections.Generic;
using NUnit.Framework;
using VORKAN_DOTNET;

namespace VORKAN_DOTNET.Tests
{
    [TestFixture]
    public class GroupTests
    {
        private static readonly string[] TwoVirtual = { "sim:current", "sim:current" };

        [Test]
        public void MergesBothInstrumentsInTimeOrderUnderTheGroupsChannels()
        {
            using (var group = InstrumentGroup.Open(TwoVirtual))
            // No reorder window: a tag before the one delivered last would count as out of order.
            using (var stream = group.CreateStream(0))
            {
                Assert.AreEqual(2, group.Count);
                Assert.AreEqual(8, group.Stride);
                Assert.AreEqual(11, group.Channel("1:3"));
                Assert.AreEqual("1:3", group.ChannelName(11));
                var all = new byte[16];
                for (int c = 0; c < 16; c++) all[c] = (byte)c;
                using (var rate = new CountRate(stream, all))
                {
                    rate.Start();
                    group.Start(new Dictionary<byte, Edge>
                    {
                        { group.Channel("0:1"), Edge.Rising },
                        { group.Channel("1:1"), Edge.Rising },
                        { group.Channel("1:3"), Edge.Rising },
                    }, stream);
                    // Until both delivered enough; the acquisition must not end by itself.
                    var until = DateTime.UtcNow.AddSeconds(20);
                    while (Array.Exists(group.Status(), s => s.Tags < 2000))
                    {
                        Assert.IsFalse(group.WaitEnded(5), group.Error);
                        Assert.Less(DateTime.UtcNow, until, "the instruments delivered too few tags");
                    }
                    group.Stop();

                    var counts = rate.Counts;
                    var status = group.Status();
                    Assert.AreEqual(0UL, stream.OutOfOrder, "the merged stream is not in time order");
                    Assert.AreEqual(status[0].Tags, counts[1]);
                    Assert.AreEqual(status[1].Tags, counts[9] + counts[11]);
                    Assert.AreEqual(status[0].Tags + status[1].Tags, stream.Delivered);
                    foreach (int c in new[] { 1, 9, 11 }) Assert.Greater(counts[c], 0UL, "group channel " + c);
                    foreach (int c in new[] { 0, 2, 3, 4, 5, 6, 7, 8, 10, 12, 13, 14, 15 })
                        Assert.AreEqual(0UL, counts[c], "group channel " + c);
                    Assert.AreEqual(8, status[1].FirstChannel);
                    Assert.AreEqual("sim:current", status[1].Address);
                    Assert.AreNotEqual(status[0].Serial, status[1].Serial);
                    StringAssert.Contains("\"time_base\": \"none\"", group.Describe());
                    StringAssert.Contains(status[1].Serial, group.Describe());
                    Assert.AreEqual("", group.Error);
                }
            }
        }

        [Test]
        public void RefusesChannelTextsAndStreamsOfAnotherUnit()
        {
            using (var group = InstrumentGroup.Open(TwoVirtual))
            using (var other = new TagStream(1e-9))
            {
                foreach (var bad in new[] { "2:0", "0:8", "1", "x:1" })
                {
                    var e = Assert.Throws<TDCException>(() => group.Channel(bad));
                    Assert.AreEqual(TDCStatus.InvalidArgument, e.Code, bad);
                    StringAssert.Contains("'" + bad + "'", e.Message);
                }
                var channels = new Dictionary<byte, Edge> { { 1, Edge.Rising } };
                var unit = Assert.Throws<TDCException>(() => group.Start(channels, other));
                Assert.AreEqual(TDCStatus.InvalidArgument, unit.Code);
                StringAssert.Contains("unit", unit.Message);
            }
            var options = new GroupOptions { TimeBase = (TimeBase)5 };
            var refused = Assert.Throws<TDCException>(() => InstrumentGroup.Open(TwoVirtual, options));
            Assert.AreEqual(TDCStatus.InvalidArgument, refused.Code);
            StringAssert.Contains("time_base", refused.Message);
        }

        [Test]
        public void AClosedGroupIsRefusedWithTheLibrarysText()
        {
            using (var group = InstrumentGroup.Open(TwoVirtual))
            using (var stream = group.CreateStream())
            {
                group.Start(new Dictionary<byte, Edge> { { group.Channel("0:1"), Edge.Rising } }, stream);
                group.Close();  // stops first
                var calls = new Action[]
                {
                    () => group.Channel("0:1"),
                    () => { var u = group.Unit; },
                    () => group.Stop(),
                    () => group.Status(),
                    () => group.Describe(),
                };
                foreach (var call in calls)
                    Assert.AreEqual("the instrument is closed",
                                    Assert.Throws<ObjectDisposedException>(() => call()).Message);
            }
        }
    }
}
