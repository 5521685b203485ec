// What the ICS reader and writer share: message prefixes, the libics name
// limit and the table of voxel types as libics stores them. The reader is in
// io/ics/reader.cpp, the writer in io/ics/writer.cpp.
#include "io/imgICS.h"

#include <libics_ll.h>

#include <complex>
#include <cstring>
#include <string>

#include "core/basic.h"
#include "core/checked.h"
#include "core/voxeltypes.h"
#include "io/ics/internal.h"

namespace ozr {
namespace ics {

const char kReaderPrefix[] = "ICSReader: ";
const char kWriterPrefix[] = "ICSWriter: ";

[[noreturn]] void Fail(const char* prefix, const std::string& what) { throw IOException(prefix + what); }
[[noreturn]] void ReadFail(const std::string& what) { Fail(kReaderPrefix, what); }
[[noreturn]] void WriteFail(const std::string& what) { Fail(kWriterPrefix, what); }

// Throws when libics could not hold the name. The count leaves out the terminating zero, so a
// length equal to ICS_MAXPATHLEN is refused too. A name without an ICS extension is measured as
// libics will extend it: "cell" counts as 8, not 4.
void CheckNameLength(const char* prefix, const char* name) {
  size_t length = std::strlen(name);
  if (IcsExtensionFind(name) == nullptr) length += 4;  // libics appends ".ics"
  if (length >= ICS_MAXPATHLEN)
    Fail(prefix, std::string("file name too long for libics: '") + name + "'");
}

// Returns a * b, or throws when the product does not fit size_t, so that a wrapped, too small byte
// count never reaches the caller. The prefix tells whether the reader or the writer is speaking.
size_t CheckedMul(size_t a, size_t b, const char* prefix) {
  size_t out = 0;
  if (MulOverflows(a, b, out)) Fail(prefix, "the image is too large.");
  return out;
}

namespace {

// Voxel types as libics stores them: the nine types ICS holds, each
// written down once.

#define OZR_ICS_FORMAT_ROWS(R)                            \
  R(unsigned char, Ics_uint8, false, 8)                   \
  R(bool, Ics_uint8, false, 1)                            \
  R(RGB_generic<unsigned char>, Ics_uint8, true, 8)       \
  R(unsigned short, Ics_uint16, false, 16)                \
  R(RGB_generic<unsigned short>, Ics_uint16, true, 16)    \
  R(float, Ics_real32, false, 32)                         \
  R(double, Ics_real64, false, 64)                        \
  R(std::complex<float>, Ics_complex32, false, 32)        \
  R(std::complex<double>, Ics_complex64, false, 64)

// The fallback for voxel types without a row in the table. It has no `value`, so `stored` must be
// tested at compile time before `value` is named.
template <class T>
struct IcsFormatOf {
  static constexpr bool stored = false;
};
#define OZR_ICS_TRAIT_(T, type, colour, bits)                                              \
  template <>                                                                            \
  struct IcsFormatOf<T> {                                                                \
    static constexpr bool stored = true;                                                 \
    static constexpr IcsVoxelFormat value = {VoxelCodeOf<T>::value, type, colour, bits}; \
  };
OZR_ICS_FORMAT_ROWS(OZR_ICS_TRAIT_)
#undef OZR_ICS_TRAIT_

// The types the back-end's overloads are declared for are these nine.
#define OZR_ICS_CHECK_(T) static_assert(IcsFormatOf<T>::stored, "an ICS overload without a libics format");
OZR_FOR_EACH_COMMON_VOXEL_TYPE(OZR_ICS_CHECK_)
OZR_ICS_OTHER_VOXEL_TYPES(OZR_ICS_CHECK_)
#undef OZR_ICS_CHECK_

#define OZR_ICS_ENTRY_(T, type, colour, bits) IcsFormatOf<T>::value,
const IcsVoxelFormat kFormats[] = {OZR_ICS_FORMAT_ROWS(OZR_ICS_ENTRY_)};
#undef OZR_ICS_ENTRY_
#undef OZR_ICS_FORMAT_ROWS

}  // namespace

// The pointer is to a static constant, so it stays valid and must not be freed. It is null for a
// type ICS does not hold, such as int.
const IcsVoxelFormat* FormatOf(ImgVoxelType type) {
  return VisitVoxelType(type, [](auto tag) -> const IcsVoxelFormat* {
    using T = typename decltype(tag)::type;
    // A plain `if` would not compile here, since both branches would be instantiated and the
    // fallback trait has no `value`.
    if constexpr (IcsFormatOf<T>::stored)
      return &IcsFormatOf<T>::value;
    else
      return nullptr;
  });
}

// Signed 8 and 16 bit data take the code of the unsigned type of the same width. For example,
// Ics_sint16 with 12 significant bits and no colour gives unsigned short, since only a bit count
// of 1 matters.
ImgVoxelType VoxelTypeOf(Ics_DataType dt, size_t significant_bits, bool colour) {
  if (dt == Ics_sint8) dt = Ics_uint8;
  if (dt == Ics_sint16) dt = Ics_uint16;
  // One-bit data are matched first and whatever `colour` says, so Ics_uint8 with 1 significant bit
  // is bool even with a colour axis.
  for (const IcsVoxelFormat& f : kFormats)
    if (f.data_type == dt && f.bits == 1 && significant_bits == 1) return f.code;
  ImgVoxelType plain = UNKNOWN;
  for (const IcsVoxelFormat& f : kFormats) {
    if (f.data_type != dt || f.bits == 1) continue;
    if (f.colour == colour) return f.code;
    // Kept in case no colour row follows: Ics_real32 with `colour` set ends as float. A data type
    // without any row leaves UNKNOWN.
    if (!f.colour) plain = f.code;
  }
  return plain;
}

}  // namespace ics

// ---------------------------------------------------------------------------

bool IsRGB(const char* text) { return std::strcmp(text, "rgb") == 0 || std::strcmp(text, "RGB") == 0; }

}  // namespace ozr
