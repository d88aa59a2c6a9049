// A small owning layer over the HDF5 C library: one handle type that closes its identifier with
// the right H5*close function, and the few calls the recording formats need, each checked.
//
//   auto file = h5::File::create("x.h5");
//   h5::writeAttribute(file, "format_name", "Photon-HDF5");
//   auto g = h5::createGroup(file, "photon_data");
//   h5::writeScalar(g, "timestamps_unit", 1e-12);
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tdcformats::h5 {

// Any failure of the HDF5 library, with what was being done.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A file whose content is not what its format allows: a dataset of the wrong type or shape, a
// value out of range. The message names the dataset and what was expected.
struct BadData : Error {
  using Error::Error;
};

// Records that closing an identifier failed (a file whose last data could not be written, on a
// full disk): the library is then not asked to clean up at the program's exit, where it would
// close that file a second time and crash.
void closeFailed();

class Handle {
 public:
  using Closer = herr_t (*)(hid_t);
  Handle() = default;
  Handle(hid_t id, Closer close) : id_(id), close_(close) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)), close_(o.close_) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = std::exchange(o.id_, H5I_INVALID_HID);
      close_ = o.close_;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  hid_t get() const { return id_; }
  explicit operator bool() const { return id_ >= 0; }
  // Closes now; false when the library reports an error (a file's last data not written).
  bool close() {
    if (id_ < 0) return true;
    const herr_t r = close_(id_);
    id_ = H5I_INVALID_HID;
    if (r < 0) closeFailed();
    return r >= 0;
  }

 private:
  void reset() {
    if (id_ >= 0 && close_(id_) < 0) closeFailed();
    id_ = H5I_INVALID_HID;
  }
  hid_t id_ = H5I_INVALID_HID;
  Closer close_ = nullptr;
};

// Turns off the library's printing of its error stack on the calling thread (the library keeps
// that setting per thread); every call of this layer does it first, so errors become exceptions
// here and the library prints nothing.
void quietErrors();

// Throws Error(what) when id < 0; otherwise owns it.
Handle own(hid_t id, Handle::Closer close, const std::string& what);
void check(herr_t r, const std::string& what);

// Closes `h` now; Error "HDF5: can't WHAT" with the system's reason when the library fails (the
// last data of a file not written).
void closeChecked(Handle& h, const std::string& what);

Handle createFile(const std::string& path);  // truncates
Handle openFile(const std::string& path);    // read only
Handle createGroup(const Handle& parent, const char* name);
Handle openGroup(const Handle& parent, const char* name);
Handle openDataset(const Handle& parent, const char* path);
bool exists(const Handle& parent, const char* path);

// Scalars and small arrays written whole; each returns the dataset made. Scalars (numbers and
// strings) carry the attribute FLAVOR "python", with which PyTables reads them back as a number or
// a byte string rather than as an array of no dimension. Booleans are stored as 0 and 1 (uint8).
Handle writeScalar(const Handle& parent, const char* name, double v);
Handle writeScalar(const Handle& parent, const char* name, std::int64_t v);
Handle writeScalar(const Handle& parent, const char* name, std::uint64_t v);
Handle writeBool(const Handle& parent, const char* name, bool v);
Handle writeString(const Handle& parent, const char* name, const std::string& v);
Handle writeStrings(const Handle& parent, const char* name, const std::vector<std::string>& v);
Handle writeArray(const Handle& parent, const char* name, const std::vector<std::int64_t>& v);
Handle writeArray(const Handle& parent, const char* name, const std::vector<double>& v);
Handle writeBoolArray(const Handle& parent, const char* name, const std::vector<bool>& v);
void writeAttribute(const Handle& obj, const char* name, const std::string& v);

// A number stored as any integer or floating-point type; Error naming `path` and the type found
// otherwise (a string, an array of several values ...).
double readDouble(const Handle& parent, const char* path);
std::uint64_t readUInt64(const Handle& parent, const char* path);
std::string readString(const Handle& parent, const char* path);
std::string readAttribute(const Handle& obj, const char* name);

// What a stored type is, in words: "signed 64-bit integers", "64-bit floating-point numbers",
// "strings" ...
std::string describeType(hid_t type);
// The type of a dataset, owned.
Handle datasetType(const Handle& dataset);

// A one-dimensional dataset that grows as data are appended, chunked and optionally compressed.
class Appendable {
 public:
  Appendable() = default;
  // `type` is a native HDF5 type (H5T_NATIVE_INT64 ...); deflate 0..9, or < 0 for none.
  Appendable(const Handle& parent, const char* name, hid_t memType, hid_t fileType, hsize_t chunk,
             int deflate);
  void append(const void* data, hsize_t n);
  hsize_t size() const { return size_; }
  const Handle& dataset() const { return set_; }
  // Closes the dataset, writing what the library still holds of it; Error on a failure.
  void close();

 private:
  Handle set_;
  hid_t memType_ = H5I_INVALID_HID;
  hsize_t size_ = 0;
  std::string name_;
};

// Reads [first, first + n) of a one-dimensional dataset into `out` as `memType`.
void readRange(const Handle& dataset, hid_t memType, hsize_t first, hsize_t n, void* out);
// The length of a one-dimensional dataset; Error naming `what` for any other shape.
hsize_t length(const Handle& dataset, const std::string& what = "a dataset");

}  // namespace tdcformats::h5
