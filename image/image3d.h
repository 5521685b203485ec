// The typed image volume: a block of voxels of one type, stored flat with x
// fastest, then y, then z, together with its offset in microns, resolution in
// pixels per micron and a free-form description.
//
// The class exists for exactly the voxel types of OZR_FOR_EACH_VOXEL_TYPE
// (core/voxeltypes.h). Members are defined in image/image3d_*.cpp by topic and
// explicitly instantiated there; only image3d_core.cpp instantiates the class
// as a whole, the other units instantiate their own members one by one.
//
// Members that take coordinates or indices do not check them: staying inside
// the volume is the caller's part.
#ifndef OZR_IMAGE_IMAGE3D_H
#define OZR_IMAGE_IMAGE3D_H

#include <complex>
#include <cstddef>
#include <valarray>

#include "core/basic.h"
#include "core/resolution.h"
#include "core/vector3d.h"
#include "core/voxeltypes.h"
#include "io/imgfiles.h"

namespace ozr {

template <class T> class Image3d;

// Conversions between voxel types (image3d_convert.cpp). They work on the
// members directly, hence the friend declarations in Image3d. Unless said
// otherwise, each gives dst src's extent (storage as by MakeRoom), offset
// and resolution and writes every voxel; only those that say so copy the
// description.

// Maps src's range [min, max] linearly onto the grey levels 0 to 255 or
// 65535, rounding toward zero (a constant volume gives 0). Instances:
// float or double to unsigned char or unsigned short.
template <class F, class G>
void FloatToGray(const Image3d<F>& src, Image3d<G>& dst);
// Each value truncated to a grey level, below 0 (and NaN) as 0, above the
// top as the top (255 or 65535).
template <class F, class G>
void FloatToGrayNoWeight(const Image3d<F>& src, Image3d<G>& dst);
// One colour channel (0 red, 1 green, 2 blue) as a grey volume; false, with
// dst untouched, for any other channel.
template <class V, class G>
bool CopyChannel(const Image3d<V>& src, Image3d<G>& dst, int channel);
// Writes src into one channel of dst, leaving dst's extent, geometry and
// other channels; false for a bad channel or a different voxel count.
template <class G, class V>
bool CopyChannelBack(const Image3d<G>& src, Image3d<V>& dst, int channel);
// The three channels of a colour volume as three grey volumes.
template <class V, class G>
void RGBtoGray(const Image3d<V>& src, Image3d<G>& red, Image3d<G>& green,
               Image3d<G>& blue);
// Composes a colour volume from three grey ones with the same offset, extent
// and resolution values; otherwise throws InternalException.
template <class G, class V>
void GrayToRGB(const Image3d<G>& red, const Image3d<G>& green,
               const Image3d<G>& blue, Image3d<V>& dst);
// dst becomes src inside a margin of `width` voxels of `value` per side
// (none along z for a single slice), with src's resolution; dst's offset is
// left alone. Throws InternalException when the size does not fit in size_t.
template <class T>
void GenerateDummyVoxels(const Image3d<T>& src, Image3d<T>& dst, T value,
                         const Vector3d<size_t>& width);
// Grey levels as they stand; copies the description.
template <class G, class F>
void GrayToFloat(const Image3d<G>& src, Image3d<F>& dst);
// (v - min) / (max - min) over src's range, so 0 to 1; a constant volume
// gives 1 everywhere. Copies the description.
template <class G, class F>
void GrayToFloatNormalized(const Image3d<G>& src, Image3d<F>& dst);
// true as 1, false as 0; copies the description.
template <class T>
void BinaryToScalar(const Image3d<bool>& src, Image3d<T>& dst);
// Every non-zero grey level as true; copies the description.
template <class T>
void GrayToBinary(const Image3d<T>& src, Image3d<bool>& dst);

// Geometry is in microns: `offset` is the position of voxel (0, 0, 0), the
// resolution is in pixels per micron. An undefined resolution still holds
// (10, 10, 10), and the conversions between voxels and microns below use it.
// The description is not part of a volume's value: no copy carries it.
template <class T>
class Image3d {
 public:
  // Construction, assignment, destruction (image3d_core.cpp)
  // An empty volume (size (0, 0, 0), no storage, empty description) at
  // *offset (else (0, 0, 0)) with *res (else an undefined resolution).
  explicit Image3d(const Vector3d<float>* offset = nullptr,
                   const Resolution* res = nullptr);
  virtual ~Image3d();
  // Copies offset, size, resolution and the whole storage (spare elements
  // too), not the description. A failed allocation leaves this volume empty.
  Image3d& operator=(const Image3d& src);

  // Construction from a file (image3d_io.cpp)
  // An empty volume filled by ReadImage with the same arguments; throws what
  // ReadImage throws.
  explicit Image3d(const char* fname,
                   const VOI<T_pair<int, unsigned long>>* voi = nullptr,
                   bool is_regex = false, int channel = -1,
                   const Vector3d<float>* offset = nullptr,
                   const Resolution* res = nullptr);

  // Construction from another volume; with a null box this is the copy
  // constructor (image3d_voi.cpp)
  // A copy of src (without its description), or with a box the part of src
  // in it as by CopyFromVOI without padding. Throws InternalException when
  // src is this very object or the box does not end inside src.
  Image3d(const Image3d& src,
          const VOI<T_pair<int, unsigned long>>* voi = nullptr);
  // The part of src inside a box in microns: the box is clipped to src's
  // extent and turned into whole voxels at src's resolution, rounding
  // toward zero; a box that misses src gives an empty volume.
  Image3d(const Image3d& src, const VOI<T_pair<float, float>>& voi);

  // Storage management (image3d_core.cpp)
  // Sets the size to (x, y, z). The storage grows, reallocated with every
  // element T(), only when it holds fewer voxels; it never shrinks, so the
  // voxels are otherwise the storage's old contents. Throws
  // InternalException "Image3d::MakeRoom: Size overflow." when the voxel or
  // byte count does not fit in size_t; a failed allocation leaves it empty.
  void MakeRoom(size_t x, size_t y, size_t z);
  void MakeRoom(const Vector3d<size_t>& s);
  // Size (0, 0, 0) and no storage; geometry and description stay.
  void DisposeData();

  // Whole-image fills and iteration (image3d_core.cpp)
  // Every voxel of the image to T(); spare storage is left alone.
  void Clear();
  // Every storage element, spare ones included, to value.
  void SetAllVoxels(T value);
  // The first voxel (null for empty storage) and one past the image's last
  // voxel: begin() + GetImageSize().
  T* begin();
  const T* begin() const;
  T* end();
  const T* end() const;
  // The storage itself; it may be longer than the image (see MakeRoom).
  std::valarray<T>& GetVoxelData();
  const std::valarray<T>& GetVoxelData() const;

  // Extents, geometry and description (image3d_core.cpp)
  // True when the image has no voxel (any extent 0).
  bool IsEmpty() const;
  // Voxels in the image, sx * sy * sz, and in one slice, sx * sy.
  size_t GetImageSize() const;
  size_t GetSliceSize() const;
  // The extents in voxels: width (x), height (y), number of slices (z).
  size_t GetWidth() const;
  size_t GetSizeX() const;
  size_t GetHeight() const;
  size_t GetSizeY() const;
  size_t GetNumSlices() const;
  size_t GetSizeZ() const;
  const Vector3d<size_t>& GetSize() const;
  // Position of voxel (0, 0, 0), in microns.
  const Vector3d<float>& GetOffset() const;
  void SetOffset(const Vector3d<float>& o);
  // Pixels per micron on each axis; possibly undefined.
  const Resolution& GetResolution() const;
  void SetResolution(const Resolution& r);
  // The entries read from the file and handed to writers (keys to values).
  const DescriptionMap& GetDescription() const;

  // Index arithmetic (image3d_core.cpp)
  // Coordinates of storage index i (width and height must not be 0).
  size_t GetX(size_t i) const;
  size_t GetY(size_t i) const;
  size_t GetZ(size_t i) const;
  Vector3d<size_t> GetPos(size_t i) const;
  // Storage index of voxel (x, y, z): x + (y + z * sy) * sx.
  size_t GetIndex(size_t x, size_t y, size_t z) const;
  size_t GetIndex(Vector3d<size_t> p) const;

  // Voxel access (image3d_core.cpp)
  // By coordinates or by storage index; nothing is checked.
  T GetVoxel(size_t x, size_t y, size_t z) const;
  T GetVoxel(const Vector3d<size_t>& p) const;
  T GetVoxel(size_t i) const;
  T* GetVoxelAddr(size_t x, size_t y, size_t z);
  const T* GetVoxelAddr(size_t x, size_t y, size_t z) const;
  T* GetVoxelAddr(size_t i);
  const T* GetVoxelAddr(size_t i) const;
  // The same as begin().
  T* GetFirstVoxelAddr();
  const T* GetFirstVoxelAddr() const;
  void SetVoxel(size_t i, T v);
  void SetVoxel(size_t x, size_t y, size_t z, T v);
  void SetVoxel(const Vector3d<size_t>& p, T v);

  // Reading and saving (image3d_io.cpp)
  // Replaces the volume with the file's voxels, offset, resolution and
  // description. The format comes from the name's extension, and the file's
  // voxel type must be T's (see TestConsistency). `voi` (in voxels) reads
  // only that box, which must lie inside the file; the offset then moves by
  // the box's offset in microns. `is_regex` asks for a mask, which this
  // build refuses. `channel` -1 is the file's default. `offset` and `res`
  // replace what the file says. Throws IOException. A failed check (file,
  // format, box, voxel type) leaves the volume as it was; a failure while
  // reading the voxels leaves it with the file's geometry.
  void ReadImage(const char* fname,
                 const VOI<T_pair<int, unsigned long>>* voi = nullptr,
                 bool is_regex = false, int channel = -1,
                 const Vector3d<float>* offset = nullptr,
                 const Resolution* res = nullptr);
  // Writes the whole volume in format `ft` (IMG_UNKNOWN: from the name's
  // extension), compressed where the format allows it if `compress` (off by
  // default), with its description plus "Software" and "URL" entries; the
  // resolution only when defined. `voi` is not used. Throws IOException,
  // also for T without a file type (int, unsigned long).
  void SaveImage(const char* fname, FileFormat ft = IMG_UNKNOWN,
                 bool compress = false,
                 const VOI<T_pair<int, unsigned long>>* voi = nullptr) const;
  // Replaces the description.
  void SetDescription(const DescriptionMap& d);
  // True when `type` is the file layer's code for T.
  bool TestConsistency(ImgVoxelType type) const;
  // The file layer's code for T; throws IOException for T without one.
  ImgVoxelType ConsistentVoxelType() const;

  // Slices (image3d_slices.cpp)
  // Copies plane x = i (y = i, z = i) into `slice`, a one-slice volume of
  // extent (sy, sz, 1) ((sx, sz, 1), (sx, sy, 1)) whose resolution and
  // offset take the same axis order; the index i is added to the offset's
  // third component as it stands, not in microns. `slice` may be this
  // volume. Throws InternalException when i is outside the extent.
  void GetSliceX(Image3d& slice, size_t i) const;
  void GetSliceY(Image3d& slice, size_t i) const;
  void GetSliceZ(Image3d& slice, size_t i) const;
  // Writes a one-slice volume of the matching extent (as Get made it) into
  // plane i; voxels only. Throws InternalException for another extent or an
  // i outside the volume.
  void SetSliceX(const Image3d& slice, size_t i);
  void SetSliceY(const Image3d& slice, size_t i);
  void SetSliceZ(const Image3d& slice, size_t i);
  // n slices of the same width and height: the first slices keep their
  // voxels; added ones are T() when the storage had to grow, else the spare
  // storage's contents. 0 empties the volume. Throws InternalException when
  // width or height is 0, and what MakeRoom throws.
  void ChangeNumberOfSlices(size_t n);

  // Volumes of interest (image3d_voi.cpp)
  // Makes this volume the box `voi` (in voxels) of src, with src's
  // resolution and src's offset moved by the box's offset in microns; the
  // description stays. Without padding the box must end inside src
  // (InternalException "CopyFromVOI: VOI is not inside source image.");
  // with padding, voxels outside src are padding_value. src may be this.
  void CopyFromVOI(const Image3d& src,
                   const VOI<T_pair<int, unsigned long>>& voi,
                   bool padding, T padding_value);
  // The volume's extent as a box in microns: the offset, and the size
  // divided by the resolution.
  VOI<T_pair<float, float>> GetVOI() const;

  // Padding, slice cycling and flips (image3d_geometry.cpp)
  // Surrounds the volume with `padding` voxels of `value` on both sides of
  // each axis; the offset moves out by the margin in microns and the
  // storage is exactly the new size. InternalException on size overflow.
  void PadImage(Vector3d<size_t> padding, T value);
  // Cuts `padding` voxels off both sides of each axis, the inverse of
  // PadImage; 2 * padding must be below the extent on every axis, else
  // InternalException.
  void RemovePadding(Vector3d<size_t> padding);
  // Rotates the slices [first, last) so that slice `middle` becomes slice
  // `first` (as std::rotate). Needs first <= middle < last <= number of
  // slices, else InternalException.
  void CycleSlices(size_t first, size_t last, size_t middle);
  // Mirrors the voxels along each axis asked for; geometry stays.
  void Flip(bool x, bool y, bool z);

  // Borders (image3d_borders.cpp)
  // Sets the outermost voxels of every axis to value; a single slice gets
  // only its outline.
  void SetBorderVoxels(T value);
  // True when the voxel is first or last along an axis longer than 1. The
  // index form is false for a volume of width or height 0.
  bool OnBorder(size_t i) const;
  bool OnBorder(Vector3d<size_t> p) const;
  bool OnBorder(size_t x, size_t y, size_t z) const;
  // True when the voxel is within `width` voxels of either end of an axis
  // longer than `width`; the index form as OnBorder's.
  bool OnWideBorder(size_t i, size_t width) const;
  bool OnWideBorder(size_t x, size_t y, size_t z, size_t width) const;
  // True when 0 <= x < sx, 0 <= y < sy and 0 <= z < sz, the extents taken
  // as 32-bit ints.
  bool Include(int x, int y, int z) const;
  bool Include(const Vector3d<int>& p) const;

  // Voxel statistics (image3d_stats.cpp)
  // Smallest and largest of the image's voxels in one pass. Colours: per
  // channel, so the pair need not occur; complex: by magnitude. An empty
  // image leaves min and max as they were (colours and complex: start values).
  void GetRange(T& min, T& max) const;
  // The first smallest (largest) of the image's voxels and its index; the
  // search starts from the type's largest (lowest) value, zero for colours
  // and vectors. Complex: InternalException.
  T GetMinValue(size_t& index) const;
  T GetMaxValue(size_t& index) const;
  // The smallest (largest) element of the whole storage, spare ones
  // included; for empty storage std::numeric_limits<T>::min() (max()), zero
  // for colours and vectors. Complex: InternalException.
  T GetMinValue() const;
  T GetMaxValue() const;
  // The element at floor(k / 100 * n) of the whole storage sorted (n
  // elements; NaN last, colours by red, green, blue). Throws
  // InternalException unless 0 <= k < 100, for empty storage, and for complex.
  T GetKPercentileValue(float k) const;

 protected:
  Vector3d<float> offset;
  Vector3d<size_t> size;
  Resolution resolution;
  std::valarray<T> data;
  DescriptionMap description;

 private:
  template <class F, class G>
  friend void FloatToGray(const Image3d<F>&, Image3d<G>&);
  template <class F, class G>
  friend void FloatToGrayNoWeight(const Image3d<F>&, Image3d<G>&);
  template <class V, class G>
  friend bool CopyChannel(const Image3d<V>&, Image3d<G>&, int);
  template <class G, class V>
  friend bool CopyChannelBack(const Image3d<G>&, Image3d<V>&, int);
  template <class V, class G>
  friend void RGBtoGray(const Image3d<V>&, Image3d<G>&, Image3d<G>&,
                        Image3d<G>&);
  template <class G, class V>
  friend void GrayToRGB(const Image3d<G>&, const Image3d<G>&,
                        const Image3d<G>&, Image3d<V>&);
  template <class U>
  friend void GenerateDummyVoxels(const Image3d<U>&, Image3d<U>&, U,
                                  const Vector3d<size_t>&);
  template <class G, class F>
  friend void GrayToFloat(const Image3d<G>&, Image3d<F>&);
  template <class G, class F>
  friend void GrayToFloatNormalized(const Image3d<G>&, Image3d<F>&);
  template <class U>
  friend void BinaryToScalar(const Image3d<bool>&, Image3d<U>&);
  template <class U>
  friend void GrayToBinary(const Image3d<U>&, Image3d<bool>&);
};

// A vector-field volume; everything but the constructors is inherited.
template <class T>
class VectField3d : public Image3d<Vector3d<T>> {
 public:
  // (image3d_core.cpp)
  // As the Image3d constructors of the same arguments.
  explicit VectField3d(const Vector3d<float>* offset = nullptr,
                       const Resolution* res = nullptr);
  ~VectField3d() override;

  // From a file (image3d_io.cpp)
  explicit VectField3d(const char* fname,
                       const VOI<T_pair<int, unsigned long>>* voi = nullptr,
                       bool is_regex = false, int channel = -1,
                       const Vector3d<float>* offset = nullptr,
                       const Resolution* res = nullptr);

  // From another vector field; with a null box the copy constructor
  // (image3d_voi.cpp)
  VectField3d(const VectField3d& src,
              const VOI<T_pair<int, unsigned long>>* voi = nullptr);
  VectField3d(const VectField3d& src, const VOI<T_pair<float, float>>& voi);

  VectField3d& operator=(const VectField3d&) = default;
};

// Free index functions: the storage order for an image of the given size
// (image3d_core.cpp): x + (y + z * size.y) * size.x.
size_t GetIndex(size_t x, size_t y, size_t z, const Vector3d<size_t>& size);
size_t GetIndex(const Vector3d<size_t>& pos, const Vector3d<size_t>& size);

// A box as a strided index set over a flat voxel array (image3d_voi.cpp).
// The box must lie inside `size`; nothing is checked.
std::gslice VOItoGslice(const VOI<T_pair<unsigned long, unsigned long>>& voi,
                        const Vector3d<unsigned long>& size);

// Thrown by the statistics that complex volumes lack (image3d_stats.cpp):
// InternalException "Function not implemented for complex voxels.".
[[noreturn]] void NOTIMPLFORCOMPLEX();

}  // namespace ozr

#endif
