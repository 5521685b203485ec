// Pixels per micron on three axes, with a flag for "not known".
#ifndef OZR_CORE_RESOLUTION_H
#define OZR_CORE_RESOLUTION_H

#include "core/vector3d.h"

namespace ozr {

// The value every undefined resolution holds. Internal linkage: each unit
// that includes this header has its own copy.
static const Vector3d<float> DefaultResolution(10.0f, 10.0f, 10.0f);

// Pixels per micron. A zero on any axis makes the whole resolution undefined,
// and an undefined one still converts, at DefaultResolution. Signs and NaN
// are not checked.
class Resolution {
 public:
  Resolution(float x, float y, float z);
  Resolution(const Vector3d<float>& v);
  Resolution& operator=(const Vector3d<float>& v);

  void Undefine();
  // Changes one axis of a defined resolution; a zero, or any call on an
  // undefined resolution, leaves it undefined.
  void SetX(float v);
  void SetY(float v);
  void SetZ(float v);

  float GetX() const { return res.x; }
  float GetY() const { return res.y; }
  float GetZ() const { return res.z; }
  Vector3d<float> GetRes() const { return res; }
  bool IsDefined() const { return defined; }

 private:
  void Set(float x, float y, float z);
  void SetAxis(float& axis, float v);

  bool defined;
  Vector3d<float> res;
};

// microns * resolution per axis in float, truncated toward zero.
Vector3d<int> MicronsToPixels(const Vector3d<float>& microns, const Resolution& r);

// pixels / resolution per axis in float. Instances: int, unsigned long.
template <typename T>
Vector3d<float> PixelsToMicrons(const Vector3d<T>& pixels, const Resolution& r);

extern template Vector3d<float> PixelsToMicrons<int>(const Vector3d<int>&, const Resolution&);
extern template Vector3d<float> PixelsToMicrons<unsigned long>(const Vector3d<unsigned long>&, const Resolution&);

}  // namespace ozr

#endif
