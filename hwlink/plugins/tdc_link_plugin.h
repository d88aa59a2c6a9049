/* Link provider plugins: the C interface a shared object exports to add a kind of device to the
 * device link without rebuilding it.
 *
 * The shared object exports one function, tdc_link_plugin_entry, which returns a table of
 * functions. The link checks the table's interface version and size before it calls anything
 * else and refuses a plugin that does not match. All strings are UTF-8 and NUL-terminated; word
 * buffers hold 32-bit words in host byte order. Results are tdc_link_result values.
 *
 * Threads: enumerate, claims and open may be called from any thread; read and write may be
 * called from several threads at once on one transport. The plugin calls the sink from any of
 * its own threads, never from inside read or write of the same transport, until close returns.
 */
#ifndef TDC_LINK_PLUGIN_H
#define TDC_LINK_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version this header describes; a table must carry it. */
#define TDC_LINK_PLUGIN_INTERFACE_VERSION 1u
/* The name of the entry function a plugin exports (a tdc_link_plugin_entry_fn). */
#define TDC_LINK_PLUGIN_ENTRY "tdc_link_plugin_entry"

/* Results. 1-5 are the bus responses of a transfer (time-out, DECERR, SLVERR, short read, bad
 * request); the others are the link's own. */
enum tdc_link_result {
  TDC_LINK_OK = 0,
  TDC_LINK_TIMEOUT = 1,
  TDC_LINK_DECERR = 2,
  TDC_LINK_SLVERR = 3,
  TDC_LINK_BAD_LENGTH = 4,
  TDC_LINK_BAD_REQUEST = 5,
  TDC_LINK_NO_SUCH_DEVICE = 16,
  TDC_LINK_ALREADY_OPEN = 17,
  TDC_LINK_OPEN_FAILED = 18,
  TDC_LINK_NOT_OPEN = 19,
  TDC_LINK_PROTOCOL_MISMATCH = 20,
  TDC_LINK_BAD_ARGUMENT = 21,
  TDC_LINK_NOT_CONNECTED = 32, /* the device is gone */
  TDC_LINK_ABANDONED = 33,     /* the device vanished during the transfer: no answer at all */
  TDC_LINK_FAILED = 34         /* any other failure */
};

/* A device description or an argument list: `count` key/value pairs. */
typedef struct tdc_link_map {
  const char* const* keys;   /**< `count` keys ("serial_number", "device_class", ...) */
  const char* const* values; /**< the value of each key, same order */
  size_t count;              /**< number of pairs */
} tdc_link_map;

/* What the device does on its own initiative. Every function must be called with `context`;
 * none blocks. The link owns the table; it stays valid until close(transport) returns. */
typedef struct tdc_link_sink {
  void* context; /**< the link's; pass it as the first argument of every function here */
  /** Words the device pushed, starting at `address`; `result` is a bus response. The words
   * are copied during the call. */
  void (*push)(void* context, uint32_t address, const uint32_t* words, size_t count, int result);
  /** The device dropped a push into the byte addresses [first, last]; `result` says why. */
  void (*push_dropped)(void* context, uint32_t first, uint32_t last, int result);
  /** One block of data stream `stream_id` (`count` words, copied during the call). */
  void (*stream)(void* context, uint8_t stream_id, const uint32_t* words, size_t count);
  /** Connection status 0-6 (connected, reconnecting, closed, unknown, disconnected, link error,
   * device removed); other values are taken as unknown. */
  void (*status)(void* context, int status);
  /** An asynchronous error (a tdc_link_result). */
  void (*error)(void* context, int result);
  /** The device is gone; further transfers are refused. */
  void (*disconnected)(void* context);
} tdc_link_sink;

/* The callback enumerate() calls once per device: `list` as enumerate received it, and the
 * device's description (copied during the call). */
typedef void (*tdc_link_add_device)(void* list, const tdc_link_map* device);

/* The function table a plugin returns from its entry. It must stay valid until release() was
 * called (or, without release, as long as the shared object is loaded). enumerate, claims,
 * open, read, write and close are required. */
typedef struct tdc_link_plugin {
  uint32_t interface_version; /**< TDC_LINK_PLUGIN_INTERFACE_VERSION; another value is refused */
  uint32_t size;              /**< sizeof(tdc_link_plugin); a smaller table is refused */
  const char* name;           /**< for log lines */
  void* context;              /**< passed to every provider function */

  /** Calls add(list, device) once per device; returns a result (the link ignores it). */
  int (*enumerate)(void* context, tdc_link_add_device add, void* list);
  /** Non-zero when `device` (a listed description, or a modified copy of one) is this
   * plugin's. */
  int (*claims)(void* context, const tdc_link_map* device);
  /** Opens the device; on success stores a transport handle in *transport and returns
   * TDC_LINK_OK. The sink stays valid until close(transport) returns. */
  int (*open)(void* context, const tdc_link_map* device, const tdc_link_map* arguments,
              const tdc_link_sink* sink, void** transport);

  /** Reads `count` words from byte address `address` into `words` (room for `count`); *got
   * receives the number read. `burst` 0 repeats one address (FIXED), 1 walks word by word
   * (INCR), 2 wraps (WRAP). Returns a result. */
  int (*read)(void* transport, uint32_t address, uint32_t count, uint8_t burst, uint32_t* words,
              size_t* got, uint32_t timeout_ms);
  /** Writes `count` words from byte address `address`, `burst` as for read; returns a result
   * within `timeout_ms`. */
  int (*write)(void* transport, uint32_t address, const uint32_t* words, size_t count,
               uint8_t burst, uint32_t timeout_ms);
  /** Ends the connection and frees the transport; the sink is not called after it returns. */
  void (*close)(void* transport);

  /** Releases the plugin's context; nothing else is called afterwards. May be null. */
  void (*release)(void* context);
} tdc_link_plugin;

/* The function a plugin exports under TDC_LINK_PLUGIN_ENTRY. `host_version` is the interface
 * version of the loading link; a plugin may return null when it cannot serve it. */
typedef const tdc_link_plugin* (*tdc_link_plugin_entry_fn)(uint32_t host_version);

#ifdef __cplusplus
}
#endif

#endif /* TDC_LINK_PLUGIN_H */
