/*
 * Wraps the HDF5 C library for the recording formats. Each identifier it opens passes through own,
 * which throws an Error naming the failed step, with the system's reason when the error stack
 * holds one, and otherwise hands the id to a Handle. Writers create files and groups, write whole
 * scalars, strings and arrays, or grow a chunked dataset through Appendable. Readers open
 * datasets, check their class and shape, then read single values or ranges. Entry points call
 * quietErrors first, which silences the library's error printing and, on first use, replaces its
 * exit clean-up with one that closeFailed can switch off.
 */
#include "h5.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace tdcformats::h5 {

namespace {

// One element with no dimensions, so a dataset written with it is a scalar rather than a
// one-element array.
Handle scalarSpace() {
  return own(H5Screate(H5S_SCALAR), H5Sclose, "create a dataspace");
}

Handle simpleSpace(hsize_t n) {
  return own(H5Screate_simple(1, &n, nullptr), H5Sclose, "create a dataspace");
}

// A fixed-length, null-padded string type. Sizes below one are raised to one, which is why the
// writers pad an empty string to a single null byte.
Handle stringType(std::size_t size) {
  Handle t = own(H5Tcopy(H5T_C_S1), H5Tclose, "create a string type");
  check(H5Tset_size(t.get(), std::max<std::size_t>(size, 1)), "size a string type");
  check(H5Tset_strpad(t.get(), H5T_STR_NULLPAD), "pad a string type");
  return t;
}

// Creates `name` under `parent` with the given file type and dataspace, then writes all of `data`
// in one call, converting from `memType`. `space` sets how many elements are taken from `data`.
// The dataset is returned still open so that callers can attach attributes to it.
Handle writeWhole(const Handle& parent, const char* name, hid_t fileType, hid_t memType,
                  const Handle& space, const void* data) {
  quietErrors();
  Handle set = own(
      H5Dcreate2(parent.get(), name, fileType, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
      H5Dclose, std::string("create ") + name);
  check(H5Dwrite(set.get(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data),
        std::string("write ") + name);
  return set;
}

// A scalar: read back by PyTables as a Python number or byte string.
Handle writeScalarWhole(const Handle& parent, const char* name, hid_t fileType, hid_t memType,
                        const void* data) {
  Handle set = writeWhole(parent, name, fileType, memType, scalarSpace(), data);
  writeAttribute(set, "FLAVOR", "python");
  return set;
}

// The string held by a dataset or attribute of type `type`, read through `read`.
template <typename Read>
std::string readText(hid_t type, hid_t space, Read read, const std::string& what) {
  // Only a string class with exactly one element is accepted. Anything else is BadData, and the
  // message names the stored type.
  if (H5Tget_class(type) != H5T_STRING) {
    throw BadData(what + " holds " + describeType(type) + "; expected a string");
  }
  if (H5Sget_simple_extent_npoints(space) != 1) throw BadData(what + " is not a single string");
  // For a variable-length string, the library allocates the text and returns a pointer to it. The
  // text is copied and then released with H5free_memory, and a null pointer reads as an empty
  // string.
  if (H5Tis_variable_str(type) > 0) {
    Handle mem = own(H5Tcopy(H5T_C_S1), H5Tclose, "create a string type");
    check(H5Tset_size(mem.get(), H5T_VARIABLE), "size a string type");
    char* text = nullptr;
    check(read(mem.get(), &text), "read " + what);
    std::string s = text ? text : "";
    H5free_memory(text);
    return s;
  }
  const std::size_t size = H5Tget_size(type);
  // A size of zero or above 2^24 bytes is refused before a buffer of that size is allocated.
  if (size == 0 || size > (std::size_t{1} << 24)) throw Error(what + ": bad string size");
  Handle mem = own(H5Tcopy(H5T_C_S1), H5Tclose, "create a string type");
  // One more byte than stored: the memory type ends its strings with a null.
  check(H5Tset_size(mem.get(), size + 1), "size a string type");
  std::string s(size + 1, '\0');
  check(read(mem.get(), s.data()), "read " + what);
  // Null padding ends the text at its first null, so strlen trims the string; e.g. an 8-byte field
  // holding "abc" reads back as 3 characters.
  s.resize(std::strlen(s.c_str()));
  return s;
}

}  // namespace

namespace {

// Set by closeFailed and read by the exit handler to decide whether H5close runs.
std::atomic<bool> aCloseFailed{false};

// Before the library's first call: the library would otherwise register its own clean-up at the
// program's exit, which closes every file left open, and a file whose closing failed is left
// registered in a state that crashes it. The clean-up runs from here instead, unless a close
// failed (the process ends then without it; the system closes the file).
void startLibrary() {
  // A function-local static is initialised once, even when threads race, so the exit handler is
  // registered a single time.
  static const bool started = [] {
    H5dont_atexit();
    std::atexit([] {
      if (!aCloseFailed.load()) H5close();
    });
    return true;
  }();
  (void)started;
}

}  // namespace

// Once set it is never cleared, so after any failed close the exit handler skips H5close for the
// rest of the process.
void closeFailed() {
  aCloseFailed = true;
}

void quietErrors() {
  // Once per thread: a thread-safe build of the library keeps the setting per thread, and the
  // tags of an acquisition are written on the acquisition's thread.
  thread_local bool quiet = false;
  if (!quiet) {
    startLibrary();
    // With a null handler the library stops printing its error stack. Failures still reach callers
    // as negative return values and through the stack that systemReason reads.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    quiet = true;
  }
}

namespace {

// The system's reason for the failure on the library's error stack ("No space left on device"),
// which the file driver records in a description "..., error message = '...'"; empty without one.
std::string systemReason() {
  std::string reason;
  // Walks from the outermost call inward. When the closing quote is missing, the rest of the
  // description is taken.
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* e, void* data) -> herr_t {
        if (e == nullptr || e->desc == nullptr) return 0;
        const std::string_view d = e->desc;
        constexpr std::string_view key = "error message = '";
        const auto at = d.find(key);
        if (at == std::string_view::npos) return 0;
        const auto from = at + key.size();
        const auto end = d.find('\'', from);
        *static_cast<std::string*>(data) =
            std::string(d.substr(from, end == std::string_view::npos ? end : end - from));
        // Returning 1 stops the walk, so the first matching record wins.
        return 1;
      },
      &reason);
  return reason;
}

[[noreturn]] void fail(const std::string& what) {
  // The reason is read before the stack is cleared, because clearing discards it. Clearing also
  // keeps this failure's records out of the next message. Example: "create out.h5" on a full disk
  // gives "HDF5: can't create out.h5: No space left on device".
  const std::string reason = systemReason();
  H5Eclear2(H5E_DEFAULT);
  throw Error("HDF5: can't " + what + (reason.empty() ? "" : ": " + reason));
}

}  // namespace

// A negative identifier is the library's failure value; any other id is handed, with its closing
// function, to the returned Handle.
Handle own(hid_t id, Handle::Closer close, const std::string& what) {
  if (id < 0) fail(what);
  return Handle(id, close);
}

void check(herr_t r, const std::string& what) {
  if (r < 0) fail(what);
}

// Closes `h` at once and throws with `what` if the close reports failure. Appendable::close relies
// on this so that a failed close surfaces as a failed write.
void closeChecked(Handle& h, const std::string& what) {
  quietErrors();
  if (!h.close()) fail(what);
}

Handle createFile(const std::string& path) {
  quietErrors();
  // H5F_ACC_TRUNC replaces any file already at `path`.
  return own(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose,
             "create " + path);
}

Handle openFile(const std::string& path) {
  quietErrors();
  // Asking first gives a file in another format a plain "not an HDF5 file" message. A negative
  // answer, e.g. for a missing file, counts as not HDF5 too.
  if (H5Fis_hdf5(path.c_str()) <= 0) throw Error(path + " is not an HDF5 file");
  return own(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose, "open " + path);
}

Handle createGroup(const Handle& parent, const char* name) {
  quietErrors();
  return own(H5Gcreate2(parent.get(), name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose,
             std::string("create group ") + name);
}

Handle openGroup(const Handle& parent, const char* name) {
  quietErrors();
  return own(H5Gopen2(parent.get(), name, H5P_DEFAULT), H5Gclose,
             std::string("open group ") + name);
}

Handle openDataset(const Handle& parent, const char* path) {
  quietErrors();
  // Checking first gives a missing dataset a short "no ... in the file" message instead of a
  // library failure.
  if (!exists(parent, path)) throw Error(std::string("no ") + path + " in the file");
  return own(H5Dopen2(parent.get(), path, H5P_DEFAULT), H5Dclose, std::string("open ") + path);
}

bool exists(const Handle& parent, const char* path) {
  quietErrors();
  // Every link on the way must exist for H5Lexists to answer.
  const std::string p = path;
  // Checks each prefix that ends before a slash, then the whole path; starting the search at 1
  // skips a leading slash. Example: "a/b" checks "a" and then "a/b", while "/a" checks only "/a".
  for (std::size_t at = p.find('/', 1);; at = p.find('/', at + 1)) {
    const std::string part = p.substr(0, at);
    if (H5Lexists(parent.get(), part.c_str(), H5P_DEFAULT) <= 0) return false;
    if (at == std::string::npos) return true;
  }
}

Handle writeScalar(const Handle& parent, const char* name, double v) {
  return writeScalarWhole(parent, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, &v);
}
Handle writeScalar(const Handle& parent, const char* name, std::int64_t v) {
  return writeScalarWhole(parent, name, H5T_STD_I64LE, H5T_NATIVE_INT64, &v);
}
Handle writeScalar(const Handle& parent, const char* name, std::uint64_t v) {
  return writeScalarWhole(parent, name, H5T_STD_U64LE, H5T_NATIVE_UINT64, &v);
}
Handle writeBool(const Handle& parent, const char* name, bool v) {
  // Booleans are stored as unsigned 8-bit integers holding 1 or 0.
  const std::uint8_t b = v ? 1 : 0;
  return writeScalarWhole(parent, name, H5T_STD_U8LE, H5T_NATIVE_UINT8, &b);
}
Handle writeString(const Handle& parent, const char* name, const std::string& v) {
  Handle t = stringType(v.size());
  std::string padded = v;
  // Padded to at least one byte to match the size stringType gives. The same type serves as both
  // file and memory type, so the bytes are copied unchanged.
  padded.resize(std::max<std::size_t>(v.size(), 1), '\0');
  return writeScalarWhole(parent, name, t.get(), t.get(), padded.data());
}
Handle writeStrings(const Handle& parent, const char* name, const std::vector<std::string>& v) {
  std::size_t width = 1;
  for (const auto& s : v) width = std::max(width, s.size());
  // Every string gets a null-padded field as wide as the longest one, at least one byte. Example:
  // "ab" and "wxyz" become one 8-byte block, "ab" plus two nulls followed by "wxyz".
  std::string block(width * v.size(), '\0');
  for (std::size_t i = 0; i < v.size(); ++i)
    std::memcpy(&block[i * width], v[i].data(), v[i].size());
  Handle t = stringType(width);
  return writeWhole(parent, name, t.get(), t.get(), simpleSpace(v.size()), block.data());
}
Handle writeArray(const Handle& parent, const char* name, const std::vector<std::int64_t>& v) {
  return writeWhole(parent, name, H5T_STD_I64LE, H5T_NATIVE_INT64, simpleSpace(v.size()), v.data());
}
Handle writeArray(const Handle& parent, const char* name, const std::vector<double>& v) {
  return writeWhole(parent, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, simpleSpace(v.size()),
                    v.data());
}
Handle writeBoolArray(const Handle& parent, const char* name, const std::vector<bool>& v) {
  // std::vector<bool> has no contiguous bytes to hand over, so it is copied to one byte per value
  // first.
  std::vector<std::uint8_t> b(v.begin(), v.end());
  return writeWhole(parent, name, H5T_STD_U8LE, H5T_NATIVE_UINT8, simpleSpace(v.size()), b.data());
}
void writeAttribute(const Handle& obj, const char* name, const std::string& v) {
  quietErrors();
  Handle t = stringType(v.size());
  Handle space = scalarSpace();
  Handle a = own(H5Acreate2(obj.get(), name, t.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
                 H5Aclose, std::string("create attribute ") + name);
  std::string padded = v;
  // Attributes get the same padded fixed-length string type as writeString.
  padded.resize(std::max<std::size_t>(v.size(), 1), '\0');
  check(H5Awrite(a.get(), t.get(), padded.data()), std::string("write attribute ") + name);
}

std::string describeType(hid_t type) {
  // Text for error messages; e.g. an 8-byte unsigned integer type gives "unsigned 64-bit
  // integers".
  const std::size_t bits = H5Tget_size(type) * 8;
  switch (H5Tget_class(type)) {
    case H5T_INTEGER:
      return fmt::format("{} {}-bit integers",
                         H5Tget_sign(type) == H5T_SGN_NONE ? "unsigned" : "signed", bits);
    case H5T_FLOAT:
      return fmt::format("{}-bit floating-point numbers", bits);
    case H5T_STRING:
      return "strings";
    case H5T_ENUM:
      return "enumerated values";
    case H5T_COMPOUND:
      return "compound records";
    case H5T_ARRAY:
      return "fixed-size arrays";
    case H5T_VLEN:
      return "variable-length sequences";
    case H5T_REFERENCE:
      return "references";
    case H5T_BITFIELD:
      return "bit fields";
    case H5T_OPAQUE:
      return "opaque data";
    default:
      return "values of an unknown type";
  }
}

Handle datasetType(const Handle& dataset) {
  quietErrors();
  return own(H5Dget_type(dataset.get()), H5Tclose, "read the type of a dataset");
}

namespace {

// A single number in `set`, checked to be one.
template <typename T>
T readNumber(const Handle& parent, const char* path, hid_t memType) {
  Handle set = openDataset(parent, path);
  Handle type = datasetType(set);
  const H5T_class_t c = H5Tget_class(type.get());
  // Any integer or floating-point class passes. H5Dread converts the stored value to `memType`, so
  // a stored integer can be read as a double and the reverse.
  if (c != H5T_INTEGER && c != H5T_FLOAT) {
    throw BadData(fmt::format("{} holds {}; expected a number", path, describeType(type.get())));
  }
  Handle space = own(H5Dget_space(set.get()), H5Sclose, "space of a dataset");
  // One element passes whether the dataset is a scalar or a one-element array.
  if (H5Sget_simple_extent_npoints(space.get()) != 1) {
    throw BadData(fmt::format("{} is not a single number", path));
  }
  T v{};
  check(H5Dread(set.get(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, &v),
        std::string("read ") + path);
  return v;
}

}  // namespace

double readDouble(const Handle& parent, const char* path) {
  return readNumber<double>(parent, path, H5T_NATIVE_DOUBLE);
}
std::uint64_t readUInt64(const Handle& parent, const char* path) {
  return readNumber<std::uint64_t>(parent, path, H5T_NATIVE_UINT64);
}
std::string readString(const Handle& parent, const char* path) {
  Handle set = openDataset(parent, path);
  Handle type = own(H5Dget_type(set.get()), H5Tclose, "type of a dataset");
  Handle space = own(H5Dget_space(set.get()), H5Sclose, "space of a dataset");
  return readText(
      type.get(), space.get(),
      [&](hid_t mem, void* out) {
        return H5Dread(set.get(), mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, out);
      },
      path);
}
std::string readAttribute(const Handle& obj, const char* name) {
  quietErrors();
  // Checking first gives a missing attribute an Error that names it.
  if (H5Aexists(obj.get(), name) <= 0) throw Error(std::string("no attribute ") + name);
  Handle a = own(H5Aopen(obj.get(), name, H5P_DEFAULT), H5Aclose, std::string("open ") + name);
  Handle type = own(H5Aget_type(a.get()), H5Tclose, "type of an attribute");
  Handle space = own(H5Aget_space(a.get()), H5Sclose, "space of an attribute");
  return readText(
      type.get(), space.get(), [&](hid_t mem, void* out) { return H5Aread(a.get(), mem, out); },
      name);
}

Appendable::Appendable(const Handle& parent, const char* name, hid_t memType, hid_t fileType,
                       hsize_t chunk, int deflate)
    : memType_(memType), name_(name) {
  quietErrors();
  // An empty one-dimensional dataset with no upper limit. An extendable dataset has to be chunked,
  // and `chunk` elements make up each chunk.
  const hsize_t zero = 0, unlimited = H5S_UNLIMITED;
  Handle space = own(H5Screate_simple(1, &zero, &unlimited), H5Sclose, "create a dataspace");
  Handle props = own(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "create dataset properties");
  check(H5Pset_chunk(props.get(), 1, &chunk), "chunk " + name_);
  // A negative `deflate` leaves the chunks uncompressed. Otherwise shuffle is applied before
  // deflate, and levels above 9 are lowered to 9.
  if (deflate >= 0) {
    check(H5Pset_shuffle(props.get()), "shuffle " + name_);
    check(H5Pset_deflate(props.get(), static_cast<unsigned>(std::min(deflate, 9))),
          "compress " + name_);
  }
  set_ = own(
      H5Dcreate2(parent.get(), name, fileType, space.get(), H5P_DEFAULT, props.get(), H5P_DEFAULT),
      H5Dclose, "create " + name_);
}

void Appendable::append(const void* data, hsize_t n) {
  if (n == 0) return;
  quietErrors();
  // Grows the extent, selects the new tail starting at the old size_, and writes `n` elements
  // there. Example: with size_ 1000 and n 24 the extent becomes 1024 and elements 1000 to 1023 are
  // written.
  const hsize_t total = size_ + n;
  check(H5Dset_extent(set_.get(), &total), "extend " + name_);
  Handle file = own(H5Dget_space(set_.get()), H5Sclose, "space of " + name_);
  check(H5Sselect_hyperslab(file.get(), H5S_SELECT_SET, &size_, nullptr, &n, nullptr),
        "select in " + name_);
  Handle mem = simpleSpace(n);
  check(H5Dwrite(set_.get(), memType_, mem.get(), file.get(), H5P_DEFAULT, data), "write " + name_);
  // size_ advances only after the write succeeds, so a throw leaves it at the old length.
  size_ = total;
}

void Appendable::close() {
  closeChecked(set_, "write " + name_);
}

hsize_t length(const Handle& dataset, const std::string& what) {
  quietErrors();
  Handle space = own(H5Dget_space(dataset.get()), H5Sclose, "space of a dataset");
  // Only one-dimensional datasets are accepted, and the length of their single dimension is
  // returned.
  if (H5Sget_simple_extent_ndims(space.get()) != 1) {
    throw BadData(what + " is not a one-dimensional array");
  }
  hsize_t n = 0;
  check(H5Sget_simple_extent_dims(space.get(), &n, nullptr), "size of a dataset");
  return n;
}

void readRange(const Handle& dataset, hid_t memType, hsize_t first, hsize_t n, void* out) {
  // Reads elements first through first+n-1 into `out`, converted to `memType`, so `out` must hold
  // n of them. An n of zero returns before any library call.
  if (n == 0) return;
  quietErrors();
  Handle file = own(H5Dget_space(dataset.get()), H5Sclose, "space of a dataset");
  check(H5Sselect_hyperslab(file.get(), H5S_SELECT_SET, &first, nullptr, &n, nullptr),
        "select in a dataset");
  Handle mem = simpleSpace(n);
  check(H5Dread(dataset.get(), memType, mem.get(), file.get(), H5P_DEFAULT, out), "read a dataset");
}

}  // namespace tdcformats::h5
