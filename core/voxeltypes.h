// The thirteen voxel types of an image volume, listed once, with their codes
// and names.
//
// Each row of the list is R(X, T, code, name, label, parsed):
//   T       the C++ voxel type
//   code    its ImgVoxelType code; UNKNOWN for int and unsigned long, which
//           have none
//   name    the name VoxelTypeToString gives the code (null without a code)
//   label   the name the volume's type-check failure gives a file's type;
//           null where that message shows the code's number instead
//   parsed  whether StringToVoxelType reads the name back
//   X       passed through untouched, for the type-only lists below
//
// The five types every file back-end stores come first, the others after.
// The type-only lists expand X(T):
//   OZR_FOR_EACH_VOXEL_TYPE(X)         all thirteen
//   OZR_FOR_EACH_COMMON_VOXEL_TYPE(X)  the five every back-end stores
//   OZR_FOR_EACH_OTHER_VOXEL_TYPE(X)   the remaining eight
// Every explicit instantiation over the voxel types uses them, e.g.
//
//   #define OZR_INSTANTIATE(T) template class Image3d<T>;
//   OZR_FOR_EACH_VOXEL_TYPE(OZR_INSTANTIATE)
//   #undef OZR_INSTANTIATE
//
// From a C++ type to its code: VoxelCodeOf<T>::value. From a code to the
// C++ type: VisitVoxelType, the one place that branches on the code.
#ifndef OZR_CORE_VOXELTYPES_H
#define OZR_CORE_VOXELTYPES_H

#include <complex>
#include <cstdint>
#include <string>
#include <type_traits>

#include "core/basic.h"
#include "core/vector3d.h"

namespace ozr {

// Code 4 is deliberately left without an enumerator: it names no type.
// Volumes of int and unsigned long voxels have no code at all.
enum ImgVoxelType : std::int32_t {
  UNKNOWN = 0,
  BINARY = 1,
  GRAY8 = 2,
  GRAY16 = 3,
  RGB = 5,
  RGB16 = 6,
  FLOAT = 7,
  DOUBLE = 8,
  COMPLEX_FLOAT = 9,
  COMPLEX_DOUBLE = 10,
  VECTOR3D_FLOAT = 11,
  VECTOR3D_DOUBLE = 12
};

}  // namespace ozr

#define OZR_COMMON_VOXEL_TYPE_ROWS(R, X)                                                  \
  R(X, unsigned char, ::ozr::GRAY8, "GRAY8", "GRAY8", true)                               \
  R(X, bool, ::ozr::BINARY, "BINARY", "Binary", true)                                     \
  R(X, ::ozr::RGB_generic<unsigned char>, ::ozr::RGB, "RGB", "RGB8", true)                \
  R(X, unsigned short, ::ozr::GRAY16, "GRAY16", "GRAY16", true)                           \
  R(X, ::ozr::RGB_generic<unsigned short>, ::ozr::RGB16, "RGB16", "RGB16", true)

#define OZR_OTHER_VOXEL_TYPE_ROWS(R, X)                                                   \
  R(X, float, ::ozr::FLOAT, "float", "Float", true)                                       \
  R(X, double, ::ozr::DOUBLE, "double", "Double", true)                                   \
  R(X, int, ::ozr::UNKNOWN, nullptr, nullptr, false)                                      \
  R(X, unsigned long, ::ozr::UNKNOWN, nullptr, nullptr, false)                            \
  R(X, ::ozr::Vector3d<float>, ::ozr::VECTOR3D_FLOAT, "vector3d<float>", nullptr, false)  \
  R(X, ::ozr::Vector3d<double>, ::ozr::VECTOR3D_DOUBLE, "vector3d<double>", nullptr, false) \
  R(X, std::complex<float>, ::ozr::COMPLEX_FLOAT, "complex<float>", "Complex<float>", true) \
  R(X, std::complex<double>, ::ozr::COMPLEX_DOUBLE, "complex<double>", "Complex<double>", true)

#define OZR_VOXEL_TYPE_ROWS(R, X) OZR_COMMON_VOXEL_TYPE_ROWS(R, X) OZR_OTHER_VOXEL_TYPE_ROWS(R, X)

#define OZR_VOXEL_TYPE_ONLY_(X, T, code, name, label, parsed) X(T)
#define OZR_FOR_EACH_VOXEL_TYPE(X) OZR_VOXEL_TYPE_ROWS(OZR_VOXEL_TYPE_ONLY_, X)
#define OZR_FOR_EACH_COMMON_VOXEL_TYPE(X) OZR_COMMON_VOXEL_TYPE_ROWS(OZR_VOXEL_TYPE_ONLY_, X)
#define OZR_FOR_EACH_OTHER_VOXEL_TYPE(X) OZR_OTHER_VOXEL_TYPE_ROWS(OZR_VOXEL_TYPE_ONLY_, X)

namespace ozr {

// "Unknown" for codes without a name (0, 4 and anything outside 0..12).
std::string VoxelTypeToString(ImgVoxelType type);
// Exact, case-sensitive match on the names that read back; else UNKNOWN.
ImgVoxelType StringToVoxelType(const std::string& name);
// The file's type as a volume's type-check failure names it; the code's
// number for codes without such a label.
std::string VoxelTypeLabel(ImgVoxelType type);

// The code of voxel type T (UNKNOWN for int and unsigned long). Defined for
// the thirteen voxel types only, so any other T does not compile.
template <class T>
struct VoxelCodeOf;

#define OZR_VOXEL_CODE_OF_(X, T, code, name, label, parsed) \
  template <>                                               \
  struct VoxelCodeOf<T> {                                   \
    static constexpr ImgVoxelType value = code;             \
  };
OZR_VOXEL_TYPE_ROWS(OZR_VOXEL_CODE_OF_, ~)
#undef OZR_VOXEL_CODE_OF_

// Stands for the voxel type T in a call of a generic function.
template <class T>
struct VoxelTag {
  using type = T;
};

// True when T is one of Ts: a visitor's test for the types it handles.
template <class T, class... Ts>
inline constexpr bool kIsOneOf = (std::is_same_v<T, Ts> || ...);

// Calls f(VoxelTag<T>{}) for the voxel type T whose code is `code` and
// returns its result, e.g.
//
//   VisitVoxelType(code, [&](auto tag) {
//     using T = typename decltype(tag)::type;
//     ...
//   });
//
// f is instantiated for every type that has a code and must return the same
// type for each. A code that no type has (UNKNOWN, 4, anything outside the
// enumeration) calls nothing and returns a value-initialised result: false
// for bool, nothing for void.
template <class F>
auto VisitVoxelType(ImgVoxelType code, F&& f) -> decltype(f(VoxelTag<unsigned char>{})) {
  using Result = decltype(f(VoxelTag<unsigned char>{}));
#define OZR_VISIT_ROW_(X, T, row_code, name, label, parsed)                                 \
  if constexpr (row_code != UNKNOWN) {                                                       \
    static_assert(std::is_same_v<Result, decltype(f(VoxelTag<T>{}))>,                        \
                  "a voxel-type visitor must return one type for every voxel type");         \
    if (code == row_code) return f(VoxelTag<T>{});                                           \
  }
  OZR_VOXEL_TYPE_ROWS(OZR_VISIT_ROW_, ~)
#undef OZR_VISIT_ROW_
  return Result();
}

}  // namespace ozr

#endif
