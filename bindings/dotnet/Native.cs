// P/Invoke declarations of the C interface (tdc_c.h) and the handles that own its objects.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace VORKAN_DOTNET
{
    /// <summary>Status codes of the C interface.</summary>
    public enum TDCStatus
    {
        Ok = 0,
        InvalidArgument = 1,
        InvalidHandle = 2,
        WrongKind = 3,
        BufferTooSmall = 4,
        NotFound = 5,
        Device = 6,
        State = 7,
        Timeout = 8,
        Callback = 9,
        Internal = 10,
        OutOfMemory = 11,
        IO = 12,
    }

    /// <summary>Active edge of a channel.</summary>
    public enum Edge : byte { None = 0, Rising = 1, Falling = 2, Both = 3 }

    /// <summary>An error of the library, with its code and the library's text.</summary>
    public class TDCException : Exception
    {
        public TDCStatus Code { get; private set; }

        public TDCException(TDCStatus code, string message) : base(message) { Code = code; }

        public TDCException(TDCStatus code, string message, Exception inner)
            : base(message, inner)
        {
            Code = code;
        }
    }

    /// <summary>What a module wrapper drives (Other: clocks, DACs, updaters...).</summary>
    public enum ModuleKind { Other = 0, TDC = 1, Channel = 2, Counter = 3, Histogrammer = 4, Threshold = 5, TTM = 6 }

    /// <summary>How TDCBackend_wrapper.WriteFirmware reads its file.</summary>
    public enum FirmwareFormat
    {
        /// <summary>A bitfile when the file has a bitfile header, else raw data.</summary>
        Auto = 0,
        /// <summary>Raw data, from the file's first byte.</summary>
        Bin = 1,
        /// <summary>A bitfile: its configuration data.</summary>
        Bit = 2,
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeHistogramStatus
    {
        public uint Window;
        public int Overflow;
        public int Running;
        public int Lost;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeThresholdResult
    {
        public ushort Channel;
        public int Status;
        public double Volts;
    }

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate int NativeCounterCallback(IntPtr user, double integration, IntPtr counts, UIntPtr channels);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate int NativeHistogramCallback(IntPtr user, IntPtr bins, UIntPtr count, IntPtr status);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate int NativeTimeTagCallback(IntPtr user, IntPtr tags, UIntPtr count);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate int NativeFirmwareProgress(IntPtr user, ulong done, ulong total);

    internal static class Native
    {
        private const string Lib = "tdc_c";

        [DllImport(Lib)] internal static extern IntPtr tdc_last_error();
        [DllImport(Lib)] internal static extern IntPtr tdc_version();
        [DllImport(Lib)] internal static extern TDCStatus tdc_set_log_level(int level, out int applied);
        [DllImport(Lib)] internal static extern TDCStatus tdc_get_log_level(out int level);

        [DllImport(Lib)] internal static extern TDCStatus tdc_sim_install(string presetOrFile, double timeScale, out SimHandle sim);
        [DllImport(Lib)] internal static extern TDCStatus tdc_sim_serial(SimHandle sim, byte[] buffer, UIntPtr size, out UIntPtr needed);
        [DllImport(Lib)] internal static extern void tdc_sim_destroy(IntPtr sim);

        [DllImport(Lib)] internal static extern TDCStatus tdc_backend_create(out BackendHandle backend);
        [DllImport(Lib)] internal static extern void tdc_backend_destroy(IntPtr backend);
        [DllImport(Lib)] internal static extern TDCStatus tdc_backend_list(BackendHandle backend, byte[] buffer, UIntPtr size, out UIntPtr needed);
        [DllImport(Lib)] internal static extern TDCStatus tdc_backend_open(BackendHandle backend, string serial, int timeoutMs);
        [DllImport(Lib)] internal static extern TDCStatus tdc_open(string address, string keys, int timeoutMs, out BackendHandle backend);
        [DllImport(Lib)] internal static extern TDCStatus tdc_backend_serial(BackendHandle backend, byte[] buffer, UIntPtr size, out UIntPtr needed);
        [DllImport(Lib)] internal static extern TDCStatus tdc_backend_close(BackendHandle backend);
        [DllImport(Lib)] internal static extern TDCStatus tdc_backend_find_module(BackendHandle backend, ModuleKind kind, uint index, out IntPtr module);
        [DllImport(Lib)] internal static extern TDCStatus tdc_backend_module_count(BackendHandle backend, ModuleKind kind, out uint count);

        [DllImport(Lib)] internal static extern TDCStatus tdc_module_kind_of(IntPtr module, out ModuleKind kind);
        [DllImport(Lib)] internal static extern TDCStatus tdc_module_name(IntPtr module, byte[] buffer, UIntPtr size, out UIntPtr needed);
        [DllImport(Lib)] internal static extern TDCStatus tdc_module_address(IntPtr module, out uint address);
        [DllImport(Lib)] internal static extern TDCStatus tdc_module_callback_error(IntPtr module);

        [DllImport(Lib)] internal static extern TDCStatus tdc_tdc_channel_count(IntPtr tdc, out uint count);
        [DllImport(Lib)] internal static extern TDCStatus tdc_tdc_lsb(IntPtr tdc, out double seconds);
        [DllImport(Lib)] internal static extern TDCStatus tdc_tdc_channel(IntPtr tdc, uint channel, out IntPtr module);
        [DllImport(Lib)] internal static extern TDCStatus tdc_tdc_set_virtual_delay_enable(IntPtr tdc, int enable);
        [DllImport(Lib)] internal static extern TDCStatus tdc_tdc_get_virtual_delay_enable(IntPtr tdc, out int enable);
        [DllImport(Lib)] internal static extern TDCStatus tdc_channel_get_property(IntPtr channel, uint property, int cached, out uint value);
        [DllImport(Lib)] internal static extern TDCStatus tdc_channel_set_property(IntPtr channel, uint property, uint value, out uint applied);
        [DllImport(Lib)] internal static extern TDCStatus tdc_channel_index(IntPtr channel, out uint index);
        [DllImport(Lib)] internal static extern TDCStatus tdc_channel_get_edge(IntPtr channel, out int edge);
        [DllImport(Lib)] internal static extern TDCStatus tdc_channel_set_virtual_delay(IntPtr channel, double seconds, out double applied);
        [DllImport(Lib)] internal static extern TDCStatus tdc_channel_get_virtual_delay(IntPtr channel, out double seconds);
        [DllImport(Lib)] internal static extern TDCStatus tdc_channel_set_dead_time(IntPtr channel, int edge, double seconds, out double applied);
        [DllImport(Lib)] internal static extern TDCStatus tdc_channel_get_dead_time(IntPtr channel, int edge, out double seconds);

        [DllImport(Lib)] internal static extern TDCStatus tdc_counter_channel_count(IntPtr counter, out uint channels);
        [DllImport(Lib)] internal static extern TDCStatus tdc_counter_set_integration_time(IntPtr counter, double seconds, out double applied);
        [DllImport(Lib)] internal static extern TDCStatus tdc_counter_get_integration_time(IntPtr counter, out double seconds);
        [DllImport(Lib)] internal static extern TDCStatus tdc_counter_set_auto_push(IntPtr counter, int enable);
        [DllImport(Lib)] internal static extern TDCStatus tdc_counter_read(IntPtr counter, uint[] counts, UIntPtr capacity, out UIntPtr channels, out double integration);
        [DllImport(Lib)] internal static extern TDCStatus tdc_counter_set_callback(IntPtr counter, NativeCounterCallback callback, IntPtr user);

        [DllImport(Lib)] internal static extern TDCStatus tdc_histogram_configure(IntPtr h, uint refChannel, int refEdge, uint measureChannel, int measureEdge, double left, double binWidth, double right, out UIntPtr bins);
        [DllImport(Lib)] internal static extern TDCStatus tdc_histogram_bin_width(IntPtr h, out double seconds);
        [DllImport(Lib)] internal static extern TDCStatus tdc_histogram_acquire(IntPtr h, double duration, int timeoutMs, ulong[] bins, UIntPtr capacity, out UIntPtr count);
        [DllImport(Lib)] internal static extern TDCStatus tdc_histogram_set_callback(IntPtr h, NativeHistogramCallback callback, IntPtr user);
        [DllImport(Lib)] internal static extern TDCStatus tdc_histogram_start(IntPtr h, double window, uint windows);
        [DllImport(Lib)] internal static extern TDCStatus tdc_histogram_stop(IntPtr h);
        [DllImport(Lib)] internal static extern TDCStatus tdc_histogram_is_running(IntPtr h, out int running);

        [DllImport(Lib)] internal static extern TDCStatus tdc_threshold_channel_count(IntPtr t, out uint channels);
        [DllImport(Lib)] internal static extern TDCStatus tdc_threshold_set(IntPtr t, ushort channel, double volts);
        [DllImport(Lib)] internal static extern TDCStatus tdc_threshold_set_clamped(IntPtr t, ushort channel, double volts, out double used);
        [DllImport(Lib)] internal static extern TDCStatus tdc_threshold_get(IntPtr t, ushort channel, out double volts);
        [DllImport(Lib)] internal static extern TDCStatus tdc_threshold_range(IntPtr t, ushort channel, out double min, out double max);
        [DllImport(Lib)] internal static extern TDCStatus tdc_threshold_search(IntPtr t, ushort[] channels, UIntPtr count, [Out] NativeThresholdResult[] results);

        [DllImport(Lib)] internal static extern TDCStatus tdc_ttm_start_callback(IntPtr ttm, byte[] channels, int[] edges, UIntPtr count, ulong unitFs, NativeTimeTagCallback callback, IntPtr user);
        [DllImport(Lib)] internal static extern TDCStatus tdc_ttm_start_files(IntPtr ttm, byte[] channels, int[] edges, UIntPtr count, ulong unitFs, string path, int format, ushort maxFiles, ulong maxSize, uint maxSeconds);
        [DllImport(Lib)] internal static extern TDCStatus tdc_ttm_stop(IntPtr ttm, int timeoutMs);
        [DllImport(Lib)] internal static extern TDCStatus tdc_ttm_counts(IntPtr ttm, out ulong captured, out ulong lost);
        [DllImport(Lib)] internal static extern TDCStatus tdc_ttm_file_stats(IntPtr ttm, out uint files, out ulong records, out ulong unstored);

        [DllImport(Lib)] internal static extern TDCStatus tdc_firmware_write(BackendHandle backend, string path, FirmwareFormat format, out ulong bytes);
        [DllImport(Lib)] internal static extern TDCStatus tdc_firmware_write_ex(BackendHandle backend, string path, FirmwareFormat format, int confirm, int hasAddress, ulong address, int unprotect, int verify, NativeFirmwareProgress progress, IntPtr user, out ulong bytes, out int verified);

        internal static string LastError()
        {
            return Marshal.PtrToStringAnsi(tdc_last_error()) ?? "";
        }

        /// Throws the library's error for a status other than Ok.
        internal static void Check(TDCStatus status)
        {
            if (status != TDCStatus.Ok) throw new TDCException(status, LastError());
        }

        /// Reads a text through a function that fills a buffer and reports the size it needs.
        internal static string Text(Func<byte[], UIntPtr, Tuple<TDCStatus, ulong>> read)
        {
            var buffer = new byte[64];
            for (int attempt = 0; attempt < 2; attempt++)
            {
                var result = read(buffer, new UIntPtr((ulong)buffer.Length));
                if (result.Item1 == TDCStatus.Ok)
                    return Encoding.UTF8.GetString(buffer, 0, (int)result.Item2 - 1);
                if (result.Item1 != TDCStatus.BufferTooSmall) Check(result.Item1);
                buffer = new byte[result.Item2];
            }
            throw new TDCException(TDCStatus.Internal, "text changed size while read");
        }
    }

    /// <summary>Owns a backend of the C interface; destroys it when released.</summary>
    internal sealed class BackendHandle : SafeHandle
    {
        private BackendHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        protected override bool ReleaseHandle()
        {
            Native.tdc_backend_destroy(handle);
            return true;
        }
    }

    /// <summary>Owns an installed virtual instrument; removes it when released.</summary>
    internal sealed class SimHandle : SafeHandle
    {
        private SimHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        protected override bool ReleaseHandle()
        {
            Native.tdc_sim_destroy(handle);
            return true;
        }
    }
}
