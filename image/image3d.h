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
// members directly, hence the friend declarations in Image3d.
template <class F, class G>
void FloatToGray(const Image3d<F>& src, Image3d<G>& dst);
template <class F, class G>
void FloatToGrayNoWeight(const Image3d<F>& src, Image3d<G>& dst);
template <class V, class G>
bool CopyChannel(const Image3d<V>& src, Image3d<G>& dst, int channel);
template <class G, class V>
bool CopyChannelBack(const Image3d<G>& src, Image3d<V>& dst, int channel);
template <class V, class G>
void RGBtoGray(const Image3d<V>& src, Image3d<G>& red, Image3d<G>& green,
               Image3d<G>& blue);
template <class G, class V>
void GrayToRGB(const Image3d<G>& red, const Image3d<G>& green,
               const Image3d<G>& blue, Image3d<V>& dst);
template <class T>
void GenerateDummyVoxels(const Image3d<T>& src, Image3d<T>& dst, T value,
                         const Vector3d<size_t>& width);
template <class G, class F>
void GrayToFloat(const Image3d<G>& src, Image3d<F>& dst);
template <class G, class F>
void GrayToFloatNormalized(const Image3d<G>& src, Image3d<F>& dst);
template <class T>
void BinaryToScalar(const Image3d<bool>& src, Image3d<T>& dst);
template <class T>
void GrayToBinary(const Image3d<T>& src, Image3d<bool>& dst);

template <class T>
class Image3d {
 public:
  // Construction, assignment, destruction (image3d_core.cpp)
  explicit Image3d(const Vector3d<float>* offset = nullptr,
                   const Resolution* res = nullptr);
  virtual ~Image3d();
  Image3d& operator=(const Image3d& src);

  // Construction from a file (image3d_io.cpp)
  explicit Image3d(const char* fname,
                   const VOI<T_pair<int, unsigned long>>* voi = nullptr,
                   bool is_regex = false, int channel = -1,
                   const Vector3d<float>* offset = nullptr,
                   const Resolution* res = nullptr);

  // Construction from another volume; with a null box this is the copy
  // constructor (image3d_voi.cpp)
  Image3d(const Image3d& src,
          const VOI<T_pair<int, unsigned long>>* voi = nullptr);
  Image3d(const Image3d& src, const VOI<T_pair<float, float>>& voi);

  // Storage management (image3d_core.cpp)
  void MakeRoom(size_t x, size_t y, size_t z);
  void MakeRoom(const Vector3d<size_t>& s);
  void DisposeData();

  // Whole-image fills and iteration (image3d_core.cpp)
  void Clear();
  void SetAllVoxels(T value);
  T* begin();
  const T* begin() const;
  T* end();
  const T* end() const;
  std::valarray<T>& GetVoxelData();
  const std::valarray<T>& GetVoxelData() const;

  // Extents, geometry and description (image3d_core.cpp)
  bool IsEmpty() const;
  size_t GetImageSize() const;
  size_t GetSliceSize() const;
  size_t GetWidth() const;
  size_t GetSizeX() const;
  size_t GetHeight() const;
  size_t GetSizeY() const;
  size_t GetNumSlices() const;
  size_t GetSizeZ() const;
  const Vector3d<size_t>& GetSize() const;
  const Vector3d<float>& GetOffset() const;
  void SetOffset(const Vector3d<float>& o);
  const Resolution& GetResolution() const;
  void SetResolution(const Resolution& r);
  const DescriptionMap& GetDescription() const;

  // Index arithmetic (image3d_core.cpp)
  size_t GetX(size_t i) const;
  size_t GetY(size_t i) const;
  size_t GetZ(size_t i) const;
  Vector3d<size_t> GetPos(size_t i) const;
  size_t GetIndex(size_t x, size_t y, size_t z) const;
  size_t GetIndex(Vector3d<size_t> p) const;

  // Voxel access (image3d_core.cpp)
  T GetVoxel(size_t x, size_t y, size_t z) const;
  T GetVoxel(const Vector3d<size_t>& p) const;
  T GetVoxel(size_t i) const;
  T* GetVoxelAddr(size_t x, size_t y, size_t z);
  const T* GetVoxelAddr(size_t x, size_t y, size_t z) const;
  T* GetVoxelAddr(size_t i);
  const T* GetVoxelAddr(size_t i) const;
  T* GetFirstVoxelAddr();
  const T* GetFirstVoxelAddr() const;
  void SetVoxel(size_t i, T v);
  void SetVoxel(size_t x, size_t y, size_t z, T v);
  void SetVoxel(const Vector3d<size_t>& p, T v);

  // Reading and saving (image3d_io.cpp)
  void ReadImage(const char* fname,
                 const VOI<T_pair<int, unsigned long>>* voi = nullptr,
                 bool is_regex = false, int channel = -1,
                 const Vector3d<float>* offset = nullptr,
                 const Resolution* res = nullptr);
  void SaveImage(const char* fname, FileFormat ft = IMG_UNKNOWN,
                 bool compress = false,
                 const VOI<T_pair<int, unsigned long>>* voi = nullptr) const;
  void SetDescription(const DescriptionMap& d);
  bool TestConsistency(ImgVoxelType type) const;
  ImgVoxelType ConsistentVoxelType() const;

  // Slices (image3d_slices.cpp)
  void GetSliceX(Image3d& slice, size_t i) const;
  void GetSliceY(Image3d& slice, size_t i) const;
  void GetSliceZ(Image3d& slice, size_t i) const;
  void SetSliceX(const Image3d& slice, size_t i);
  void SetSliceY(const Image3d& slice, size_t i);
  void SetSliceZ(const Image3d& slice, size_t i);
  void ChangeNumberOfSlices(size_t n);

  // Volumes of interest (image3d_voi.cpp)
  void CopyFromVOI(const Image3d& src,
                   const VOI<T_pair<int, unsigned long>>& voi,
                   bool padding, T padding_value);
  VOI<T_pair<float, float>> GetVOI() const;

  // Padding, slice cycling and flips (image3d_geometry.cpp)
  void PadImage(Vector3d<size_t> padding, T value);
  void RemovePadding(Vector3d<size_t> padding);
  void CycleSlices(size_t first, size_t last, size_t middle);
  void Flip(bool x, bool y, bool z);

  // Borders (image3d_borders.cpp)
  void SetBorderVoxels(T value);
  bool OnBorder(size_t i) const;
  bool OnBorder(Vector3d<size_t> p) const;
  bool OnBorder(size_t x, size_t y, size_t z) const;
  bool OnWideBorder(size_t i, size_t width) const;
  bool OnWideBorder(size_t x, size_t y, size_t z, size_t width) const;
  bool Include(int x, int y, int z) const;
  bool Include(const Vector3d<int>& p) const;

  // Voxel statistics (image3d_stats.cpp)
  void GetRange(T& min, T& max) const;
  T GetMinValue(size_t& index) const;
  T GetMaxValue(size_t& index) const;
  T GetMinValue() const;
  T GetMaxValue() const;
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
// (image3d_core.cpp).
size_t GetIndex(size_t x, size_t y, size_t z, const Vector3d<size_t>& size);
size_t GetIndex(const Vector3d<size_t>& pos, const Vector3d<size_t>& size);

// A box as a strided index set over a flat voxel array (image3d_voi.cpp).
std::gslice VOItoGslice(const VOI<T_pair<unsigned long, unsigned long>>& voi,
                        const Vector3d<unsigned long>& size);

// Thrown by the statistics that complex volumes lack (image3d_stats.cpp).
[[noreturn]] void NOTIMPLFORCOMPLEX();

}  // namespace ozr

#endif
