// Image3d reading and saving: the binding of a volume to the file layer.
// Readers write straight into the volume's storage and writers read straight
// from it; the voxels are never copied in between.
#include <cstdint>
#include <string>
#include <typeinfo>

#include "core/voxeltypes.h"
#include "image/image3d.h"
#include "io/ozrio.h"

#ifndef VIZOZA_URL
#error "VIZOZA_URL (the \"URL\" description value) must be defined by the build"
#endif

namespace ozr {

namespace {

const char* const kSoftwareKey = "Software";
const char* const kSoftwareValue = "vizoza";
const char* const kURLKey = "URL";
const char* const kURLValue = VIZOZA_URL;
const char* const kUnknownVoxelType = "Image3d::ConsistentVoxelType: unknown voxel type.";

// The run-time type name of T as the messages show it ("h", "t", ...).
template <class T>
std::string TypeName() {
  const char* name = typeid(T).name();
  if (*name == '*') ++name;
  return name;
}

template <class T>
std::string ReadImagePrefix() {
  return "Image3d<" + TypeName<T>() + ">::ReadImage ";
}

// A region fits on an axis when it lies inside the file. A negative start
// or an empty axis would have the reader read outside the file or write
// outside the volume, so both are refused.
bool RegionFits(int offset, unsigned long size, size_t extent) {
  return size != 0 && SpanInside(offset, size, extent);
}

// Ends as unsigned 64-bit numbers: a negative end shows as 2^64 + end.
std::uint64_t RegionEnd(int offset, unsigned long size) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(offset)) + size;
}

template <class T>
void CheckRegion(const VOI<T_pair<int, unsigned long>>& voi, const Vector3d<size_t>& dim) {
  for (int axis = 0; axis < 3; ++axis) {
    if (RegionFits(voi.offset[axis], voi.size[axis], dim[axis])) continue;
    std::string text = ReadImagePrefix<T>() + "Bad VOI size; Offset: (";
    for (int i = 0; i < 3; ++i) {
      if (i) text += ",";
      text += std::to_string(RegionEnd(voi.offset[i], voi.size[i]));
    }
    text += ") GetDim: (";
    for (int i = 0; i < 3; ++i) {
      if (i) text += ",";
      text += std::to_string(static_cast<std::uint64_t>(dim[i]));
    }
    throw IOException(text + ")");
  }
}

}  // namespace

template <class T>
Image3d<T>::Image3d(const char* fname, const VOI<T_pair<int, unsigned long>>* voi,
                    bool is_regex, int channel, const Vector3d<float>* o,
                    const Resolution* res)
    : Image3d() {
  // Should this throw, the delegated-to constructor has finished, so the
  // destructor frees whatever storage and description were taken over.
  ReadImage(fname, voi, is_regex, channel, o, res);
}

template <class T>
void Image3d<T>::ReadImage(const char* fname, const VOI<T_pair<int, unsigned long>>* voi,
                           bool is_regex, int channel, const Vector3d<float>* o,
                           const Resolution* res) {
  ReaderHandle reader(CreateReader(fname, voi, is_regex));
  reader->ChooseChannel(channel);
  reader->LoadImageInfo();

  // The new size is kept aside until MakeRoom: the volume never describes
  // more voxels than its storage holds, even after a failure.
  const Vector3d<size_t> dim = reader->GetDim();
  Vector3d<size_t> new_size = dim;
  if (voi != nullptr) {
    CheckRegion<T>(*voi, dim);
    new_size = voi->size;
  }

  // A sequence passes the channel on to its per-file readers only now.
  reader->ChooseChannel(channel);

  if (!TestConsistency(reader->GetVoxelType()))
    throw IOException(ReadImagePrefix<T>() + "Incompatible input file type (Voxel type = " +
                      VoxelTypeLabel(reader->GetVoxelType()) + ")");

  if (res != nullptr)
    resolution = *res;
  else if (reader->GetResolution() != nullptr)
    resolution = Resolution(*reader->GetResolution());
  else
    resolution.Undefine();

  if (o != nullptr) {
    offset = *o;
  } else {
    offset = reader->GetOffset();
    if (voi != nullptr) offset += PixelsToMicrons(voi->offset, resolution);
  }

  description = reader->GetDescription();

  MakeRoom(new_size);
  if (GetImageSize() != 0) reader->LoadImageData(GetFirstVoxelAddr());
}

template <class T>
void Image3d<T>::SaveImage(const char* fname, FileFormat ft, bool compress,
                           const VOI<T_pair<int, unsigned long>>* voi) const {
  WriterHandle writer(CreateWriter(fname, ft, size, voi));
  writer->SetDim(size);
  writer->SetVoxelType(ConsistentVoxelType());
  if (resolution.IsDefined()) writer->SetResolution(resolution.GetRes());
  writer->SetCompression(compress);
  writer->SetOffset(offset);

  DescriptionMap saved(description);
  saved[kSoftwareKey] = kSoftwareValue;
  saved[kURLKey] = kURLValue;
  writer->SetDescription(saved);

  writer->SaveImageInfo();
  // The files reach their names here, complete, or not at all.
  writer->SaveImageData(GetFirstVoxelAddr());
}

template <class T>
void Image3d<T>::SetDescription(const DescriptionMap& d) {
  description = d;
}

template <class T>
bool Image3d<T>::TestConsistency(ImgVoxelType type) const {
  return VoxelCodeOf<T>::value != UNKNOWN && type == VoxelCodeOf<T>::value;
}

template <class T>
ImgVoxelType Image3d<T>::ConsistentVoxelType() const {
  if (VoxelCodeOf<T>::value == UNKNOWN) throw IOException(kUnknownVoxelType);
  return VoxelCodeOf<T>::value;
}

template <class T>
VectField3d<T>::VectField3d(const char* fname, const VOI<T_pair<int, unsigned long>>* voi,
                            bool is_regex, int channel, const Vector3d<float>* o,
                            const Resolution* res)
    : Image3d<Vector3d<T>>(fname, voi, is_regex, channel, o, res) {}

#define OZR_INSTANTIATE_IO(T)                                                           \
  template Image3d<T>::Image3d(const char*, const VOI<T_pair<int, unsigned long>>*, bool, \
                               int, const Vector3d<float>*, const Resolution*);          \
  template void Image3d<T>::ReadImage(const char*, const VOI<T_pair<int, unsigned long>>*, \
                                      bool, int, const Vector3d<float>*,                  \
                                      const Resolution*);                                 \
  template void Image3d<T>::SaveImage(const char*, FileFormat, bool,                      \
                                      const VOI<T_pair<int, unsigned long>>*) const;      \
  template void Image3d<T>::SetDescription(const DescriptionMap&);                         \
  template bool Image3d<T>::TestConsistency(ImgVoxelType) const;                           \
  template ImgVoxelType Image3d<T>::ConsistentVoxelType() const;
OZR_FOR_EACH_VOXEL_TYPE(OZR_INSTANTIATE_IO)
#undef OZR_INSTANTIATE_IO

template VectField3d<float>::VectField3d(const char*, const VOI<T_pair<int, unsigned long>>*,
                                         bool, int, const Vector3d<float>*, const Resolution*);
template VectField3d<double>::VectField3d(const char*, const VOI<T_pair<int, unsigned long>>*,
                                          bool, int, const Vector3d<float>*, const Resolution*);

}  // namespace ozr
