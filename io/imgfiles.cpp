/*
 * Gives readers and writers their common base: overflow-proof region tests, a header record that
 * owns its resolution vector, and defaults for back-ends to override. Both base constructors start
 * from the same header, one voxel of UNKNOWN type, which a reader's LoadImageInfo or a writer's
 * setters then fill. The setters only record values in the header. Output files go through a set
 * that is either made on first use or handed in by a sequence, and that difference decides who
 * commits it.
 */
#include "io/imgfiles.h"

#include <cctype>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/toolbox.h"
#include "io/outputfile.h"

namespace ozr {

namespace {

// The standard string refuses null too, but only by a library convention;
// say so here on every build.
std::string NameFromPointer(const char* name) {
  if (name == nullptr) throw std::logic_error("ozr: a file name must not be null");
  return std::string(name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Vocabularies

std::string UpperCase(std::string text) {
  // Through unsigned char: toupper of a negative char is undefined.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// ---------------------------------------------------------------------------
// Regions

bool SpanInside(long offset, unsigned long size, size_t extent) {
  // The size test must come first, or extent - size would wrap. With extent 10, offset 8 and size
  // 3 the last line compares 8 <= 7 and refuses; size 2 gives 8 <= 8 and passes, as does offset 10
  // with size 0.
  if (offset < 0 || size > extent) return false;
  return static_cast<unsigned long>(offset) <= extent - size;
}

bool RegionInside(const VOI<T_pair<int, unsigned long> >& region, const Vector3d<size_t>& dim) {
  for (unsigned long a = 0; a < 3; ++a)
    if (!SpanInside(region.offset[a], region.size[a], dim[a])) return false;
  return true;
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
  // The pointer is null until this point and then gets a vector of its own, so two headers never
  // delete the same one.
  if (other.resolution) resolution = new Vector3d<float>(*other.resolution);
}

ImageFileHeader& ImageFileHeader::operator=(const ImageFileHeader& other) {
  if (this == &other) return *this;
  // If the copy throws, this header has not been touched yet.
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
  // The old vector moves into copy, whose destructor deletes it on return.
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

// Only the region's address is kept, so the region must outlive every use of voi.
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

// Just records the number; a back-end with channels reads it or overrides this, as SequenceReader
// does to pass it on.
void ImageReader::ChooseChannel(int channel_) { channel = channel_; }

// An overload that a back-end does not override leaves dst as it was and reports nothing, so
// callers choose T from GetVoxelType.
#define OZR_OPTIONAL_LOAD(T) \
  void ImageReader::LoadImageData(T*) {}
OZR_FOR_EACH_OTHER_VOXEL_TYPE(OZR_OPTIONAL_LOAD)
#undef OZR_OPTIONAL_LOAD

// ---------------------------------------------------------------------------
// Writer

ImageWriter::ImageWriter(const char* name, const VOI<T_pair<int, unsigned long> >* voi_)
    : header(name, Vector3d<size_t>(1, 1, 1), UNKNOWN, true, true, true), voi(voi_) {}

ImageWriter::~ImageWriter() = default;

void ImageWriter::SaveImageInfo() {}

// As with loading, an overload left to the base writes no file and raises no error.
#define OZR_OPTIONAL_SAVE(T) \
  void ImageWriter::SaveImageData(const T*) {}
OZR_FOR_EACH_OTHER_VOXEL_TYPE(OZR_OPTIONAL_SAVE)
#undef OZR_OPTIONAL_SAVE

void ImageWriter::SetDim(size_t x, size_t y, size_t z) { header.size = Vector3d<size_t>(x, y, z); }

void ImageWriter::SetDim(Vector3d<size_t> size) { header.size = size; }

void ImageWriter::SetVoxelType(ImgVoxelType type) { header.voxel_type = type; }

void ImageWriter::SetCompression(bool compression) { header.compression = compression; }

void ImageWriter::SetOffset(Vector3d<float> offset) { header.offset = offset; }

void ImageWriter::SetResolution(Vector3d<float> resolution) {
  // Later calls write through the existing vector, so a pointer taken from the header earlier
  // stays valid.
  if (header.resolution == nullptr) header.resolution = new Vector3d<float>(resolution);
  else *header.resolution = resolution;
}

void ImageWriter::SetDescription(const DescriptionMap& description) {
  if (&description != &header.description) header.description = description;
}

// Call this before the writer first asks for Outputs(): files already added stay with the set
// being replaced. A null set returns the writer to one of its own, made at the next Outputs().
void ImageWriter::ShareOutputs(std::shared_ptr<OutputFiles> set) {
  outputs_ = std::move(set);
  shared_outputs_ = outputs_ != nullptr;
}

OutputFiles& ImageWriter::Outputs() {
  if (!outputs_) {
    outputs_ = std::make_shared<OutputFiles>();
    shared_outputs_ = false;
  }
  return *outputs_;
}

// A back-end can call this at the end of every save without knowing whether it is part of a
// sequence. If ten slice writers share one set, their ten calls do nothing and the sequence
// commits once.
void ImageWriter::CommitOutputs() {
  if (outputs_ && !shared_outputs_) outputs_->Commit();
}

}  // namespace ozr
