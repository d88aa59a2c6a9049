// The .NET classes over the C interface. A backend owns its modules: disposing it disposes the
// module wrappers it handed out (their callbacks are unregistered first) and closes the
// instrument. Callbacks run on the library's threads; an exception thrown by a handler is kept
// and thrown, as a TDCException with the handler's exception inside, by the next call on that
// module, and the handler is no longer called.
using System;
using System.Collections.Generic;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Text;

[assembly: InternalsVisibleTo("VORKAN_DOTNET.Tests")]

namespace VORKAN_DOTNET
{
    /// <summary>Opens an instrument (or the virtual instrument) and hands out its modules.</summary>
    public sealed class TDCBackend_wrapper : IDisposable
    {
        private readonly BackendHandle handle;
        private SimHandle sim;
        private readonly List<TDCModuleBase> modules = new List<TDCModuleBase>();
        private readonly object sync = new object();

        public TDCBackend_wrapper()
        {
            BackendHandle h;
            Native.Check(Native.tdc_backend_create(out h));
            handle = h;
        }

        private TDCBackend_wrapper(BackendHandle h)
        {
            handle = h;
        }

        /// <summary>Opens the instrument at an address and loads its modules: a serial number,
        /// "sim:PRESET" or "sim:FILE.json" (a virtual instrument for the life of this object),
        /// or "tcp://HOST:PORT/SERIAL" (an instrument served by `tdc serve`; keys: the folder of
        /// CURVE client keys, or null). timeoutMs 0 means 1000.</summary>
        public static TDCBackend_wrapper OpenAddress(string address, string keys = null, int timeoutMs = 0)
        {
            BackendHandle h;
            Native.Check(Native.tdc_open(address, keys, timeoutMs, out h));
            return new TDCBackend_wrapper(h);
        }

        /// <summary>Installs a virtual instrument (a preset name such as "current", or a
        /// description file) for the life of this object and opens it.</summary>
        public static TDCBackend_wrapper OpenVirtual(string presetOrFile, double timeScale = 0)
        {
            SimHandle s;
            Native.Check(Native.tdc_sim_install(presetOrFile, timeScale, out s));
            var backend = new TDCBackend_wrapper();
            backend.sim = s;
            try
            {
                string serial = Native.Text((buf, size) =>
                {
                    UIntPtr needed;
                    var st = Native.tdc_sim_serial(s, buf, size, out needed);
                    return Tuple.Create(st, needed.ToUInt64());
                });
                backend.Open(serial, 1000);
            }
            catch
            {
                backend.Dispose();
                throw;
            }
            return backend;
        }

        public static string Version { get { return Marshal.PtrToStringAnsi(Native.tdc_version()); } }

        /// <summary>Log level, 0 (trace) to 6 (off).</summary>
        public static int LogLevel
        {
            get
            {
                int level;
                Native.Check(Native.tdc_get_log_level(out level));
                return level;
            }
            set
            {
                int applied;
                Native.Check(Native.tdc_set_log_level(value, out applied));
            }
        }

        /// <summary>Serial numbers of the instruments attached.</summary>
        public string[] ListDevices()
        {
            string text = Native.Text((buf, size) =>
            {
                UIntPtr needed;
                var st = Native.tdc_backend_list(handle, buf, size, out needed);
                return Tuple.Create(st, needed.ToUInt64());
            });
            return text.Split(new[] { '\n' }, StringSplitOptions.RemoveEmptyEntries);
        }

        /// <summary>Opens the instrument with this serial number (the first one for null) and
        /// loads its modules.</summary>
        public void Open(string serial, int timeoutMs = 1000)
        {
            Native.Check(Native.tdc_backend_open(handle, serial, timeoutMs));
        }

        public string Serial
        {
            get
            {
                return Native.Text((buf, size) =>
                {
                    UIntPtr needed;
                    var st = Native.tdc_backend_serial(handle, buf, size, out needed);
                    return Tuple.Create(st, needed.ToUInt64());
                });
            }
        }

        /// <summary>Disposes the module wrappers and closes the instrument.</summary>
        public void Close()
        {
            DisposeModules();
            if (!handle.IsClosed) Native.Check(Native.tdc_backend_close(handle));
        }

        /// <summary>Writes a bitstream file into the instrument's configuration flash, replacing
        /// its firmware; returns the configuration bytes written. Every check of the file and of
        /// the flash comes first: a file that starts like a bitfile but whose header can't be read
        /// (unless the format is Bin), an image that does not fit or runs into the protected
        /// region are refused with TDCStatus.InvalidArgument and nothing is erased. A
        /// TDCException with TDCStatus.Device after the write started (a disconnect included)
        /// means the flash holds a partial image: write the file again before the instrument is
        /// power-cycled.</summary>
        public ulong WriteFirmware(string path, FirmwareFormat format)
        {
            if (path == null) throw new ArgumentNullException("path");
            ulong bytes;
            Native.Check(Native.tdc_firmware_write(handle, path, format, out bytes));
            return bytes;
        }

        /// <summary>WriteFirmware with every choice: confirm must be true (else
        /// TDCStatus.InvalidArgument says what would be written where and nothing is touched);
        /// address places the image (version 4 updaters; null: the image start); unprotect lifts
        /// the chip's protection when the image runs into the protected region and puts it back
        /// on every way out; verify reads the image back (a difference is TDCStatus.Device).
        /// progress (may be null) is called on this thread with (bytes written, bytes in all);
        /// false stops the write (TDCStatus.Callback, the message says what the flash holds).
        /// Returns the configuration bytes written.</summary>
        public ulong WriteFirmware(string path, FirmwareFormat format, bool confirm, uint? address,
                                   bool unprotect, bool verify, Func<ulong, ulong, bool> progress)
        {
            if (path == null) throw new ArgumentNullException("path");
            NativeFirmwareProgress call = null;
            if (progress != null) call = (user, done, total) => progress(done, total) ? 0 : 1;
            ulong bytes;
            int verified;
            TDCStatus status = Native.tdc_firmware_write_ex(
                handle, path, format, confirm ? 1 : 0, address.HasValue ? 1 : 0,
                address.HasValue ? address.Value : 0, unprotect ? 1 : 0, verify ? 1 : 0, call,
                IntPtr.Zero, out bytes, out verified);
            GC.KeepAlive(call);
            Native.Check(status);
            return bytes;
        }

        public TDCModule_wrapper GetTDC(uint index = 0)
        {
            return Add(new TDCModule_wrapper(this, Find(ModuleKind.TDC, index)));
        }

        public TDCCounterModule_wrapper GetCounter(uint index = 0)
        {
            return Add(new TDCCounterModule_wrapper(this, Find(ModuleKind.Counter, index)));
        }

        public TDCHistogrammerModule_wrapper GetHistogrammer(uint index = 0)
        {
            return Add(new TDCHistogrammerModule_wrapper(this, Find(ModuleKind.Histogrammer, index)));
        }

        public ProgrammableThreshold_wrapper GetThreshold(uint index = 0)
        {
            return Add(new ProgrammableThreshold_wrapper(this, Find(ModuleKind.Threshold, index)));
        }

        public TTMModule_wrapper GetTTM(uint index = 0)
        {
            return Add(new TTMModule_wrapper(this, Find(ModuleKind.TTM, index)));
        }

        public uint CountModules(string kind)
        {
            ModuleKind k = (ModuleKind)Enum.Parse(typeof(ModuleKind), kind, true);
            uint count;
            Native.Check(Native.tdc_backend_module_count(handle, k, out count));
            return count;
        }

        private IntPtr Find(ModuleKind kind, uint index)
        {
            IntPtr module;
            Native.Check(Native.tdc_backend_find_module(handle, kind, index, out module));
            return module;
        }

        internal T Add<T>(T module) where T : TDCModuleBase
        {
            lock (sync) modules.Add(module);
            return module;
        }

        private void DisposeModules()
        {
            List<TDCModuleBase> list;
            lock (sync)
            {
                list = new List<TDCModuleBase>(modules);
                modules.Clear();
            }
            foreach (var m in list) m.DisposeWithBackend();
        }

        public void Dispose()
        {
            DisposeModules();
            handle.Dispose();
            if (sim != null) sim.Dispose();
        }
    }

    /// <summary>What every module wrapper has: the module handle, its name and address, and
    /// the exception a callback handler threw.</summary>
    public abstract class TDCModuleBase : IDisposable
    {
        // Keeps the backend (and so the module) alive while the wrapper is in use.
        protected readonly TDCBackend_wrapper Backend;
        internal readonly IntPtr Handle;
        private Exception callbackException;
        private bool disposed;
        // Disposed because its backend closed: the library says why the module can't be used.
        private volatile bool closedWithBackend;

        internal TDCModuleBase(TDCBackend_wrapper backend, IntPtr handle)
        {
            Backend = backend;
            Handle = handle;
        }

        ~TDCModuleBase()
        {
            // At process exit the library's threads may be stopped inside a handler; the
            // process ends anyway.
            if (!Environment.HasShutdownStarted) ReleaseFromFinalizer();
        }

        /// <summary>What the finalizer does; tests call it where the collector's timing is not
        /// theirs to choose.</summary>
        internal void ReleaseFromFinalizer()
        {
            Release();
        }

        public string Name
        {
            get
            {
                return Native.Text((buf, size) =>
                {
                    UIntPtr needed;
                    var st = Native.tdc_module_name(Check(), buf, size, out needed);
                    return Tuple.Create(st, needed.ToUInt64());
                });
            }
        }

        public uint Address
        {
            get
            {
                uint address;
                Native.Check(Native.tdc_module_address(Check(), out address));
                return address;
            }
        }

        /// <summary>What the module is, as the library knows it.</summary>
        public ModuleKind Kind
        {
            get
            {
                ModuleKind kind;
                Native.Check(Native.tdc_module_kind_of(Check(), out kind));
                return kind;
            }
        }

        /// <summary>The handle, after throwing what a callback left behind.</summary>
        internal IntPtr Check()
        {
            if (disposed) throw Disposed();
            Exception e = System.Threading.Interlocked.Exchange(ref callbackException, null);
            TDCStatus status = Native.tdc_module_callback_error(Handle);
            if (e != null)
                throw new TDCException(TDCStatus.Callback, "a callback handler threw: " + e.Message, e);
            if (status == TDCStatus.InvalidHandle) Native.Check(status);
            if (status != TDCStatus.Ok && status != TDCStatus.Callback) Native.Check(status);
            if (status == TDCStatus.Callback)
                throw new TDCException(status, Native.LastError());
            return Handle;
        }

        /// <summary>Runs a handler on a library thread: 0 when it returned, 1 (unregister) when
        /// it threw; the exception is kept for the next call.</summary>
        internal int Guard(Action handler)
        {
            try
            {
                handler();
                return 0;
            }
            catch (Exception e)
            {
                System.Threading.Interlocked.CompareExchange(ref callbackException, e, null);
                return 1;
            }
        }

        /// <summary>Unregisters the module's native callbacks; runs from Dispose and from the
        /// finalizer, so that no native thread calls a collected delegate.</summary>
        protected abstract void UnregisterCallbacks();

        private void Release()
        {
            if (disposed) return;
            disposed = true;
            try
            {
                UnregisterCallbacks();
            }
            catch
            {
                // A closed backend has no callbacks left to unregister.
            }
        }

        public void Dispose()
        {
            Release();
            GC.SuppressFinalize(this);
        }

        internal void DisposeWithBackend()
        {
            closedWithBackend = true;
            Dispose();
        }

        // A module of a closed instrument is refused with the library's text ("the instrument is
        // closed"), the same in every interface; one disposed by its user with the type's name.
        private ObjectDisposedException Disposed()
        {
            ModuleKind kind;
            if (closedWithBackend && Native.tdc_module_kind_of(Handle, out kind) != TDCStatus.Ok)
                return new ObjectDisposedException(null, Native.LastError());
            return new ObjectDisposedException(GetType().Name);
        }
    }

    /// <summary>The TDC core: channels, their properties, dead time and virtual delay.</summary>
    public sealed class TDCModule_wrapper : TDCModuleBase
    {
        internal TDCModule_wrapper(TDCBackend_wrapper backend, IntPtr handle) : base(backend, handle) { }

        protected override void UnregisterCallbacks() { }

        public uint ChannelCount
        {
            get
            {
                uint n;
                Native.Check(Native.tdc_tdc_channel_count(Check(), out n));
                return n;
            }
        }

        /// <summary>Seconds per TDC LSB.</summary>
        public double LSB
        {
            get
            {
                double s;
                Native.Check(Native.tdc_tdc_lsb(Check(), out s));
                return s;
            }
        }

        public bool VirtualDelayEnabled
        {
            get
            {
                int enabled;
                Native.Check(Native.tdc_tdc_get_virtual_delay_enable(Check(), out enabled));
                return enabled != 0;
            }
            set { Native.Check(Native.tdc_tdc_set_virtual_delay_enable(Check(), value ? 1 : 0)); }
        }

        /// <summary>The module of input `channel` (0 is SYNC); TDCStatus.NotFound past the last
        /// one.</summary>
        public TDCChannel_wrapper GetChannel(uint channel)
        {
            return Backend.Add(new TDCChannel_wrapper(Backend, Channel(channel)));
        }

        private IntPtr Channel(uint channel)
        {
            IntPtr ch;
            Native.Check(Native.tdc_tdc_channel(Check(), channel, out ch));
            return ch;
        }

        public uint GetChannelProperty(uint channel, uint property, bool cached = false)
        {
            uint value;
            Native.Check(Native.tdc_channel_get_property(Channel(channel), property, cached ? 1 : 0, out value));
            return value;
        }

        public uint SetChannelProperty(uint channel, uint property, uint value)
        {
            uint applied;
            Native.Check(Native.tdc_channel_set_property(Channel(channel), property, value, out applied));
            return applied;
        }

        public Edge GetEdge(uint channel)
        {
            int edge;
            Native.Check(Native.tdc_channel_get_edge(Channel(channel), out edge));
            return (Edge)edge;
        }

        /// <summary>Sets a channel's virtual delay in seconds; returns the delay set.</summary>
        public double SetVirtualDelay(uint channel, double seconds)
        {
            double applied;
            Native.Check(Native.tdc_channel_set_virtual_delay(Channel(channel), seconds, out applied));
            return applied;
        }

        public double GetVirtualDelay(uint channel)
        {
            double seconds;
            Native.Check(Native.tdc_channel_get_virtual_delay(Channel(channel), out seconds));
            return seconds;
        }

        public double SetDeadTime(uint channel, Edge edge, double seconds)
        {
            double applied;
            Native.Check(Native.tdc_channel_set_dead_time(Channel(channel), (int)edge, seconds, out applied));
            return applied;
        }

        public double GetDeadTime(uint channel, Edge edge)
        {
            double seconds;
            Native.Check(Native.tdc_channel_get_dead_time(Channel(channel), (int)edge, out seconds));
            return seconds;
        }
    }

    /// <summary>One input channel of the TDC: its number and the edges it time-stamps.</summary>
    public sealed class TDCChannel_wrapper : TDCModuleBase
    {
        internal TDCChannel_wrapper(TDCBackend_wrapper backend, IntPtr handle) : base(backend, handle) { }

        protected override void UnregisterCallbacks() { }

        /// <summary>The channel's input number on its TDC (0 is the SYNC channel).</summary>
        public uint Index
        {
            get
            {
                uint index;
                Native.Check(Native.tdc_channel_index(Check(), out index));
                return index;
            }
        }

        /// <summary>The edges the channel time-stamps now, read from the instrument.</summary>
        public Edge Edge
        {
            get
            {
                int edge;
                Native.Check(Native.tdc_channel_get_edge(Check(), out edge));
                return (Edge)edge;
            }
        }
    }

    /// <summary>Event counters: integration time, polling, and a callback per pushed block.</summary>
    public sealed class TDCCounterModule_wrapper : TDCModuleBase
    {
        public delegate void CountsHandler(double integrationSeconds, uint[] counts);

        private CountsHandler handlers;
        private NativeCounterCallback native;  // kept alive while registered
        private readonly object sync = new object();

        internal TDCCounterModule_wrapper(TDCBackend_wrapper backend, IntPtr handle) : base(backend, handle) { }

        public uint ChannelCount
        {
            get
            {
                uint n;
                Native.Check(Native.tdc_counter_channel_count(Check(), out n));
                return n;
            }
        }

        /// <summary>Integration time in seconds; setting it applies the nearest possible.</summary>
        public double IntegrationTime
        {
            get
            {
                double s;
                Native.Check(Native.tdc_counter_get_integration_time(Check(), out s));
                return s;
            }
            set
            {
                double applied;
                Native.Check(Native.tdc_counter_set_integration_time(Check(), value, out applied));
            }
        }

        public bool AutoPush
        {
            set { Native.Check(Native.tdc_counter_set_auto_push(Check(), value ? 1 : 0)); }
        }

        /// <summary>The newest counts, one per channel.</summary>
        public uint[] Read()
        {
            double integration;
            return Read(out integration);
        }

        public uint[] Read(out double integrationSeconds)
        {
            var counts = new uint[ChannelCount];
            UIntPtr n;
            Native.Check(Native.tdc_counter_read(Check(), counts, new UIntPtr((uint)counts.Length), out n, out integrationSeconds));
            return counts;
        }

        /// <summary>Raised on a library thread with every block pushed while AutoPush is on.</summary>
        public event CountsHandler CountsReceived
        {
            add
            {
                lock (sync)
                {
                    handlers += value;
                    if (native == null)
                    {
                        native = OnCounts;
                        Native.Check(Native.tdc_counter_set_callback(Check(), native, IntPtr.Zero));
                    }
                }
            }
            remove
            {
                lock (sync)
                {
                    handlers -= value;
                    if (handlers == null) UnregisterCallbacks();
                }
            }
        }

        private int OnCounts(IntPtr user, double integration, IntPtr counts, UIntPtr channels)
        {
            return Guard(() =>
            {
                var values = new uint[(int)channels.ToUInt32()];
                if (values.Length > 0)
                {
                    var signed = new int[values.Length];
                    Marshal.Copy(counts, signed, 0, values.Length);
                    Buffer.BlockCopy(signed, 0, values, 0, values.Length * 4);
                }
                var h = handlers;
                if (h != null) h(integration, values);
            });
        }

        protected override void UnregisterCallbacks()
        {
            lock (sync)
            {
                if (native == null) return;
                // Returns once a running call has ended; then the delegate may go.
                Native.tdc_counter_set_callback(Handle, null, IntPtr.Zero);
                native = null;
            }
        }
    }

    /// <summary>Status of one histogram window.</summary>
    public struct HistogramStatus
    {
        public uint Window;
        public bool Overflow;
        public bool Running;
        public bool Lost;
    }

    /// <summary>Hardware histogrammer: configuration, single acquisitions and window callbacks.</summary>
    public sealed class TDCHistogrammerModule_wrapper : TDCModuleBase
    {
        public delegate void HistogramHandler(ulong[] bins, HistogramStatus status);

        private HistogramHandler handlers;
        private NativeHistogramCallback native;
        private readonly object sync = new object();

        internal TDCHistogrammerModule_wrapper(TDCBackend_wrapper backend, IntPtr handle) : base(backend, handle) { }

        /// <summary>Reference and measure channel with their edges and the window in seconds;
        /// a negative bin width or right edge leaves it to the module. Returns the bins in use.</summary>
        public uint Configure(uint refChannel, Edge refEdge, uint measureChannel, Edge measureEdge,
                              double left, double binWidth, double right)
        {
            UIntPtr bins;
            Native.Check(Native.tdc_histogram_configure(Check(), refChannel, (int)refEdge, measureChannel,
                                                        (int)measureEdge, left, binWidth, right, out bins));
            return bins.ToUInt32();
        }

        public double BinWidth
        {
            get
            {
                double s;
                Native.Check(Native.tdc_histogram_bin_width(Check(), out s));
                return s;
            }
        }

        /// <summary>One acquisition of `seconds`, waited for; returns the bins.</summary>
        public ulong[] Acquire(double seconds, int timeoutMs = 5000)
        {
            var bins = new ulong[1 << 16];
            for (int attempt = 0; attempt < 2; attempt++)
            {
                UIntPtr count;
                var st = Native.tdc_histogram_acquire(Check(), seconds, timeoutMs, bins, new UIntPtr((uint)bins.Length), out count);
                if (st == TDCStatus.Ok)
                {
                    Array.Resize(ref bins, (int)count.ToUInt32());
                    return bins;
                }
                if (st != TDCStatus.BufferTooSmall) Native.Check(st);
                bins = new ulong[count.ToUInt32()];
            }
            throw new TDCException(TDCStatus.Internal, "histogram size changed during acquisition");
        }

        public void Start(double windowSeconds, uint windows)
        {
            Native.Check(Native.tdc_histogram_start(Check(), windowSeconds, windows));
        }

        public void Stop() { Native.Check(Native.tdc_histogram_stop(Check())); }

        public bool IsRunning
        {
            get
            {
                int running;
                Native.Check(Native.tdc_histogram_is_running(Check(), out running));
                return running != 0;
            }
        }

        /// <summary>Raised on a library thread with the bins of every window.</summary>
        public event HistogramHandler HistogramReceived
        {
            add
            {
                lock (sync)
                {
                    handlers += value;
                    if (native == null)
                    {
                        native = OnHistogram;
                        Native.Check(Native.tdc_histogram_set_callback(Check(), native, IntPtr.Zero));
                    }
                }
            }
            remove
            {
                lock (sync)
                {
                    handlers -= value;
                    if (handlers == null) UnregisterCallbacks();
                }
            }
        }

        private int OnHistogram(IntPtr user, IntPtr bins, UIntPtr count, IntPtr status)
        {
            return Guard(() =>
            {
                int n = (int)count.ToUInt32();
                var signed = new long[n];
                if (n > 0) Marshal.Copy(bins, signed, 0, n);
                var values = new ulong[n];
                Buffer.BlockCopy(signed, 0, values, 0, n * 8);
                var s = (NativeHistogramStatus)Marshal.PtrToStructure(status, typeof(NativeHistogramStatus));
                var h = handlers;
                if (h != null)
                    h(values, new HistogramStatus { Window = s.Window, Overflow = s.Overflow != 0, Running = s.Running != 0, Lost = s.Lost != 0 });
            });
        }

        protected override void UnregisterCallbacks()
        {
            lock (sync)
            {
                if (native == null) return;
                Native.tdc_histogram_set_callback(Handle, null, IntPtr.Zero);
                native = null;
            }
        }
    }

    /// <summary>Result of an automatic threshold search for one channel.</summary>
    public struct ThresholdResult
    {
        public ushort Channel;
        public TDCStatus Status;
        public double Volts;
    }

    /// <summary>Comparator thresholds of the inputs.</summary>
    public sealed class ProgrammableThreshold_wrapper : TDCModuleBase
    {
        internal ProgrammableThreshold_wrapper(TDCBackend_wrapper backend, IntPtr handle) : base(backend, handle) { }

        protected override void UnregisterCallbacks() { }

        public uint ChannelCount
        {
            get
            {
                uint n;
                Native.Check(Native.tdc_threshold_channel_count(Check(), out n));
                return n;
            }
        }

        /// <summary>Sets the threshold; a value outside the channel's range (GetRange) is refused
        /// with TDCStatus.InvalidArgument, the text naming the range.</summary>
        public void SetThreshold(ushort channel, double volts)
        {
            Native.Check(Native.tdc_threshold_set(Check(), channel, volts));
        }

        /// <summary>Sets the threshold, a value outside the channel's range (GetRange) set to the
        /// nearest end of it; returns the threshold set.</summary>
        public double SetThresholdClamped(ushort channel, double volts)
        {
            double used;
            Native.Check(Native.tdc_threshold_set_clamped(Check(), channel, volts, out used));
            return used;
        }

        public double GetThreshold(ushort channel)
        {
            double volts;
            Native.Check(Native.tdc_threshold_get(Check(), channel, out volts));
            return volts;
        }

        public Tuple<double, double> GetRange(ushort channel)
        {
            double min, max;
            Native.Check(Native.tdc_threshold_range(Check(), channel, out min, out max));
            return Tuple.Create(min, max);
        }

        /// <summary>Searches a threshold for each channel, sets it and returns the results.</summary>
        public ThresholdResult[] AutoThreshold(ushort[] channels)
        {
            var results = new NativeThresholdResult[channels.Length];
            Native.Check(Native.tdc_threshold_search(Check(), channels, new UIntPtr((uint)channels.Length), results));
            var output = new ThresholdResult[results.Length];
            for (int i = 0; i < results.Length; i++)
                output[i] = new ThresholdResult { Channel = results[i].Channel, Status = (TDCStatus)results[i].Status, Volts = results[i].Volts };
            return output;
        }
    }

    /// <summary>One time tag.</summary>
    public struct TimeTag
    {
        public byte Channel;
        public Edge Edge;
        public ulong Time;
    }

    /// <summary>Time tagging to a handler (batches of tags) or to files.</summary>
    public sealed class TTMModule_wrapper : TDCModuleBase
    {
        public delegate void TimeTagHandler(TimeTag[] tags);

        private TimeTagHandler handler;
        private NativeTimeTagCallback native;
        private readonly object sync = new object();

        internal TTMModule_wrapper(TDCBackend_wrapper backend, IntPtr handle) : base(backend, handle) { }

        private static void Arrays(IDictionary<byte, Edge> channels, out byte[] numbers, out int[] edges)
        {
            numbers = new byte[channels.Count];
            edges = new int[channels.Count];
            int i = 0;
            foreach (var pair in channels)
            {
                numbers[i] = pair.Key;
                edges[i] = (int)pair.Value;
                i++;
            }
        }

        /// <summary>Starts tagging the channels; batches go to `onTags` on a library thread.
        /// `unitFs` is the time unit in femtoseconds, 0 for the TDC's LSB.</summary>
        public void Start(IDictionary<byte, Edge> channels, ulong unitFs, TimeTagHandler onTags)
        {
            if (onTags == null) throw new ArgumentNullException("onTags");
            byte[] numbers;
            int[] edges;
            Arrays(channels, out numbers, out edges);
            lock (sync)
            {
                handler = onTags;
                native = OnTags;
                try
                {
                    Native.Check(Native.tdc_ttm_start_callback(Check(), numbers, edges, new UIntPtr((uint)numbers.Length), unitFs, native, IntPtr.Zero));
                }
                catch
                {
                    native = null;
                    handler = null;
                    throw;
                }
            }
        }

        /// <summary>Starts tagging into `push`, called on a library thread with the library's own
        /// batch of tdc_timetag (valid during the call only, not copied); a non-zero return
        /// stops the calls.</summary>
        internal void StartNative(IDictionary<byte, Edge> channels, ulong unitFs, Func<IntPtr, UIntPtr, int> push)
        {
            byte[] numbers;
            int[] edges;
            Arrays(channels, out numbers, out edges);
            lock (sync)
            {
                handler = null;
                native = (user, tags, count) =>
                {
                    int result = 0;
                    int threw = Guard(() => { result = push(tags, count); });
                    return threw != 0 ? threw : result;
                };
                try
                {
                    Native.Check(Native.tdc_ttm_start_callback(Check(), numbers, edges, new UIntPtr((uint)numbers.Length), unitFs, native, IntPtr.Zero));
                }
                catch
                {
                    native = null;
                    throw;
                }
            }
        }

        /// <summary>Starts tagging to files (binary or CSV); a pattern such as "run_{:03d}.ttm"
        /// names rotated files when maxFiles > 1.</summary>
        public void StartFiles(IDictionary<byte, Edge> channels, ulong unitFs, string path, bool csv = false,
                               ushort maxFiles = 1, ulong maxSize = 0, uint maxSeconds = 0)
        {
            byte[] numbers;
            int[] edges;
            Arrays(channels, out numbers, out edges);
            Native.Check(Native.tdc_ttm_start_files(Check(), numbers, edges, new UIntPtr((uint)numbers.Length), unitFs, path, csv ? 1 : 0, maxFiles, maxSize, maxSeconds));
        }

        /// <summary>Stops, delivers what is queued and closes the files.</summary>
        public void Stop(int timeoutMs = 5000)
        {
            IntPtr h = Check();
            lock (sync)
            {
                var st = Native.tdc_ttm_stop(h, timeoutMs);
                native = null;
                handler = null;
                Native.Check(st);
            }
        }

        public ulong CapturedEvents
        {
            get
            {
                ulong captured, lost;
                Native.Check(Native.tdc_ttm_counts(Check(), out captured, out lost));
                return captured;
            }
        }

        public ulong LostEvents
        {
            get
            {
                ulong captured, lost;
                Native.Check(Native.tdc_ttm_counts(Check(), out captured, out lost));
                return lost;
            }
        }

        /// <summary>Files written, records stored and records lost by the last file recording.</summary>
        public Tuple<uint, ulong, ulong> FileStats()
        {
            uint files;
            ulong records, unstored;
            Native.Check(Native.tdc_ttm_file_stats(Check(), out files, out records, out unstored));
            return Tuple.Create(files, records, unstored);
        }

        private int OnTags(IntPtr user, IntPtr tags, UIntPtr count)
        {
            return Guard(() =>
            {
                int n = (int)count.ToUInt32();
                // tdc_timetag: channel and edge in the first word's low bytes, the time in the second.
                var words = new long[2 * n];
                if (n > 0) Marshal.Copy(tags, words, 0, 2 * n);
                var batch = new TimeTag[n];
                for (int i = 0; i < n; i++)
                {
                    batch[i].Channel = (byte)(words[2 * i] & 0xFF);
                    batch[i].Edge = (Edge)((words[2 * i] >> 8) & 0xFF);
                    batch[i].Time = (ulong)words[2 * i + 1];
                }
                var h = handler;
                if (h != null) h(batch);
            });
        }

        protected override void UnregisterCallbacks()
        {
            lock (sync)
            {
                if (native == null) return;
                Native.tdc_ttm_stop(Handle, 5000);
                native = null;
                handler = null;
            }
        }
    }
}
