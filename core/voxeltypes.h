// The thirteen voxel types of an image volume, listed once.
//
// OZR_FOR_EACH_VOXEL_TYPE(X) expands X(T) for every voxel type, in a fixed
// order. Every explicit instantiation over the voxel types uses it, e.g.
//
//   #define OZR_INSTANTIATE(T) template class Image3d<T>;
//   OZR_FOR_EACH_VOXEL_TYPE(OZR_INSTANTIATE)
//   #undef OZR_INSTANTIATE
#ifndef OZR_CORE_VOXELTYPES_H
#define OZR_CORE_VOXELTYPES_H

#include <complex>

#include "core/basic.h"
#include "core/vector3d.h"

#define OZR_FOR_EACH_VOXEL_TYPE(X)     \
  X(int)                               \
  X(unsigned long)                     \
  X(float)                             \
  X(double)                            \
  X(::ozr::RGB_generic<unsigned char>) \
  X(::ozr::RGB_generic<unsigned short>)\
  X(unsigned char)                     \
  X(bool)                              \
  X(unsigned short)                    \
  X(std::complex<float>)               \
  X(std::complex<double>)              \
  X(::ozr::Vector3d<float>)            \
  X(::ozr::Vector3d<double>)

#endif
