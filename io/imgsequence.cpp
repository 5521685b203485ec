/*
 * Presents a stack of single-slice files as one volume, with a reader or writer from the factory
 * doing the work for each file. On loading, LoadImageInfo opens every file and checks that they
 * agree, and LoadData then places each slice in the flat array or cuts a region out of it. On
 * saving, SaveImageInfo vets the names and the format and starts a shared output set, and SaveData
 * fills that set slice by slice and commits it once. In both directions the info call must succeed
 * before the data call, which otherwise throws InternalException.
 */
#include "io/imgsequence.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "core/basic.h"
#include "core/toolbox.h"
#include "io/output/protected_inputs.h"
#include "io/outputfile.h"
#include "io/ozrio.h"

namespace ozr {

// ---------------------------------------------------------------------------
// Sequences of slice files

namespace {

const char* const kSequenceSize = "SequenceReader: the images do not have the same size";
const char* const kSequenceScheme = "SequenceReader: the images are of different color schemes";
const char* const kSequenceRegion = "SequenceReader: the region lies outside the images";
const char* const kSequenceNotLoaded = "SequenceReader: LoadImageInfo has not read the images.";
const char* const kSequenceNotSaved = "SequenceWriter: SaveImageInfo has not created the slice files.";
const char* const kSequenceSliceIsInput = "SequenceWriter: the slice file ";
const char* const kIsTheInput = " is the input being converted.";
const char* const kCannotBeWritten = " cannot be written (";

}  // namespace

// There is no mask here, so the header's name stays empty and the files are known through names
// alone.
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

// Reaches only readers that exist now. LoadImageInfo replaces them all, so a channel chosen before
// it has to be chosen again afterwards. Slots are null where an earlier LoadImageInfo threw
// partway.
void SequenceReader::ChooseChannel(int channel_) {
  for (ImageReader* r : readers)
    if (r != nullptr) r->ChooseChannel(channel_);
}

void SequenceReader::LoadImageInfo() {
  // Cleared first and set again only at the very end, so a failure in between leaves LoadData
  // refusing to run.
  info_loaded_ = false;
  const size_t n = names.size();
  // Readers of an earlier call go first, so that none is lost.
  for (ImageReader*& r : readers) {
    DestroyReader(r);
    // Nulled at once, so that a later throw cannot lead the destructor to release the same reader
    // twice.
    r = nullptr;
  }
  readers.resize(n, nullptr);
  Vector3d<size_t> previous(0, 0, 0);
  for (size_t i = 0; i < n; ++i) {
    // The slice reader gets no region: it reads its whole file, and LoadData cuts the region out.
    readers[i] = CreateReader(names[i].c_str(), nullptr, false);
    readers[i]->LoadImageInfo();
    const Vector3d<size_t> size = readers[i]->GetDim();
    // Comparing each size with the one before is enough, since equality carries along the chain.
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
  // An empty list is a volume of no slices, not an error.
  if (n == 0) {
    header.size = Vector3d<size_t>(0, 0, 0);
    header.voxel_type = UNKNOWN;
  } else {
    // The number of files becomes the depth: three files of 512 x 256 x 1 give 512 x 256 x 3.
    header.size = Vector3d<size_t>(previous.x, previous.y, n);
    header.voxel_type = readers[0]->GetVoxelType();
  }
  info_loaded_ = true;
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
  // A negative offset would index before the first file and row.
  if (!RegionInside(*voi, header.size)) throw IOException(kSequenceRegion);
  // These casts rely on the region check above, which has ruled out negative offsets.
  const size_t ox = size_t(voi->offset.x), oy = size_t(voi->offset.y), oz = size_t(voi->offset.z);
  const size_t vx = voi->size.x, vy = voi->size.y, vz = voi->size.z;
  if (vx == 0 || vy == 0 || vz == 0) return;
  // One file's worth, reused for every slice of the region.
  std::unique_ptr<T[]> buffer(new T[per_file]);
  for (size_t k = 0; k < vz; ++k) {
    // Only files oz to oz + vz - 1 are read, each of them whole.
    readers[oz + k]->LoadImageData(buffer.get());
    T* out = dst + k * vx * vy;
    for (size_t j = 0; j < vy; ++j) {
      // With sx = 10, a region at ox = 2, oy = 3 and vx = 4, row j = 1 starts at (3 + 1) * 10 + 2
      // = 42 in the buffer and lands at out + 4.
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
  // An explicit slice format overrides the extension in the name: with IMG_TIFF the slices end in
  // ".tif" whatever the caller wrote.
  extension = "." + (slice_format == IMG_UNKNOWN ? own_extension : FileFormatToExtension(slice_format));
}

SequenceWriter::~SequenceWriter() { ReleaseWriters(); }

// Runs from the destructor and from a catch block, hence noexcept. Nulling each slot makes
// repeated calls harmless.
void SequenceWriter::ReleaseWriters() noexcept {
  for (ImageWriter*& w : writers) {
    DestroyWriter(w);
    w = nullptr;
  }
}

std::string SequenceWriter::SliceName(size_t i) const {
  const size_t z = header.size.z;
  std::string name = dir + base_name;
  // Numbers are padded to the digits of the slice count, so sorting by name keeps slice order:
  // with z = 10, slice 3 is "_03"; with z = 100, slice 7 is "_007". A single slice gets no number.
  if (z > 1) {
    const std::string number = std::to_string(i);
    const size_t width = num_digits<unsigned long>(z, 10);
    name += "_";
    // The test also keeps the unsigned subtraction from wrapping.
    if (number.size() < width) name.append(width - number.size(), '0');
    name += number;
  }
  return name + extension;
}

ImageWriter* SequenceWriter::MakeSliceWriter(size_t i) const {
  const Vector3d<size_t> size = header.size;
  const std::string name = SliceName(i);
  // The handle owns the writer until release(), so a setter that throws does not leak it.
  WriterHandle w(CreateWriter(name.c_str(), slice_format, Vector3d<size_t>(size.x, size.y, 1), nullptr));
  w->SetDim(size.x, size.y, 1);
  w->SetVoxelType(header.voxel_type);
  w->SetCompression(header.compression);
  w->SetDescription(header.description);
  return w.release();
}

void SequenceWriter::StartSet() {
  // What an earlier call left unfinished goes first.
  ReleaseWriters();
  writers.clear();
  // Dropped before the checks below, so after a refusal SaveData finds no set and will not write.
  set_.reset();
  // Refused as a plain write would refuse them, before any slice is written.
  for (size_t i = 0; i < header.size.z; ++i) {
    const std::string name = SliceName(i);
    if (IsProtectedInputFile(name)) throw IOException(kSequenceSliceIsInput + name + kIsTheInput);
    // Zero means the name can be written; any other value is an errno-style code, turned into text
    // for the message.
    if (const int error = ReplaceError(name))
      throw IOException(kSequenceSliceIsInput + name + kCannotBeWritten +
                        std::error_code(error, std::generic_category()).message() + ").");
  }
  set_ = std::make_shared<OutputFiles>();
}

void SequenceWriter::CheckSliceFormat() {
  // One null slot per slice, even when there are none: SaveData compares this length with the
  // depth.
  writers.assign(header.size.z, nullptr);
  if (header.size.z == 0) return;
  // Its own set: whatever it may have begun is removed with it.
  WriterHandle first(MakeSliceWriter(0));
  // All slices share one size, type and compression, so a trial on slice 0 reveals a volume the
  // format refuses before any slice is written.
  first->SaveImageInfo();
}

// Files added here are committed together with the slices. The set exists only from SaveImageInfo
// until SaveData ends.
OutputFiles& SequenceWriter::SliceOutputs() {
  if (!set_) throw InternalException(kSequenceNotSaved);
  return *set_;
}

void SequenceWriter::SaveImageInfo() {
  StartSet();
  CheckSliceFormat();
}

// Slice after slice, each writer released before the next is made; the set
// is committed only once every slice is complete, and dropped (removing
// every file of the save) on any failure.
template <typename T>
void SequenceWriter::SaveData(const T* src) {
  const size_t z = header.size.z;
  // The length test catches a depth changed by SetDim after SaveImageInfo.
  if (!set_ || writers.size() != z) throw InternalException(kSequenceNotSaved);
  const size_t per_slice = header.size.x * header.size.y;
  try {
    for (size_t i = 0; i < z; ++i) {
      // Kept in the slot rather than a local, so ReleaseWriters can find it if a step below
      // throws.
      writers[i] = MakeSliceWriter(i);
      // Must precede the save calls, or the slice would go to a set of its own and be committed
      // early.
      writers[i]->ShareOutputs(set_);
      writers[i]->SaveImageInfo();
      writers[i]->SaveImageData(src + i * per_slice);
      DestroyWriter(writers[i]);
      writers[i] = nullptr;
    }
    set_->Commit();
  } catch (...) {
    // Writers go first because each may hold a share of the set, which is destroyed only with its
    // last owner.
    ReleaseWriters();
    set_.reset();
    throw;
  }
  // Each save uses up its set, so another one needs SaveImageInfo again.
  set_.reset();
}

#define OZR_SEQUENCE_SAVE(T) \
  void SequenceWriter::SaveImageData(const T* src) { SaveData(src); }
OZR_FOR_EACH_VOXEL_TYPE(OZR_SEQUENCE_SAVE)
#undef OZR_SEQUENCE_SAVE

}  // namespace ozr
