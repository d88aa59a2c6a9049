#include "h5.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tdcformats::h5 {

namespace {

Handle scalarSpace() {
  return own(H5Screate(H5S_SCALAR), H5Sclose, "create a dataspace");
}

Handle simpleSpace(hsize_t n) {
  return own(H5Screate_simple(1, &n, nullptr), H5Sclose, "create a dataspace");
}

Handle stringType(std::size_t size) {
  Handle t = own(H5Tcopy(H5T_C_S1), H5Tclose, "create a string type");
  check(H5Tset_size(t.get(), std::max<std::size_t>(size, 1)), "size a string type");
  check(H5Tset_strpad(t.get(), H5T_STR_NULLPAD), "pad a string type");
  return t;
}

Handle boolType() {
  Handle t = own(H5Tenum_create(H5T_NATIVE_INT8), H5Tclose, "create a boolean type");
  const std::int8_t no = 0, yes = 1;
  check(H5Tenum_insert(t.get(), "FALSE", &no), "create a boolean type");
  check(H5Tenum_insert(t.get(), "TRUE", &yes), "create a boolean type");
  return t;
}

void writeWhole(const Handle& parent, const char* name, hid_t fileType, hid_t memType,
                const Handle& space, const void* data) {
  Handle set = own(
      H5Dcreate2(parent.get(), name, fileType, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
      H5Dclose, std::string("create ") + name);
  check(H5Dwrite(set.get(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data),
        std::string("write ") + name);
}

// The string held by a dataset or attribute of type `type`, read through `read`.
template <typename Read>
std::string readText(hid_t type, hid_t space, Read read, const std::string& what) {
  if (H5Tget_class(type) != H5T_STRING) throw Error(what + " is not a string");
  if (H5Sget_simple_extent_npoints(space) != 1) throw Error(what + " is not a single string");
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
  if (size == 0 || size > (std::size_t{1} << 24)) throw Error(what + ": bad string size");
  Handle mem = own(H5Tcopy(H5T_C_S1), H5Tclose, "create a string type");
  // One more byte than stored: the memory type ends its strings with a null.
  check(H5Tset_size(mem.get(), size + 1), "size a string type");
  std::string s(size + 1, '\0');
  check(read(mem.get(), s.data()), "read " + what);
  s.resize(std::strlen(s.c_str()));
  return s;
}

}  // namespace

void quietErrors() {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

Handle own(hid_t id, Handle::Closer close, const std::string& what) {
  if (id < 0) throw Error("HDF5: can't " + what);
  return Handle(id, close);
}

void check(herr_t r, const std::string& what) {
  if (r < 0) throw Error("HDF5: can't " + what);
}

Handle createFile(const std::string& path) {
  quietErrors();
  return own(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose,
             "create " + path);
}

Handle openFile(const std::string& path) {
  quietErrors();
  if (H5Fis_hdf5(path.c_str()) <= 0) throw Error(path + " is not an HDF5 file");
  return own(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose, "open " + path);
}

Handle createGroup(const Handle& parent, const char* name) {
  return own(H5Gcreate2(parent.get(), name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose,
             std::string("create group ") + name);
}

Handle openGroup(const Handle& parent, const char* name) {
  return own(H5Gopen2(parent.get(), name, H5P_DEFAULT), H5Gclose,
             std::string("open group ") + name);
}

Handle openDataset(const Handle& parent, const char* path) {
  if (!exists(parent, path)) throw Error(std::string("no ") + path + " in the file");
  return own(H5Dopen2(parent.get(), path, H5P_DEFAULT), H5Dclose, std::string("open ") + path);
}

bool exists(const Handle& parent, const char* path) {
  // Every link on the way must exist for H5Lexists to answer.
  const std::string p = path;
  for (std::size_t at = p.find('/', 1);; at = p.find('/', at + 1)) {
    const std::string part = p.substr(0, at);
    if (H5Lexists(parent.get(), part.c_str(), H5P_DEFAULT) <= 0) return false;
    if (at == std::string::npos) return true;
  }
}

void writeScalar(const Handle& parent, const char* name, double v) {
  writeWhole(parent, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, scalarSpace(), &v);
}
void writeScalar(const Handle& parent, const char* name, std::int64_t v) {
  writeWhole(parent, name, H5T_STD_I64LE, H5T_NATIVE_INT64, scalarSpace(), &v);
}
void writeScalar(const Handle& parent, const char* name, std::uint64_t v) {
  writeWhole(parent, name, H5T_STD_U64LE, H5T_NATIVE_UINT64, scalarSpace(), &v);
}
void writeBool(const Handle& parent, const char* name, bool v) {
  const std::int8_t b = v ? 1 : 0;
  Handle t = boolType();
  writeWhole(parent, name, t.get(), t.get(), scalarSpace(), &b);
}
void writeString(const Handle& parent, const char* name, const std::string& v) {
  Handle t = stringType(v.size());
  std::string padded = v;
  padded.resize(std::max<std::size_t>(v.size(), 1), '\0');
  writeWhole(parent, name, t.get(), t.get(), scalarSpace(), padded.data());
}
void writeStrings(const Handle& parent, const char* name, const std::vector<std::string>& v) {
  std::size_t width = 1;
  for (const auto& s : v) width = std::max(width, s.size());
  std::string block(width * v.size(), '\0');
  for (std::size_t i = 0; i < v.size(); ++i)
    std::memcpy(&block[i * width], v[i].data(), v[i].size());
  Handle t = stringType(width);
  writeWhole(parent, name, t.get(), t.get(), simpleSpace(v.size()), block.data());
}
void writeArray(const Handle& parent, const char* name, const std::vector<std::int64_t>& v) {
  writeWhole(parent, name, H5T_STD_I64LE, H5T_NATIVE_INT64, simpleSpace(v.size()), v.data());
}
void writeBoolArray(const Handle& parent, const char* name, const std::vector<bool>& v) {
  std::vector<std::int8_t> b(v.begin(), v.end());
  Handle t = boolType();
  writeWhole(parent, name, t.get(), t.get(), simpleSpace(v.size()), b.data());
}
void writeAttribute(const Handle& obj, const char* name, const std::string& v) {
  Handle t = stringType(v.size());
  Handle space = scalarSpace();
  Handle a = own(H5Acreate2(obj.get(), name, t.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
                 H5Aclose, std::string("create attribute ") + name);
  std::string padded = v;
  padded.resize(std::max<std::size_t>(v.size(), 1), '\0');
  check(H5Awrite(a.get(), t.get(), padded.data()), std::string("write attribute ") + name);
}

double readDouble(const Handle& parent, const char* path) {
  Handle set = openDataset(parent, path);
  double v = 0;
  check(H5Dread(set.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &v),
        std::string("read ") + path);
  return v;
}
std::uint64_t readUInt64(const Handle& parent, const char* path) {
  Handle set = openDataset(parent, path);
  std::uint64_t v = 0;
  check(H5Dread(set.get(), H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, &v),
        std::string("read ") + path);
  return v;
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
  const hsize_t zero = 0, unlimited = H5S_UNLIMITED;
  Handle space = own(H5Screate_simple(1, &zero, &unlimited), H5Sclose, "create a dataspace");
  Handle props = own(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "create dataset properties");
  check(H5Pset_chunk(props.get(), 1, &chunk), "chunk " + name_);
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
  const hsize_t total = size_ + n;
  check(H5Dset_extent(set_.get(), &total), "extend " + name_);
  Handle file = own(H5Dget_space(set_.get()), H5Sclose, "space of " + name_);
  check(H5Sselect_hyperslab(file.get(), H5S_SELECT_SET, &size_, nullptr, &n, nullptr),
        "select in " + name_);
  Handle mem = simpleSpace(n);
  check(H5Dwrite(set_.get(), memType_, mem.get(), file.get(), H5P_DEFAULT, data), "write " + name_);
  size_ = total;
}

hsize_t length(const Handle& dataset) {
  Handle space = own(H5Dget_space(dataset.get()), H5Sclose, "space of a dataset");
  if (H5Sget_simple_extent_ndims(space.get()) != 1) throw Error("not a one-dimensional dataset");
  hsize_t n = 0;
  check(H5Sget_simple_extent_dims(space.get(), &n, nullptr), "size of a dataset");
  return n;
}

void readRange(const Handle& dataset, hid_t memType, hsize_t first, hsize_t n, void* out) {
  if (n == 0) return;
  Handle file = own(H5Dget_space(dataset.get()), H5Sclose, "space of a dataset");
  check(H5Sselect_hyperslab(file.get(), H5S_SELECT_SET, &first, nullptr, &n, nullptr),
        "select in a dataset");
  Handle mem = simpleSpace(n);
  check(H5Dread(dataset.get(), memType, mem.get(), file.get(), H5P_DEFAULT, out), "read a dataset");
}

}  // namespace tdcformats::h5
