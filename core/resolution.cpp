/*
 * Keeps a resolution either fully defined or at the default, and converts between microns and
 * pixels with it. Constructors and assignment go through Set, the single-axis setters through
 * SetAxis, and both fall back to Undefine on a zero. The conversions therefore need no check of
 * the flag.
 */
#include "core/resolution.h"

namespace ozr {

namespace {

// -0 compares equal to 0 and counts as zero; NaN does not.
bool IsZero(float v) { return v == 0.0f; }

}  // namespace

Resolution::Resolution(float x, float y, float z) : defined(false), res(DefaultResolution) { Set(x, y, z); }

Resolution::Resolution(const Vector3d<float>& v) : defined(false), res(DefaultResolution) { Set(v.x, v.y, v.z); }

Resolution& Resolution::operator=(const Vector3d<float>& v) {
  Set(v.x, v.y, v.z);
  return *this;
}

void Resolution::Set(float x, float y, float z) {
  if (IsZero(x) || IsZero(y) || IsZero(z)) {
    Undefine();
    return;
  }
  defined = true;
  res = Vector3d<float>(x, y, z);
}

void Resolution::Undefine() {
  defined = false;
  res = DefaultResolution;
}

// axis refers into res, so it is written only after Undefine, which resets all three axes, has
// been ruled out.
void Resolution::SetAxis(float& axis, float v) {
  if (!defined || IsZero(v)) {
    Undefine();
    return;
  }
  axis = v;
}

void Resolution::SetX(float v) { SetAxis(res.x, v); }
void Resolution::SetY(float v) { SetAxis(res.y, v); }
void Resolution::SetZ(float v) { SetAxis(res.z, v); }

Vector3d<int> MicronsToPixels(const Vector3d<float>& microns, const Resolution& r) {
  // At 10 pixels per micron, 2.57 microns give 25 pixels and -0.26 give -2.
  return Vector3d<int>(static_cast<int>(microns.x * r.GetX()), static_cast<int>(microns.y * r.GetY()),
                       static_cast<int>(microns.z * r.GetZ()));
}

template <typename T>
Vector3d<float> PixelsToMicrons(const Vector3d<T>& pixels, const Resolution& r) {
  return Vector3d<float>(static_cast<float>(pixels.x) / r.GetX(), static_cast<float>(pixels.y) / r.GetY(),
                         static_cast<float>(pixels.z) / r.GetZ());
}

// The template body is visible only here, so other pixel types need their own line.
template Vector3d<float> PixelsToMicrons<int>(const Vector3d<int>&, const Resolution&);
template Vector3d<float> PixelsToMicrons<unsigned long>(const Vector3d<unsigned long>&, const Resolution&);

}  // namespace ozr
