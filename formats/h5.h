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
    return r >= 0;
  }

 private:
  void reset() {
    if (id_ >= 0) close_(id_);
    id_ = H5I_INVALID_HID;
  }
  hid_t id_ = H5I_INVALID_HID;
  Closer close_ = nullptr;
};

// Turns off the library's printing of its error stack (errors become exceptions here).
void quietErrors();

// Throws Error(what) when id < 0; otherwise owns it.
Handle own(hid_t id, Handle::Closer close, const std::string& what);
void check(herr_t r, const std::string& what);

Handle createFile(const std::string& path);  // truncates
Handle openFile(const std::string& path);    // read only
Handle createGroup(const Handle& parent, const char* name);
Handle openGroup(const Handle& parent, const char* name);
Handle openDataset(const Handle& parent, const char* path);
bool exists(const Handle& parent, const char* path);

// Scalars and small arrays written whole.
void writeScalar(const Handle& parent, const char* name, double v);
void writeScalar(const Handle& parent, const char* name, std::int64_t v);
void writeScalar(const Handle& parent, const char* name, std::uint64_t v);
void writeBool(const Handle& parent, const char* name, bool v);
void writeString(const Handle& parent, const char* name, const std::string& v);
void writeStrings(const Handle& parent, const char* name, const std::vector<std::string>& v);
void writeArray(const Handle& parent, const char* name, const std::vector<std::int64_t>& v);
void writeBoolArray(const Handle& parent, const char* name, const std::vector<bool>& v);
void writeAttribute(const Handle& obj, const char* name, const std::string& v);

double readDouble(const Handle& parent, const char* path);
std::uint64_t readUInt64(const Handle& parent, const char* path);
std::string readString(const Handle& parent, const char* path);
std::string readAttribute(const Handle& obj, const char* name);

// A one-dimensional dataset that grows as data are appended, chunked and optionally compressed.
class Appendable {
 public:
  Appendable() = default;
  // `type` is a native HDF5 type (H5T_NATIVE_INT64 ...); deflate 0..9, or < 0 for none.
  Appendable(const Handle& parent, const char* name, hid_t memType, hid_t fileType, hsize_t chunk,
             int deflate);
  void append(const void* data, hsize_t n);
  hsize_t size() const { return size_; }

 private:
  Handle set_;
  hid_t memType_ = H5I_INVALID_HID;
  hsize_t size_ = 0;
  std::string name_;
};

// Reads [first, first + n) of a one-dimensional dataset into `out` as `memType`.
void readRange(const Handle& dataset, hid_t memType, hsize_t first, hsize_t n, void* out);
hsize_t length(const Handle& dataset);

}  // namespace tdcformats::h5
