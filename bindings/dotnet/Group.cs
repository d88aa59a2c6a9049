// Several instruments as one group (tdc_c_group.h): one channel numbering ("i:c"), time
// tagging started and stopped together, one time-ordered stream of tags in a common time base.
//
//     var options = new GroupOptions { TimeBase = TimeBase.Reference, ReferenceInput = 7 };
//     using (var group = InstrumentGroup.Open(new[] { "sim:pair2/0", "sim:pair2/1" }, options))
//     using (var stream = group.CreateStream())
//     using (var corr = new Correlation(stream, group.Channel("0:1"), group.Channel("1:1"), 100e-9, 100e-12))
//     {
//         corr.Start();
//         group.Start(new Dictionary<byte, Edge> { { group.Channel("0:1"), Edge.Rising },
//                                                  { group.Channel("1:1"), Edge.Rising } }, stream);
//         ...
//         group.Stop();   // TDCException (Device) naming the instrument when one went away
//     }
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

namespace VORKAN_DOTNET
{
    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeGroupOptions
    {
        public double ReferencePeriod;
        public double Unit;
        public double ReorderWindow;
        public double SilentLag;
        public double SilentAfter;
        public double MaxWait;
        public double TimeScale;
        public UIntPtr WindowEdges;
        public UIntPtr Stride;
        public UIntPtr Capacity;
        public int TimeBase;
        public int FirstEdge;
        public int KeepReference;
        public int TimeoutMs;
        public uint ReferenceInput;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeGroupMemberStatus
    {
        public ulong Tags;
        public ulong Lost;
        public ulong Late;
        public ulong Unlocked;
        public ulong OffsetTicks;
        public ulong Edges;
        public ulong Rejected;
        public double RateError;
        public double Jitter;
        public double ExpectedError;
        public uint FirstChannel;
        public int Locked;
        public int Disconnected;
    }

    internal static class NativeGroup
    {
        private const string Lib = "tdc_c";

        [DllImport(Lib)] internal static extern TDCStatus tdc_group_options_init(out NativeGroupOptions options);
        [DllImport(Lib)] internal static extern TDCStatus tdc_group_open(string[] addresses, UIntPtr count, ref NativeGroupOptions options, out GroupHandle group);
        [DllImport(Lib)] internal static extern TDCStatus tdc_group_close(GroupHandle group);
        [DllImport(Lib)] internal static extern void tdc_group_destroy(IntPtr group);
        [DllImport(Lib)] internal static extern TDCStatus tdc_group_size(GroupHandle group, out UIntPtr instruments, out UIntPtr stride);
        [DllImport(Lib)] internal static extern TDCStatus tdc_group_unit(GroupHandle group, out double unit);
        [DllImport(Lib)] internal static extern TDCStatus tdc_group_channel(GroupHandle group, string text, out byte channel);
        [DllImport(Lib)] internal static extern TDCStatus tdc_group_channel_name(GroupHandle group, byte channel, byte[] buffer, UIntPtr size, out UIntPtr needed);
        [DllImport(Lib)] internal static extern TDCStatus tdc_group_start(GroupHandle group, byte[] channels, int[] edges, UIntPtr count, StreamHandle stream);
        [DllImport(Lib)] internal static extern TDCStatus tdc_group_stop(GroupHandle group);
        [DllImport(Lib)] internal static extern TDCStatus tdc_group_wait_ended(GroupHandle group, int timeoutMs, out int ended);
        [DllImport(Lib)] internal static extern TDCStatus tdc_group_error(GroupHandle group, byte[] buffer, UIntPtr size, out UIntPtr needed);
        [DllImport(Lib)] internal static extern TDCStatus tdc_group_status(GroupHandle group, [Out] NativeGroupMemberStatus[] statuses, UIntPtr capacity, out UIntPtr count);
        [DllImport(Lib)] internal static extern TDCStatus tdc_group_member_address(GroupHandle group, UIntPtr index, byte[] buffer, UIntPtr size, out UIntPtr needed);
        [DllImport(Lib)] internal static extern TDCStatus tdc_group_member_serial(GroupHandle group, UIntPtr index, byte[] buffer, UIntPtr size, out UIntPtr needed);
        [DllImport(Lib)] internal static extern TDCStatus tdc_group_describe(GroupHandle group, byte[] buffer, UIntPtr size, out UIntPtr needed);
    }

    internal sealed class GroupHandle : SafeHandle
    {
        private GroupHandle() : base(IntPtr.Zero, true) { }
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle()
        {
            NativeGroup.tdc_group_destroy(handle);
            return true;
        }
    }

    /// <summary>How the instruments' times are brought into one time base.</summary>
    public enum TimeBase
    {
        /// <summary>The raw times: instruments that share one counter.</summary>
        None = 0,
        /// <summary>A shared clock: each counter's offset, measured at the first edge of a
        /// common signal on ReferenceInput, removed.</summary>
        Offset = 1,
        /// <summary>Each instrument locked in software to a reference signal on
        /// ReferenceInput (10 MHz, a pulse per second).</summary>
        Reference = 2,
    }

    /// <summary>How the reference's first edge is numbered.</summary>
    public enum FirstEdge
    {
        /// <summary>From the host time of the start.</summary>
        Start = 0,
        /// <summary>From the raw time (counters reset together).</summary>
        Raw = 1,
    }

    /// <summary>How a group is opened and run (the library's defaults unless set). Times in
    /// seconds.</summary>
    public sealed class GroupOptions
    {
        public TimeBase TimeBase;
        /// <summary>The input of each instrument with the common signal or the reference.</summary>
        public byte ReferenceInput;
        /// <summary>The reference's period: 1e-7 (10 MHz), 1 (a pulse per second).</summary>
        public double ReferencePeriod;
        /// <summary>Reference edges in the fit of each instrument's clock.</summary>
        public ulong WindowEdges;
        public FirstEdge FirstEdge;
        /// <summary>Keep the reference's edges in the stream.</summary>
        public bool KeepReference;
        /// <summary>One tick of the merged stream; 0: the instruments' tick.</summary>
        public double Unit;
        /// <summary>Channels per instrument in the group's numbering; 0: the most any has.</summary>
        public ulong Stride;
        public double ReorderWindow;
        /// <summary>How far one instrument's stream may trail another's.</summary>
        public double SilentLag;
        /// <summary>Host time without tags after which an instrument counts as silent.</summary>
        public double SilentAfter;
        /// <summary>Tags one instrument may hold waiting for the others.</summary>
        public ulong Capacity;
        /// <summary>How long a batch waits for room before the group ends with an error.</summary>
        public double MaxWait;
        /// <summary>Time-out of each transfer when opening; 0: 1000 ms.</summary>
        public int TimeoutMs;
        /// <summary>Virtual instruments: simulated seconds per real second; 0: their own.</summary>
        public double TimeScale;

        public GroupOptions()
        {
            NativeGroupOptions o;
            Native.Check(NativeGroup.tdc_group_options_init(out o));
            TimeBase = (TimeBase)o.TimeBase;
            ReferenceInput = (byte)o.ReferenceInput;
            ReferencePeriod = o.ReferencePeriod;
            WindowEdges = o.WindowEdges.ToUInt64();
            FirstEdge = (FirstEdge)o.FirstEdge;
            KeepReference = o.KeepReference != 0;
            Unit = o.Unit;
            Stride = o.Stride.ToUInt64();
            ReorderWindow = o.ReorderWindow;
            SilentLag = o.SilentLag;
            SilentAfter = o.SilentAfter;
            Capacity = o.Capacity.ToUInt64();
            MaxWait = o.MaxWait;
            TimeoutMs = o.TimeoutMs;
            TimeScale = o.TimeScale;
        }

        internal NativeGroupOptions ToNative()
        {
            return new NativeGroupOptions
            {
                TimeBase = (int)TimeBase,
                ReferenceInput = ReferenceInput,
                ReferencePeriod = ReferencePeriod,
                WindowEdges = new UIntPtr(WindowEdges),
                FirstEdge = (int)FirstEdge,
                KeepReference = KeepReference ? 1 : 0,
                Unit = Unit,
                Stride = new UIntPtr(Stride),
                ReorderWindow = ReorderWindow,
                SilentLag = SilentLag,
                SilentAfter = SilentAfter,
                Capacity = new UIntPtr(Capacity),
                MaxWait = MaxWait,
                TimeoutMs = TimeoutMs,
                TimeScale = TimeScale,
            };
        }
    }

    /// <summary>One instrument of a group, as it stood when asked.</summary>
    public sealed class GroupMemberStatus
    {
        public string Address;
        public string Serial;
        /// <summary>Its channel 0 in the group's numbering.</summary>
        public byte FirstChannel;
        public ulong Tags;
        public ulong Lost;
        /// <summary>Dropped: came after the group had moved past their time.</summary>
        public ulong Late;
        /// <summary>Dropped: came before its time base was set.</summary>
        public ulong Unlocked;
        public bool Locked;
        public bool Disconnected;
        public ulong OffsetTicks;
        public double RateError;
        public double Jitter;
        public double ExpectedError;
        public ulong Edges;
        public ulong Rejected;
    }

    /// <summary>Several instruments as one (see the top of this file). Close() stops and
    /// closes the instruments; every call afterwards throws ObjectDisposedException with the
    /// library's text ("the instrument is closed").</summary>
    public sealed class InstrumentGroup : IDisposable
    {
        private readonly GroupHandle handle;
        private TagStream fed;  // the stream the group feeds, kept alive while it runs
        private bool closed;

        private InstrumentGroup(GroupHandle h)
        {
            handle = h;
        }

        /// <summary>Opens the instruments at `addresses` (as OpenAddress takes them) as one
        /// group.</summary>
        public static InstrumentGroup Open(string[] addresses, GroupOptions options = null)
        {
            if (addresses == null) throw new ArgumentNullException("addresses");
            var o = (options ?? new GroupOptions()).ToNative();
            GroupHandle h;
            Native.Check(NativeGroup.tdc_group_open(addresses, new UIntPtr((uint)addresses.Length), ref o, out h));
            return new InstrumentGroup(h);
        }

        // A status of the C interface: a closed group is refused as a closed instrument's module
        // is, with the library's text.
        private void Check(TDCStatus status)
        {
            if (status == TDCStatus.InvalidHandle && closed)
                throw new ObjectDisposedException(null, Native.LastError());
            Native.Check(status);
        }

        private string Text(Func<byte[], UIntPtr, Tuple<TDCStatus, ulong>> read)
        {
            return Native.Text((buf, size) =>
            {
                var r = read(buf, size);
                if (r.Item1 == TDCStatus.InvalidHandle) Check(r.Item1);
                return r;
            });
        }

        /// <summary>Instruments in the group.</summary>
        public int Count
        {
            get
            {
                UIntPtr n, stride;
                Check(NativeGroup.tdc_group_size(handle, out n, out stride));
                return (int)n.ToUInt32();
            }
        }

        /// <summary>Channels per instrument in the group's numbering.</summary>
        public int Stride
        {
            get
            {
                UIntPtr n, stride;
                Check(NativeGroup.tdc_group_size(handle, out n, out stride));
                return (int)stride.ToUInt32();
            }
        }

        /// <summary>One tick of the merged stream in seconds.</summary>
        public double Unit
        {
            get
            {
                double unit;
                Check(NativeGroup.tdc_group_unit(handle, out unit));
                return unit;
            }
        }

        /// <summary>The group channel of "i:c" (channel c of instrument i).</summary>
        public byte Channel(string text)
        {
            byte c;
            Check(NativeGroup.tdc_group_channel(handle, text, out c));
            return c;
        }

        /// <summary>"i:c" of a group channel.</summary>
        public string ChannelName(byte channel)
        {
            return Text((buf, size) =>
            {
                UIntPtr needed;
                var st = NativeGroup.tdc_group_channel_name(handle, channel, buf, size, out needed);
                return Tuple.Create(st, needed.ToUInt64());
            });
        }

        /// <summary>A stream in the group's unit, for its merged tags.</summary>
        public TagStream CreateStream(double reorderWindow = 0)
        {
            return new TagStream(Unit, reorderWindow);
        }

        /// <summary>Starts time tagging on every instrument, the group channels `channels` on
        /// their edges; the merged tags go into `stream` (of the group's unit).</summary>
        public void Start(IDictionary<byte, Edge> channels, TagStream stream)
        {
            if (stream == null) throw new ArgumentNullException("stream");
            var list = new byte[channels.Count];
            var edges = new int[channels.Count];
            int i = 0;
            foreach (var kv in channels)
            {
                list[i] = kv.Key;
                edges[i] = (int)kv.Value;
                i++;
            }
            Check(NativeGroup.tdc_group_start(handle, list, edges, new UIntPtr((uint)list.Length), stream.handle));
            fed = stream;
        }

        /// <summary>The stream the group feeds between Start and Stop (kept alive meanwhile);
        /// null otherwise.</summary>
        public TagStream Stream { get { return fed; } }

        /// <summary>Stops every instrument, delivers what each sent and flushes the stream.
        /// Throws TDCException (Device) naming the instrument when one went away.</summary>
        public void Stop()
        {
            try
            {
                Check(NativeGroup.tdc_group_stop(handle));
            }
            finally
            {
                fed = null;
            }
        }

        /// <summary>Waits up to `timeoutMs` until the acquisition ended (an instrument went
        /// away, or a stop); true then.</summary>
        public bool WaitEnded(int timeoutMs)
        {
            int ended;
            Check(NativeGroup.tdc_group_wait_ended(handle, timeoutMs, out ended));
            return ended != 0;
        }

        /// <summary>Why the acquisition ended early; empty while it runs or when it finished.</summary>
        public string Error
        {
            get
            {
                return Text((buf, size) =>
                {
                    UIntPtr needed;
                    var st = NativeGroup.tdc_group_error(handle, buf, size, out needed);
                    return Tuple.Create(st, needed.ToUInt64());
                });
            }
        }

        /// <summary>Every instrument as it stands, in the group's order.</summary>
        public GroupMemberStatus[] Status()
        {
            UIntPtr n;
            var raw = new NativeGroupMemberStatus[0];
            var st = NativeGroup.tdc_group_status(handle, raw, UIntPtr.Zero, out n);
            if (st != TDCStatus.BufferTooSmall) Check(st);
            raw = new NativeGroupMemberStatus[n.ToUInt32()];
            Check(NativeGroup.tdc_group_status(handle, raw, n, out n));
            var result = new GroupMemberStatus[raw.Length];
            for (int i = 0; i < raw.Length; i++)
            {
                var r = raw[i];
                var index = new UIntPtr((uint)i);
                result[i] = new GroupMemberStatus
                {
                    Address = Text((buf, size) =>
                    {
                        UIntPtr needed;
                        var s = NativeGroup.tdc_group_member_address(handle, index, buf, size, out needed);
                        return Tuple.Create(s, needed.ToUInt64());
                    }),
                    Serial = Text((buf, size) =>
                    {
                        UIntPtr needed;
                        var s = NativeGroup.tdc_group_member_serial(handle, index, buf, size, out needed);
                        return Tuple.Create(s, needed.ToUInt64());
                    }),
                    FirstChannel = (byte)r.FirstChannel,
                    Tags = r.Tags,
                    Lost = r.Lost,
                    Late = r.Late,
                    Unlocked = r.Unlocked,
                    Locked = r.Locked != 0,
                    Disconnected = r.Disconnected != 0,
                    OffsetTicks = r.OffsetTicks,
                    RateError = r.RateError,
                    Jitter = r.Jitter,
                    ExpectedError = r.ExpectedError,
                    Edges = r.Edges,
                    Rejected = r.Rejected,
                };
            }
            return result;
        }

        /// <summary>The group as JSON text (options, units, each instrument's address, serial
        /// number, group channels and time-base figures), to keep beside a recording.</summary>
        public string Describe()
        {
            return Text((buf, size) =>
            {
                UIntPtr needed;
                var st = NativeGroup.tdc_group_describe(handle, buf, size, out needed);
                return Tuple.Create(st, needed.ToUInt64());
            });
        }

        /// <summary>Stops the acquisition (its error is not reported) and closes the
        /// instruments.</summary>
        public void Close()
        {
            if (handle.IsClosed) return;
            Native.Check(NativeGroup.tdc_group_close(handle));
            closed = true;
            fed = null;
        }

        public void Dispose()
        {
            closed = true;
            fed = null;
            handle.Dispose();
        }
    }
}
