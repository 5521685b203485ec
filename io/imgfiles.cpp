#include "io/imgfiles.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/toolbox.h"
#include "io/ozrio.h"

namespace ozr {

namespace {

// ---------------------------------------------------------------------------
// The format table. Every lookup takes the first matching row, so the order
// matters: ICS version 2 before version 1, "mha" before "mhd".
struct ImgFormatRow {
  const char* name;
  const char* extension;
  FileFormat format;
  size_t max_dims;
};

const ImgFormatRow ImgFormat[] = {
    {"OZR", "ozr", IMG_OZR, 3},    {"TARGA", "tga", IMG_TARGA, 2}, {"JPEG", "jpg", IMG_JPEG, 2},
    {"PNG", "png", IMG_PNG, 2},    {"TIFF", "tif", IMG_TIFF, 3},   {"RAW", "mha", IMG_RAW, 3},
    {"RAW", "mhd", IMG_RAW, 3},    {"ICS", "ics", IMG_ICS, 5},     {"ICS", "ics", IMG_ICS_V1, 5},
    {"HDF5", "h5", IMG_HDF5, 4},   {"DCM", "dcm", IMG_DCM, 3}};

const ImgFormatRow* FindFormatRow(FileFormat format) {
  for (const ImgFormatRow& row : ImgFormat)
    if (row.format == format) return &row;
  return nullptr;
}

// The standard string refuses null too, but only by a library convention;
// say so here on every build.
std::string NameFromPointer(const char* name) {
  if (name == nullptr) throw std::logic_error("ozr: a file name must not be null");
  return std::string(name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Vocabularies

FileFormat StringToFileFormat(const std::string& name) {
  for (const ImgFormatRow& row : ImgFormat)
    if (name == row.name || name == std::string("IMG_") + row.name) return row.format;
  return IMG_UNKNOWN;
}

std::string FileFormatToString(FileFormat format) {
  const ImgFormatRow* row = FindFormatRow(format);
  return row ? row->name : "";
}

std::string FileFormatToExtension(FileFormat format) {
  const ImgFormatRow* row = FindFormatRow(format);
  return row ? row->extension : "";
}

FileFormat ExtensionToFileFormat(const std::string& ext) {
  for (const ImgFormatRow& row : ImgFormat)
    if (ext == row.extension || ext == UpperCase(row.extension)) return row.format;
  return IMG_UNKNOWN;
}

FileFormat GuessFileFormat(const char* filename) {
  std::string ext;
  GetExtension(NameFromPointer(filename), ext);
  return ExtensionToFileFormat(ext);
}

size_t GetMaxDimensionality(FileFormat format) {
  const ImgFormatRow* row = FindFormatRow(format);
  return row ? row->max_dims : 2;
}

std::string UpperCase(std::string text) {
  // Through unsigned char: toupper of a negative char is undefined.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// ---------------------------------------------------------------------------
// Headers

ImageFileHeader::ImageFileHeader(const char* name_, Vector3d<size_t> size_,
                                 ImgVoxelType voxel_type_, bool compression_, bool top_down_,
                                 bool left_right_)
    : name(NameFromPointer(name_)),
      size(size_),
      voxel_type(voxel_type_),
      compression(compression_),
      top_down(top_down_),
      left_right(left_right_),
      bits_per_pixel(0),
      inverted(false),
      offset(0.0f, 0.0f, 0.0f),
      resolution(nullptr) {}

ImageFileHeader::ImageFileHeader(const ImageFileHeader& other)
    : name(other.name),
      size(other.size),
      voxel_type(other.voxel_type),
      compression(other.compression),
      top_down(other.top_down),
      left_right(other.left_right),
      bits_per_pixel(other.bits_per_pixel),
      inverted(other.inverted),
      offset(other.offset),
      resolution(nullptr),
      description(other.description) {
  if (other.resolution) resolution = new Vector3d<float>(*other.resolution);
}

ImageFileHeader& ImageFileHeader::operator=(const ImageFileHeader& other) {
  if (this == &other) return *this;
  ImageFileHeader copy(other);  // everything that can throw happens here
  name.swap(copy.name);
  size = copy.size;
  voxel_type = copy.voxel_type;
  compression = copy.compression;
  top_down = copy.top_down;
  left_right = copy.left_right;
  bits_per_pixel = copy.bits_per_pixel;
  inverted = copy.inverted;
  offset = copy.offset;
  std::swap(resolution, copy.resolution);
  description.swap(copy.description);
  return *this;
}

ImageFileHeader::~ImageFileHeader() { delete resolution; }

ImageHeader::ImageHeader(const Vector3d<size_t>& size_, ImgVoxelType voxel_type_,
                         const Vector3d<float>& offset_, const Vector3d<float>* resolution_)
    : size(size_), voxel_type(voxel_type_), offset(offset_), resolution(0.0f, 0.0f, 0.0f) {
  if (resolution_) resolution = Resolution(*resolution_);
}

// ---------------------------------------------------------------------------
// Reader

ImageReader::ImageReader()
    : header("", Vector3d<size_t>(1, 1, 1), UNKNOWN, true, true, true), channel(-1), voi(nullptr) {}

ImageReader::ImageReader(const char* name, const VOI<T_pair<int, unsigned long> >* voi_)
    : header(name, Vector3d<size_t>(1, 1, 1), UNKNOWN, true, true, true), channel(-1), voi(voi_) {}

// The header releases the resolution vector.
ImageReader::~ImageReader() = default;

size_t ImageReader::GetFileNames(std::vector<std::string>& names) {
  names.clear();
  names.push_back(header.name);
  return 1;
}

int ImageReader::GetNumChannels() { return 0; }

void ImageReader::ChooseChannel(int channel_) { channel = channel_; }

void ImageReader::LoadImageData(float*) {}
void ImageReader::LoadImageData(double*) {}
void ImageReader::LoadImageData(int*) {}
void ImageReader::LoadImageData(unsigned long*) {}
void ImageReader::LoadImageData(Vector3d<float>*) {}
void ImageReader::LoadImageData(Vector3d<double>*) {}
void ImageReader::LoadImageData(std::complex<float>*) {}
void ImageReader::LoadImageData(std::complex<double>*) {}

// ---------------------------------------------------------------------------
// Writer

ImageWriter::ImageWriter(const char* name, const VOI<T_pair<int, unsigned long> >* voi_)
    : header(name, Vector3d<size_t>(1, 1, 1), UNKNOWN, true, true, true), voi(voi_) {}

ImageWriter::~ImageWriter() = default;

void ImageWriter::SaveImageInfo() {}

void ImageWriter::SaveImageData(const float*) {}
void ImageWriter::SaveImageData(const double*) {}
void ImageWriter::SaveImageData(const int*) {}
void ImageWriter::SaveImageData(const unsigned long*) {}
void ImageWriter::SaveImageData(const Vector3d<float>*) {}
void ImageWriter::SaveImageData(const Vector3d<double>*) {}
void ImageWriter::SaveImageData(const std::complex<float>*) {}
void ImageWriter::SaveImageData(const std::complex<double>*) {}

void ImageWriter::SetDim(size_t x, size_t y, size_t z) { header.size = Vector3d<size_t>(x, y, z); }

void ImageWriter::SetDim(Vector3d<size_t> size) { header.size = size; }

void ImageWriter::SetVoxelType(ImgVoxelType type) { header.voxel_type = type; }

void ImageWriter::SetCompression(bool compression) { header.compression = compression; }

void ImageWriter::SetOffset(Vector3d<float> offset) { header.offset = offset; }

void ImageWriter::SetResolution(Vector3d<float> resolution) {
  if (header.resolution == nullptr) header.resolution = new Vector3d<float>(resolution);
  else *header.resolution = resolution;
}

void ImageWriter::SetDescription(const DescriptionMap& description) {
  if (&description != &header.description) header.description = description;
}

// ---------------------------------------------------------------------------
// Sequences of slice files

namespace {

const char* const kSequenceSize = "SequenceReader: the images do not have the same size";
const char* const kSequenceScheme = "SequenceReader: the images are of different color schemes";
const char* const kSequenceRegion = "SequenceReader: the region lies outside the images";
const char* const kSequenceNotLoaded = "SequenceReader: LoadImageInfo has not read the images.";
const char* const kSequenceNotSaved = "SequenceWriter: SaveImageInfo has not created the slice files.";

}  // namespace

SequenceReader::SequenceReader(const std::vector<std::string>& names_,
                               const VOI<T_pair<int, unsigned long> >* voi_)
    : ImageReader("", voi_), names(names_) {}

SequenceReader::SequenceReader(const char* mask, const VOI<T_pair<int, unsigned long> >* voi_)
    : ImageReader(mask, voi_) {
  MaskExpand(mask, names, true);
}

SequenceReader::SequenceReader() : ImageReader() {}

SequenceReader::~SequenceReader() {
  for (ImageReader* r : readers) DestroyReader(r);
}

size_t SequenceReader::GetFileNames(std::vector<std::string>& list) {
  list = names;
  return list.size();
}

void SequenceReader::ChooseChannel(int channel_) {
  for (ImageReader* r : readers)
    if (r != nullptr) r->ChooseChannel(channel_);
}

void SequenceReader::LoadImageInfo() {
  info_loaded_ = false;
  const size_t n = names.size();
  // Readers of an earlier call go first, so that none is lost.
  for (ImageReader*& r : readers) {
    DestroyReader(r);
    r = nullptr;
  }
  readers.resize(n, nullptr);
  Vector3d<size_t> previous(0, 0, 0);
  for (size_t i = 0; i < n; ++i) {
    readers[i] = CreateReader(names[i].c_str(), nullptr, false);
    readers[i]->LoadImageInfo();
    const Vector3d<size_t> size = readers[i]->GetDim();
    if (i > 0) {
      if (!(size == previous)) throw IOException(kSequenceSize);
      if (readers[i]->GetVoxelType() != readers[0]->GetVoxelType()) throw IOException(kSequenceScheme);
    }
    // Each file becomes one slice of x * y voxels; a thicker file would
    // spill into the next slice's place.
    if (size.z != 1)
      throw IOException("SequenceReader: the image '" + names[i] + "' does not hold exactly one slice");
    previous = size;
  }
  if (n == 0) {
    header.size = Vector3d<size_t>(0, 0, 0);
    header.voxel_type = UNKNOWN;
  } else {
    header.size = Vector3d<size_t>(previous.x, previous.y, n);
    header.voxel_type = readers[0]->GetVoxelType();
  }
  info_loaded_ = true;
}

// The region must lie inside the sequence; its offset is signed, and a
// negative one would index before the first file and row.
void SequenceReader::CheckRegion() const {
  for (unsigned long a = 0; a < 3; ++a) {
    const int offset = voi->offset[a];
    const unsigned long extent = voi->size[a];
    const size_t dim = header.size[a];
    if (offset < 0 || extent > dim || static_cast<unsigned long>(offset) > dim - extent)
      throw IOException(kSequenceRegion);
  }
}

template <typename T>
void SequenceReader::LoadData(T* dst) {
  if (!info_loaded_) throw InternalException(kSequenceNotLoaded);
  const size_t sx = header.size.x, sy = header.size.y;
  const size_t per_file = sx * sy;
  if (voi == nullptr) {
    for (size_t i = 0; i < readers.size(); ++i) readers[i]->LoadImageData(dst + i * per_file);
    return;
  }
  CheckRegion();
  const size_t ox = size_t(voi->offset.x), oy = size_t(voi->offset.y), oz = size_t(voi->offset.z);
  const size_t vx = voi->size.x, vy = voi->size.y, vz = voi->size.z;
  if (vx == 0 || vy == 0 || vz == 0) return;
  // One file's worth, reused for every slice of the region.
  std::unique_ptr<T[]> buffer(new T[per_file]);
  for (size_t k = 0; k < vz; ++k) {
    readers[oz + k]->LoadImageData(buffer.get());
    T* out = dst + k * vx * vy;
    for (size_t j = 0; j < vy; ++j) {
      const T* row = buffer.get() + (oy + j) * sx + ox;
      std::copy(row, row + vx, out + j * vx);
    }
  }
}

#define OZR_SEQUENCE_LOAD(T) \
  void SequenceReader::LoadImageData(T* dst) { LoadData(dst); }
OZR_FOR_EACH_VOXEL_TYPE(OZR_SEQUENCE_LOAD)
#undef OZR_SEQUENCE_LOAD

SequenceWriter::SequenceWriter(const char* name, FileFormat slice_format_)
    : ImageWriter(name, nullptr), slice_format(slice_format_) {
  std::string own_extension;
  SplitFilename(header.name, dir, base_name, own_extension);
  extension = "." + (slice_format == IMG_UNKNOWN ? own_extension : FileFormatToExtension(slice_format));
}

SequenceWriter::~SequenceWriter() { ReleaseWriters(); }

void SequenceWriter::ReleaseWriters() noexcept {
  for (ImageWriter*& w : writers) {
    DestroyWriter(w);
    w = nullptr;
  }
}

std::string SequenceWriter::SliceName(size_t i) const {
  const size_t z = header.size.z;
  std::string name = dir + base_name;
  if (z > 1) {
    const std::string number = std::to_string(i);
    const size_t width = num_digits<unsigned long>(z, 10);
    name += "_";
    if (number.size() < width) name.append(width - number.size(), '0');
    name += number;
  }
  return name + extension;
}

void SequenceWriter::SaveImageInfo() {
  // Writers of an earlier call are finished first, so that none is lost.
  ReleaseWriters();
  const Vector3d<size_t> size = header.size;
  writers.assign(size.z, nullptr);
  for (size_t i = 0; i < size.z; ++i) {
    const std::string name = SliceName(i);
    writers[i] = CreateWriter(name.c_str(), slice_format, Vector3d<size_t>(size.x, size.y, 1), nullptr);
    ImageWriter& w = *writers[i];
    // The geometry stays with the sequence: slices get no resolution and
    // offset (0, 0, 0).
    w.SetDim(size.x, size.y, 1);
    w.SetVoxelType(header.voxel_type);
    w.SetCompression(header.compression);
    w.SetDescription(header.description);
    w.SaveImageInfo();
  }
}

template <typename T>
void SequenceWriter::SaveData(const T* src) {
  const size_t z = header.size.z;
  if (writers.size() != z) throw InternalException(kSequenceNotSaved);
  for (ImageWriter* w : writers)
    if (w == nullptr) throw InternalException(kSequenceNotSaved);
  const size_t per_slice = header.size.x * header.size.y;
  for (size_t i = 0; i < z; ++i) writers[i]->SaveImageData(src + i * per_slice);
}

#define OZR_SEQUENCE_SAVE(T) \
  void SequenceWriter::SaveImageData(const T* src) { SaveData(src); }
OZR_FOR_EACH_VOXEL_TYPE(OZR_SEQUENCE_SAVE)
#undef OZR_SEQUENCE_SAVE

}  // namespace ozr
