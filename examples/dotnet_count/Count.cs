// Counts events on every channel of the virtual instrument for 100 ms, from C#.
// The same program drives the hardware with `new TDCBackend_wrapper()` and `Open(serial)`.
using System;
using System.Threading;
using VORKAN_DOTNET;

public static class Count
{
    public static int Main()
    {
        try
        {
            using (var backend = TDCBackend_wrapper.OpenVirtual("current"))
            {
                var counter = backend.GetCounter();
                counter.IntegrationTime = 0.1;
                var done = new ManualResetEventSlim();
                uint[] counts = null;
                int blocks = 0;
                counter.CountsReceived += (seconds, values) =>
                {
                    // The first block may be partial: keep the second, a whole integration.
                    if (Interlocked.Increment(ref blocks) == 2)
                    {
                        counts = values;
                        done.Set();
                    }
                };
                counter.AutoPush = true;
                if (!done.Wait(10000))
                {
                    Console.Error.WriteLine("no counts from " + backend.Serial);
                    return 1;
                }
                counter.AutoPush = false;
                Console.WriteLine(backend.Serial + ": events in " + counter.IntegrationTime + " s");
                for (int ch = 0; ch < counts.Length; ch++)
                    Console.WriteLine("  channel " + ch + ": " + counts[ch]);
            }
            return 0;
        }
        catch (TDCException e)
        {
            Console.Error.WriteLine("tdc: " + e.Message);
            return 1;
        }
    }
}
